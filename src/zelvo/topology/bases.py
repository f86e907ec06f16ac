"""Stand-in for ``zelvo.topology.bases``, the framework's base classes of topology objects.

The object finder (``zelvo.utils.objects``) only tests objects against ``TopologyObject`` with
``isinstance``: a topology object is searched as one object (by its attributes), never iterated,
even when it is iterable.  This plain base class is all that test needs; topology classes (devices,
links, interfaces) derive from it.
"""

__all__ = ["TopologyObject"]


class TopologyObject:
    """Base class of the objects of a testbed topology (devices, links, interfaces)."""
