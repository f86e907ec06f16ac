"""Hostile objects handed to every public callable of every module (tests/hostile.py): mappings
and sequences whose methods raise, return junk, re-enter the call or change the container during
it; strings and numbers whose comparisons, hashes, texts and indexes do the same; self-containing
data; junk and objects that pass an instance test by their `__class__` alone; every module-level
name rebound to junk; every class subclassed with a mixin on either side.

Then real instances of every public class (tests/hostile_uses.py), used as users use them: with
every attribute of the instance and every data attribute of its class rebound to values of other
shapes; with every overridable method overridden to give results of other shapes; with every
module-level callable, module and looked-up built-in replaced by factories of context managers
that swallow errors in `__exit__` (or misbehave otherwise); with every module-level name replaced
by one of another shape.

Last, the clear-time probe: every function and generator of ours, put in a cycle that the collector
frees, is reached by a finaliser through a weak reference while the collector clears the cycle and
used in every way, then used again once cleared.

Any result or exception is accepted; a crash, a hang or a call interrupted for running too long is
not, and neither is a section that made no call when it had something to sweep, nor a use that
fails on an untouched instance. Each module and section runs in a fresh interpreter. The default
run is a sample; ZELVO_HOSTILE_FULL=1 runs the whole sweep (minutes). To find every crash at once,
past the first: tests/hostile_all.py.
"""
import os
import pathlib
import subprocess
import sys

import pytest

import hostile
from conftest import extension_modules

HOSTILE = pathlib.Path(__file__).resolve().parent / "hostile.py"

CASES = [pytest.param(module, section, id=f"{module}-{section}")
         for module in extension_modules() for section in hostile.SECTIONS]


def sweep(module, section):
    try:
        proc = subprocess.run([sys.executable, str(HOSTILE), module, section], capture_output=True, text=True,
                              timeout=3600, stdin=subprocess.DEVNULL, env=dict(os.environ, PYTHONFAULTHANDLER="1"))
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"the sweep did not end: {(exc.stderr or b'')[-3000:]!r}")
    cases = [line[len(hostile.CASE):] for line in proc.stderr.splitlines() if line.startswith(hostile.CASE)]
    where = f"in {cases[-1] if cases else '?'}\n{proc.stderr[-3000:]}"
    assert proc.returncode == 0, f"ended with {proc.returncode} {where}"
    return proc.stdout.splitlines()


@pytest.mark.parametrize("module, section", CASES)
def test_no_crash_or_hang(module, section):
    lines = sweep(module, section)
    assert lines and lines[-1].startswith("calls "), lines[-5:]
    interrupted = [line for line in lines if line.startswith("interrupted: ")]
    assert not interrupted, interrupted
    failed = [line for line in lines if line.startswith("failed: ")]
    assert not failed, failed
    summary = [line for line in lines if line.startswith(f"{section}: ")]
    assert summary and summary[-1] != f"{section}: calls 0", summary
    if section == "collector":  # the probe reached something of every module
        assert f"{section}: probed 0" not in lines, lines[-5:]
    if summary[-1] == f"{section}: nothing to sweep":
        # Only where the module gives the section nothing: no class, or no attribute to rebind (the
        # plain and junk sections, which reach every module, must make calls).
        assert section in ("mixins", "overrides", "attributes"), summary

