"""File-transfer utilities of zelvo.utils: the plug-in manager and the plug-ins it finds."""
