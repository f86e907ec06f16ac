"""zelvo.utils: the framework's utility layer, built as CPython extension modules."""
