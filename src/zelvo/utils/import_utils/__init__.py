"""Import utilities of zelvo.utils."""
