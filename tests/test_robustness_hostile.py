"""Hostile objects handed to every public callable of every module (tests/hostile.py): mappings
and sequences whose methods raise, return junk, re-enter the call or change the container during
it; strings and numbers whose comparisons, hashes, texts and indexes do the same; self-containing
data; junk and objects that pass an instance test by their `__class__` alone; every module-level
name rebound to junk; every class subclassed with a mixin on either side.

Any result or exception is accepted; a crash or a hang is not. Each module and section runs in a
fresh interpreter. The default run is a sample; ZELVO_HOSTILE_FULL=1 runs the whole sweep (minutes).
"""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import extension_modules

HOSTILE = pathlib.Path(__file__).resolve().parent / "hostile.py"


@pytest.mark.parametrize("module", extension_modules())
def test_no_crash_or_hang(module):
    try:
        proc = subprocess.run([sys.executable, str(HOSTILE), module], capture_output=True, text=True,
                              timeout=3600, env=dict(os.environ, PYTHONFAULTHANDLER="1"))
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the sweep did not end: {(exc.stderr or b'')[-3000:]!r}")
    last_case = [line for line in proc.stderr.splitlines() if line and not line.startswith((" ", "Fatal", "Current",
                                                                                            "Thread", "Extension"))]
    assert proc.returncode == 0 and proc.stdout.rstrip().splitlines()[-1].startswith("calls "), (
        f"ended with {proc.returncode} in {last_case[-1:] or '?'}\n{proc.stderr[-3000:]}")
