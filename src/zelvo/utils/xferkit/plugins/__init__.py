"""Stand-in for the built-in plug-ins of the framework's file-transfer utilities.

``__available_plugins__`` is the table that the plug-in manager
(``zelvo.utils.xferkit.core.trovik``) registers first: each OS plug-in name, a package below this
one, with the names of its sub-plug-in packages, in registration order.
"""

__available_plugins__ = {
    "localhost": ["ftp"],
}
