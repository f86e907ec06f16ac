"""Stand-in for the localhost plug-in of the framework's file-transfer utilities.

The framework's localhost plug-in provides the base class of its sub-plug-ins' ``Xferkit``
classes: it turns file URLs into their parts and finds the credentials of a server.  The FTP
sub-plug-in (``ftp.xferkit``) relies on exactly two methods, which this stand-in provides:

- ``validate_and_parse_url(url, operation)`` returns ``(server_name, port, path)``: the host of the
  URL (None for a local path), its port (None when it names none) and its path, percent-decoded;
- ``get_auth(server_name)`` returns ``(username, password)`` from the credentials table given to
  the constructor.

Instances are created through this class's constructor::

    Xferkit(credentials={"ftp.example.com": ("alice", "secret")})
"""
from urllib.parse import unquote, urlsplit

__all__ = ["Xferkit"]


class Xferkit:
    """Base class of the localhost plug-in's file-transfer classes."""

    #: The URL schemes accepted: remote FTP files, and local files as ``file:`` URLs or plain paths.
    SCHEMES = ("ftp", "file", "")

    def __init__(self, credentials=None):
        # Server name -> (username, password).  Kept on the instance only, never logged.
        self.credentials = dict(credentials or {})

    def validate_and_parse_url(self, url, operation):
        """Split ``url`` for ``operation``: returns ``(server_name, port, path)``."""
        if not isinstance(url, str):
            raise TypeError(f"{operation}: the URL must be a str, not {type(url).__name__}")
        parts = urlsplit(url)
        if parts.scheme not in self.SCHEMES:
            raise ValueError(f"{operation}: unsupported URL scheme {parts.scheme!r} in {url!r}")
        return parts.hostname, parts.port, unquote(parts.path)

    def get_auth(self, server_name):
        """The ``(username, password)`` pair for ``server_name``."""
        try:
            username, password = self.credentials[server_name]
        except KeyError:
            raise LookupError(f"no credentials for server {server_name!r}") from None
        return username, password

    def __repr__(self):
        # The credentials stay out of the representation.
        return f"<{type(self).__module__}.{type(self).__qualname__} servers={sorted(self.credentials)!r}>"
