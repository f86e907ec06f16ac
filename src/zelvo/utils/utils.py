"""Stand-in for the framework's ``zelvo.utils.utils``: small helpers that the package's modules call.

The framework's module holds many helpers; this package needs only those defined here.
"""

__all__ = ["chainget"]


def chainget(container, path):
    """The entry of nested containers at a key path.

    ``path`` is a dotted text (``"a.b.0"``, every step a text key) or a list of keys and integer
    indexes, applied one after the other. Raises ``KeyError`` when a step finds nothing: a missing key,
    an index out of range, or ``None`` in place of a container. Any other failure of a step (an
    unhashable key, a step into a value that cannot be indexed) propagates as the container raises it.
    """
    keys = path.split(".") if isinstance(path, str) else path
    for key in keys:
        if container is None:
            raise KeyError(key)
        try:
            container = container[key]
        except IndexError:
            raise KeyError(key) from None
    return container
