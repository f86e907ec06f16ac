"""Shared helpers of the test suite."""
import importlib.machinery
import pathlib
import subprocess
import sys
import textwrap

import pytest

import zelvo


def extension_modules():
    """The dotted names of every extension module installed in the zelvo package."""
    root = pathlib.Path(zelvo.__file__).parent
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for path in root.rglob("*.so"):
        suffix = next(s for s in suffixes if path.name.endswith(s))
        parts = path.relative_to(root.parent).parts
        names.add(".".join(parts[:-1] + (path.name[: -len(suffix)],)))
    return sorted(names)


def run_python(code, *, check=True):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    if check and proc.returncode != 0:
        pytest.fail(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
