"""Stand-in for the framework's topology package, ``zelvo.topology``.

Only what ``zelvo.utils`` imports from it is provided here: see ``zelvo.topology.bases`` and
``zelvo.topology.credentials``.
"""
