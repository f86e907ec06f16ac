"""File-transfer utilities of zelvo.utils."""
