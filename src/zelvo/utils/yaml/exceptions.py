"""Stand-in for the framework's ``zelvo.utils.yaml.exceptions``: the error of the markup processor.

The markup processor (``zelvo.utils.yaml.markup``) only builds ``MarkupError`` from one message text
and raises it with the caught error as its cause; this plain class is all that needs.
"""

__all__ = ["MarkupError"]


class MarkupError(Exception):
    """A markup of a loaded YAML document could not be resolved; the message names where."""
