"""Stand-in for the framework's configuration, ``zelvo.configuration``.

The framework's configuration object is built from its configuration files and environment; this
package only reads it, through ``configuration.get(key, default)``, with a dotted key
(``"limits.dicts.max_key_length"``) or a section key that returns a nested mapping
(``get("secrets", {})``).  This module provides just that: ``configuration`` is a dict of nested
sections whose ``get`` walks dotted keys, and ``set`` stores a value under a dotted key, so that
users and tests can load values (``configuration.update(...)`` and ``clear()`` work as on any dict).
"""

__all__ = ["Configuration", "configuration"]

_MISSING = object()


class Configuration(dict):
    """Nested configuration sections, read with dotted keys."""

    def get(self, key, default=None):
        """The value under ``key`` (dotted keys walk nested sections), else ``default``."""
        value = dict.get(self, key, _MISSING)
        if value is not _MISSING:
            return value
        node = self
        for part in str(key).split("."):
            if not isinstance(node, dict) or part not in node:
                return default
            node = node[part]
        return node

    def set(self, key, value):
        """Stores ``value`` under the dotted ``key``, creating the sections on the way."""
        *sections, last = str(key).split(".")
        node = self
        for part in sections:
            node = node.setdefault(part, {})
        node[last] = value


configuration = Configuration()
