"""Stand-in for the framework's logging package, ``zelvo.log``.

The framework's logging package configures the framework's log output and offers ``warnings``, the
facility through which its modules issue warnings.  The plug-in manager
(``zelvo.utils.xferkit.core.trovik``) imports ``warnings`` from it and requires nothing else, so this
stand-in binds only that name, to the standard :mod:`warnings` module.
"""
import warnings

__all__ = ["warnings"]
