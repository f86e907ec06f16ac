"""The FTP sub-plug-in of the localhost file-transfer plug-in: its class is ``xferkit.Xferkit``."""
