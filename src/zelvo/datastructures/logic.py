"""Stand-in for ``zelvo.datastructures.logic``, the framework's logic objects.

A logic object is a callable that judges one value: the object finder (``zelvo.utils.objects``)
tests expected values against ``BaseLogic`` with ``isinstance``, calls a logic object with exactly
one argument, the value found, and uses the truth of the result.  Concrete logics derive from
``BaseLogic`` and implement ``__call__``.
"""

__all__ = ["BaseLogic"]


class BaseLogic:
    """Base class of logic objects: ``logic(value)`` tells whether ``value`` satisfies the logic."""

    def __call__(self, value):
        raise NotImplementedError(f"{type(self).__name__} does not implement __call__")
