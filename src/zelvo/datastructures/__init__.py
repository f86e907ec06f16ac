"""Stand-in for the framework's data-structure package, ``zelvo.datastructures``."""
