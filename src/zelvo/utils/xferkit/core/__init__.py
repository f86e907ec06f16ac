"""The core of the file-transfer utilities: the plug-in manager ``trovik``."""
