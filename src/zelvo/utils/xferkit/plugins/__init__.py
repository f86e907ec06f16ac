"""File-transfer plug-ins."""
