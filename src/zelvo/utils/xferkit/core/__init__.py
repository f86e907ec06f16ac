"""Core of the file-transfer utilities: the plug-in manager."""
