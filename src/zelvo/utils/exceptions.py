"""Stand-in for the framework's ``zelvo.utils.exceptions``: the errors of the schema engine.

The framework defines these classes outside this package; ``zelvo.utils.stravex`` raises them. This
module provides what the engine passes and relies on: every class derives from ``SchemaError``
(itself an ``Exception``); each takes the arguments the engine passes, keeps them as attributes and
accepts ``locations=`` where the engine passes it; ``SchemaMissingKeyError`` keeps ``path`` and
``keys`` as the very objects given (the engine edits the lists inside ``path``); ``str(error)`` is
the message, made from the attributes as they stand when it is asked for.

The type, value, missing-key and unsupported-key errors receive the caller's locations tree (as
``LocSafeLoader`` fills it). Where the tree holds a ``Location`` for what failed, their message names
it as ``str()`` of the ``Location`` gives it: one position leads the message on a line of its own,
the message follows indented by two blanks (as the converters print it); when the parts of the
message have positions of their own, each follows its part in parentheses (as the alternatives
print it). Without a tree, or where it has no such entry, the message names no position.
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


def _position(tree, path, *more):
    """The text of the position that the locations tree holds at the key path ``path`` followed by
    ``more``, or None.

    Only a ``Location`` is a position (the root and the plain mappings that merges leave carry none).
    A message is never lost to its position: a key path or tree that cannot be walked, or a position
    that cannot be printed, gives None.
    """
    if tree is None:
        return None
    try:
        return _text(_entry(tree, (*path, *more)))
    except Exception:
        return None


def _entry(tree, keys):
    """The entry of the locations tree ``tree`` at the key path ``keys``."""
    entry = tree
    for key in keys:
        entry = entry[key]
    return entry


def _text(entry):
    """The text of ``entry`` when it is a ``Location``, else None.

    The text is taken as an exact ``str`` at once: a ``str`` subclass that ``__str__`` may return
    keeps none of its own methods (formatting, hashing) in the message.
    """
    if not isinstance(entry, _location_class()):
        return None
    return str.__str__(str(entry))


def _location_class():
    """``zelvo.utils.locations.Location``, imported when a message first looks a position up."""
    global _Location
    if _Location is None:
        from .locations import Location

        _Location = Location
    return _Location


_Location = None


def _more_than(node, count):
    """Whether ``node`` is a dictionary of more than ``count`` entries."""
    return isinstance(node, dict) and len(node) > count


def _value_position(tree, path, data):
    """The position of the value ``data`` at ``path``: the value's own entry, else the entry of the
    key or list item that holds it.

    The entry of a key or item holds a scalar value's position and nothing else, and nothing is
    entered into that position; a key or item that holds a mapping or list holds the entries of its
    keys or items instead, each with its own value inside. So an entry under ``data`` that holds
    entries of its own, or that is not alone in its node, is a key or item that merely equals the
    value (one that a converter made): the value is then placed at its key or item, as a mapping,
    a list or a value that the tree does not know.
    """
    if tree is None:
        return None
    try:
        node = _entry(tree, path)
        entry = node[data]
        found = None if _more_than(entry, 0) or _more_than(node, 1) else _text(entry)
    except Exception:
        found = None
    return found if found is not None else _position(tree, path)


def _placed(message, position):
    """``message`` under the one position it concerns, if any."""
    return message if position is None else f"{position}\n  {message}"


def _listed(head, parts, positions):
    """``head`` followed by ``parts`` joined by ", ", each part paired with its position (or None);
    ``positions`` is None when there is no tree to find them in.

    When every part has the same position it leads the message; otherwise each known one follows
    its part in parentheses.
    """
    if positions is None:
        return head + ", ".join(parts)
    shown = set(positions)
    if len(shown) == 1 and None not in shown:
        return _placed(head + ", ".join(parts), shown.pop())
    return head + ", ".join(part if position is None else f"{part}({position})"
                            for part, position in zip(parts, positions))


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
        message = f"{_dotted(self.path)}: expected {self.expected}, got {self.data!r} ({type(self.data).__name__})"
        if self.locations is None:
            return message
        return _placed(message, _value_position(self.locations, self.path, self.data))


class SchemaValueError(SchemaError):
    """The data at ``path`` does not equal the literal ``schema``."""

    def __init__(self, path, schema, data, *, locations=None):
        super().__init__(locations=locations)
        self.args = (path, schema, data)
        self.path, self.schema, self.data = path, schema, data

    def __str__(self):
        message = f"{_dotted(self.path)}: expected {self.schema!r}, got {self.data!r}"
        if self.locations is None:
            return message
        return _placed(message, _value_position(self.locations, self.path, self.data))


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
        pairs = list(zip(self.path, self.keys))
        missing = [_dotted(list(path) + [key]) for path, key in pairs]
        # Each key is placed at the mapping that lacks it.
        positions = None if self.locations is None else [_position(self.locations, path) for path, _ in pairs]
        return _listed("missing keys: ", missing, positions)


class SchemaUnsupportedKeyError(SchemaError):
    """The mapping at ``path`` holds ``keys`` that the schema does not allow."""

    def __init__(self, path, keys, *, locations=None):
        super().__init__(locations=locations)
        self.args = (path, keys)
        self.path, self.keys = path, keys

    def __str__(self):
        head = f"{_dotted(self.path)}: unsupported keys: "
        if self.locations is None:
            return _listed(head, sorted(repr(key) for key in self.keys), None)
        keys = sorted(((repr(key), key) for key in self.keys), key=lambda shown: shown[0])
        positions = [_position(self.locations, self.path, key) for _, key in keys]
        return _listed(head, [shown for shown, _ in keys], positions)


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
