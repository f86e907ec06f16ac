"""Shared helpers of the test suite."""
import importlib.machinery
import importlib.metadata
import subprocess
import sys
import textwrap

import pytest


def extension_modules():
    """The dotted names of every extension module that the installed distribution contains."""
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    names = set()
    for path in importlib.metadata.files("zelvo.utils") or ():
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix is not None and path.parts[0] == "zelvo":
            names.add(".".join(path.parts[:-1] + (path.name[: -len(suffix)],)))
    return sorted(names)


def run_python(code, *, check=True, env=None):
    """Runs `code` in a fresh interpreter (with the environment `env`, else this one's); returns
    the completed process."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    if check and proc.returncode != 0:
        pytest.fail(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
