"""Stand-in for the framework's data structures, ``zelvo.datastructures``.

Only what ``zelvo.utils`` uses: ``ListDict`` (the schema engine's defaults and fall-backs list the
leaves of nested mappings with it), ``AttrDict`` (the FTP file utilities return their status
records as one) and, in ``zelvo.datastructures.logic``, ``BaseLogic`` (the object finder's logic
requirements).

``ListDict`` lives in ``zelvo.datastructures.listdict`` and is imported from there when it is first
asked for (``from zelvo.datastructures import ListDict`` or an attribute look-up), so that the
modules that need only ``AttrDict`` or ``BaseLogic`` do not import it.
"""
__all__ = ["AttrDict", "ListDict"]


def __getattr__(name):
    if name != "ListDict":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from .listdict import ListDict

    globals()[name] = ListDict
    return ListDict


def __dir__():
    return sorted(set(globals()) | set(__all__))


class AttrDict(dict):
    """A dictionary whose entries are also its attributes.

    ``record.name`` reads ``record["name"]``, ``record.name = value`` stores ``record["name"]`` and
    ``del record.name`` removes it; a missing entry is an AttributeError when read as an attribute.

    >>> record = AttrDict(st_size=123)
    >>> record.st_mode = 0o100644
    >>> record.st_size, record["st_mode"] == 0o100644
    (123, True)
    """

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}") from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}") from None

    def __repr__(self):
        return f"{type(self).__name__}({dict.__repr__(self)})"
