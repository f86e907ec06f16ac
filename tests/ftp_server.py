"""A real FTP server for the tests: pyftpdlib on 127.0.0.1, an ephemeral port, a temporary root.

`FtpServer` runs the server in a thread for the length of a `with` block.  It records every command
line the server receives (`lines`), and it can be slowed or given
canned listings:

- `delay`: seconds the server waits before it answers TYPE, PASV, EPSV, RETR and STOR, and
  `quit_delay`: seconds it lets pass, serving its data connections, before it takes up QUIT (so
  the reply to an aborted transfer comes first, as from a server that takes commands in turn);
- `listings`: LIST lines served for a path (`{"/pub/x.txt": ["-rw-r--r-- ..."]}`) and `names`:
  NLST names served for a directory (`{"/pub": ["a.txt", "sub/"]}`); the paths must exist.
"""
import os
import sys
import threading
import time

# pyftpdlib offers UNIX-account authorizers when it can import `crypt`; importing that module runs
# crypt(3), which crashes the process under AddressSanitizer (tools/sanitize).  These tests log in
# with pyftpdlib's DummyAuthorizer only, so `crypt` is kept out (it is gone from Python 3.13 anyway).
if "crypt" not in sys.modules:
    sys.modules["crypt"] = None

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

USER = "alice"
PASSWORD = "s3cret"


class FtpServer:
    def __init__(self, root, *, delay=0.0, quit_delay=0.0):
        self.root = root
        self.lines = []
        self.listings = {}
        self.names = {}
        server = self

        class CannedFS(AbstractedFS):
            def listdir(self, path):
                canned = server.names.get(self.fs2ftp(path))
                return list(canned) if canned is not None else super().listdir(path)

            def format_list(self, basedir, listing, ignore_err=True):
                for basename in listing:
                    canned = server.listings.get(self.fs2ftp(os.path.join(basedir, basename)))
                    if canned is None:
                        yield from super().format_list(basedir, [basename], ignore_err)
                    else:
                        for line in canned:
                            yield (line + "\r\n").encode("utf-8")

        class Handler(FTPHandler):
            abstracted_fs = CannedFS

            def pre_process_command(self, line, cmd, arg):
                server.lines.append(line)
                if quit_delay and cmd == "QUIT":
                    self.ioloop.call_later(quit_delay, FTPHandler.pre_process_command, self, line, cmd, arg)
                    return None
                if delay and cmd in ("TYPE", "PASV", "EPSV", "RETR", "STOR"):
                    time.sleep(delay)
                return super().pre_process_command(line, cmd, arg)

        authorizer = DummyAuthorizer()
        authorizer.add_user(USER, PASSWORD, str(root), perm="elradfmwMT")
        Handler.authorizer = authorizer
        Handler.banner = "zelvo test server"
        self._server = FTPServer(("127.0.0.1", 0), Handler)
        self.host, self.port = self._server.address[:2]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="ftp-server", daemon=True)

    def _serve(self):
        try:
            while not self._stop.is_set():
                self._server.serve_forever(timeout=0.01, blocking=False, handle_exit=False)
        finally:
            self._server.close_all()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(30)

    def url(self, path):
        """The URL of `path` on this server (a path from the server's root, "/" first)."""
        return f"ftp://{self.host}:{self.port}{path}"

    def sent(self, command):
        """What followed `command` ("RETR", "SITE CHMOD") in every line the server received with it."""
        prefix = command + " "
        return [line[len(prefix):] for line in self.lines if line.upper().startswith(prefix)]
