"""Stand-in for ``zelvo.topology.credentials``, the framework's credentials of topology objects.

The markup processor (``zelvo.utils.yaml.markup``) only tests values against ``Credentials`` with
``isinstance``: credentials are passed through as the same objects and never searched for markups.
"""

__all__ = ["Credentials"]


class Credentials:
    """Credentials of a device of the testbed topology (user names, passwords and the like)."""
