"""Fuzzing of every text entry of the package.

Each target (fuzz/targets.py) draws inputs with hypothesis, hands them to one entry and checks the
outcome against an oracle where there is one (a reference computation, PyYAML's SafeLoader, a round
trip), else that only the exceptions the entry documents come out. `python -m fuzz --help` tells how
to run them; every target runs in a process of its own, so a crash or a hang is reported with the
input that caused it.
"""
