"""The localhost file-transfer plug-in."""
