"""Stand-in for the framework's ``zelvo.datastructures.ListDict``: a nested mapping as a flat list of leaves.

The schema engine's defaults and fall-backs list the leaves of a schema dict and of the data with it,
add entries, and rebuild nested dicts from the result. This class provides just that:

- ``ListDict(mapping)`` holds one entry per leaf of ``mapping``: the pair ``(key_path, value)``, where
  ``key_path`` is the tuple of keys from the root to the leaf. Nested mappings are descended in their
  own iteration order; every other value is a leaf, and so is an EMPTY mapping (its key path is kept,
  its value is the empty mapping itself). The root is never a leaf: an empty mapping gives no entries.
- ``ListDict()`` and ``ListDict(None)`` hold no entries. Any other argument that is not a mapping is
  refused with ``TypeError``: treating it as a leaf would let a rebuild replace it silently.
- ``append(entry)`` adds a ``(key_path, value)`` pair after the existing entries; ``ld[i]``, ``len``
  and iteration work on the entries in order, as on a list.
- ``reconstruct()`` builds a new nested plain ``dict`` holding every entry's value at its key path
  (the leaf objects themselves, never copies), with new intermediate dicts. Later entries win: an entry
  at a key path that an earlier entry already filled replaces what is there (a leaf, or a whole
  branch), and an entry whose key path runs through an earlier leaf replaces that leaf by a new dict.
  A leaf is never written into, even when it is a mapping, so the argument's mappings stay unchanged.
"""
from collections.abc import Mapping

__all__ = ["ListDict"]


class ListDict:
    """The leaves of a nested mapping, as a list of ``(key_path, value)`` entries."""

    __slots__ = ("_entries",)

    def __init__(self, mapping=None):
        self._entries = []
        if mapping is None:
            return
        if not isinstance(mapping, Mapping):
            raise TypeError(f"ListDict() argument must be a mapping, not {type(mapping).__name__}")
        self._collect(mapping, (), set())

    def _collect(self, mapping, prefix, active):
        # `active` holds the mappings on the way down: a mapping that contains itself would never end.
        if id(mapping) in active:
            raise ValueError("ListDict() argument contains itself")
        active.add(id(mapping))
        entries = self._entries
        for key, value in mapping.items():
            path = prefix + (key,)
            if (type(value) is dict or isinstance(value, Mapping)) and value:
                self._collect(value, path, active)
            else:
                entries.append((path, value))
        active.discard(id(mapping))

    def append(self, entry):
        """Adds ``entry``, a ``(key_path, value)`` pair whose key path is a non-empty tuple."""
        path, value = entry
        if not isinstance(path, tuple):
            raise TypeError(f"a ListDict key path must be a tuple, not {type(path).__name__}")
        if not path:
            raise ValueError("a ListDict key path needs at least one key")
        self._entries.append((path, value))

    def reconstruct(self):
        """A new nested ``dict`` holding every entry's value at its key path; later entries win."""
        root = {}
        # The dicts made here are the only ones written into. Every leaf stays alive in the entries
        # meanwhile, so no leaf can share an id with one of them.
        built = {id(root)}
        for path, value in self._entries:
            node = root
            for key in path[:-1]:
                child = node.get(key)
                if child is None or id(child) not in built:
                    child = node[key] = {}
                    built.add(id(child))
                node = child
            node[path[-1]] = value
        return root

    def __getitem__(self, index):
        return self._entries[index]

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)

    def __repr__(self):
        return f"ListDict({self._entries!r})"
