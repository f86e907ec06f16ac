"""Stand-in for the framework's file-transfer exceptions, ``zelvo.utils.xferkit.exceptions``.

The FTP file utilities raise ``TimeLimitExceededOnFileTransfer``, constructed with no arguments,
when a copy runs past its time limit.
"""

__all__ = ["TimeLimitExceededOnFileTransfer"]


class TimeLimitExceededOnFileTransfer(Exception):
    """A file transfer was stopped because it ran longer than its time limit."""

    def __init__(self, *args):
        super().__init__(*(args or ("The file transfer exceeded its time limit.",)))
