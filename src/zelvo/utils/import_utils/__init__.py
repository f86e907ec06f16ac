"""Import utilities of zelvo.utils.

Stands in for the framework's package initialiser of ``zelvo.utils.import_utils``: it offers, under
the package's own name, ``import_from_name`` and ``on_import`` of ``misc`` and ``LegacyImporter``
of ``legacy`` (``from zelvo.utils.import_utils import import_from_name`` and an attribute look-up on
the package both work).  Each is imported from its module when it is first asked for, so that
importing one module of the package does not import the others.  The flexible module loader lives
in ``flex`` (``FlexImporter``).
"""
import importlib

__all__ = ["LegacyImporter", "import_from_name", "on_import"]

_HOMES = {"import_from_name": "misc", "on_import": "misc", "LegacyImporter": "legacy"}


def __getattr__(name):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{home}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
