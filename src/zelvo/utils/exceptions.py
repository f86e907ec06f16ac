"""Stand-in for the framework's ``zelvo.utils.exceptions``: the errors of the schema engine.

The framework defines these classes outside this package; ``zelvo.utils.stravex`` raises them. This
module provides what the engine passes and relies on: every class derives from ``SchemaError``
(itself an ``Exception``); each takes the arguments the engine passes, keeps them as attributes and
accepts ``locations=`` where the engine passes it; ``SchemaMissingKeyError`` keeps ``path`` and
``keys`` as the very objects given (the engine edits the lists inside ``path``); ``str(error)`` is
the message, made from the attributes as they stand when it is asked for.
"""

__all__ = [
    "SchemaError",
    "SchemaClassError",
    "SchemaEmptyParserError",
    "SchemaFallbackError",
    "SchemaFallbackLoopError",
    "SchemaMissingKeyError",
    "SchemaTypeError",
    "SchemaUnsupportedKeyError",
    "SchemaValueError",
]


def _dotted(path):
    """A key path as text: its keys joined by "."; the root shows as "<root>"."""
    return ".".join(str(key) for key in path) or "<root>"


class SchemaError(Exception):
    """A validation failure; ``locations`` holds the source positions known for it, if any."""

    def __init__(self, message="", *, locations=None):
        super().__init__(message)
        self.message = message
        self.locations = locations

    def __str__(self):
        return str(self.message)


class SchemaEmptyParserError(SchemaError):
    """A parser was given nothing to parse."""


class SchemaTypeError(SchemaError):
    """The data at ``path`` is not of the type ``expected``."""

    def __init__(self, path, expected, data, *, locations=None):
        super().__init__(locations=locations)
        self.args = (path, expected, data)
        self.path, self.expected, self.data = path, expected, data

    def __str__(self):
        return f"{_dotted(self.path)}: expected {self.expected}, got {self.data!r} ({type(self.data).__name__})"


class SchemaValueError(SchemaError):
    """The data at ``path`` does not equal the literal ``schema``."""

    def __init__(self, path, schema, data, *, locations=None):
        super().__init__(locations=locations)
        self.args = (path, schema, data)
        self.path, self.schema, self.data = path, schema, data

    def __str__(self):
        return f"{_dotted(self.path)}: expected {self.schema!r}, got {self.data!r}"


class SchemaClassError(SchemaError):
    """The callable ``schema`` raised ``error`` for the data at ``path``."""

    def __init__(self, path, schema, data, error, *, locations=None):
        super().__init__(locations=locations)
        self.args = (path, schema, data, error)
        self.path, self.schema, self.data, self.error = path, schema, data, error

    def __str__(self):
        name = getattr(self.schema, "__name__", None) or repr(self.schema)
        return f"{_dotted(self.path)}: {name}({self.data!r}) raised {self.error!r}"


class SchemaMissingKeyError(SchemaError):
    """Mandatory keys are missing: ``keys[i]`` from the mapping at the key path ``path[i]``."""

    def __init__(self, path, keys, *, locations=None):
        super().__init__(locations=locations)
        self.args = (path, keys)
        self.path, self.keys = path, keys

    def __str__(self):
        missing = ", ".join(_dotted(list(path) + [key]) for path, key in zip(self.path, self.keys))
        return f"missing keys: {missing}"


class SchemaUnsupportedKeyError(SchemaError):
    """The mapping at ``path`` holds ``keys`` that the schema does not allow."""

    def __init__(self, path, keys, *, locations=None):
        super().__init__(locations=locations)
        self.args = (path, keys)
        self.path, self.keys = path, keys

    def __str__(self):
        listed = ", ".join(sorted(repr(key) for key in self.keys))
        return f"{_dotted(self.path)}: unsupported keys: {listed}"


class SchemaFallbackError(SchemaError):
    """The data holds no value at the fall-back target ``fallback``."""

    def __init__(self, fallback, data):
        super().__init__()
        self.args = (fallback, data)
        self.fallback, self.data = fallback, data

    def __str__(self):
        return f"fall-back target {_dotted(self.fallback)} is not in the data"


class SchemaFallbackLoopError(SchemaError):
    """The fall-back at ``path`` leads back to itself through ``fallback``."""

    def __init__(self, fallback, path):
        super().__init__()
        self.args = (fallback, path)
        self.fallback, self.path = fallback, path

    def __str__(self):
        return f"fall-back loop: {_dotted(self.path)} falls back to {_dotted(self.fallback)}"
