"""Stand-in for the framework's ``zelvo.datastructures``: the data structures that ``zelvo.utils`` uses."""
from .listdict import ListDict
