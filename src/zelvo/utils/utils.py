"""Stand-in for the framework's ``zelvo.utils.utils``: small helpers that the package's modules call.

The framework's module holds many helpers; this package needs only those defined here.
"""

__all__ = ["chainget", "get_argv_args", "str_to_number"]

import math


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


def get_argv_args(argv):
    """The options of a command line, as a dict of option name to value.

    ``argv`` is a list of arguments without the program name.  ``--name=value`` and ``--name value``
    (the next argument not starting with "-") give the text ``value`` under ``name``; an option with
    no value (``--flag``) gives True.  Single-dash options (``-v``) count the same way.  Arguments
    that are not options are skipped; an option given twice keeps its last value.
    """
    arguments = {}
    i = 0
    while i < len(argv):
        arg = argv[i]
        i += 1
        if not isinstance(arg, str) or len(arg) < 2 or not arg.startswith("-") or arg == "--":
            continue
        name, sep, value = arg.lstrip("-").partition("=")
        if not name:
            continue
        if not sep:
            if i < len(argv) and isinstance(argv[i], str) and not argv[i].startswith("-"):
                value = argv[i]
                i += 1
            else:
                value = True
        arguments[name] = value
    return arguments


def str_to_number(text):
    """The integer or finite float that ``text`` denotes, else ``text`` unchanged.

    Texts that Python reads as an ``int`` (``"12"``, ``"-3"``) give an ``int``; otherwise texts it
    reads as a finite ``float`` (``"1.5"``, ``"2e3"``) give a ``float``.  "nan", "inf" and anything
    else, non-texts included, come back as given.
    """
    if not isinstance(text, str):
        return text
    try:
        return int(text)
    except ValueError:
        pass
    try:
        number = float(text)
    except ValueError:
        return text
    return number if math.isfinite(number) else text
