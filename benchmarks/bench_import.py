"""Import cost of our own code: each of the nineteen modules, less what it imports from outside zelvo.

For every module a fresh interpreter first imports the standard-library and PyPI modules that the
module brings in (found by a first interpreter that imports the module and lists `sys.modules`),
then times the import of the module itself: what remains is our code (the extension module, the
zelvo modules it needs that are not imported yet, and the package initialisers).  Medians over
several interpreters.  A last row imports all nineteen in one interpreter the same way.  A second
column loads the C++ runtime (libstdc++, which any C++ extension module needs; about 2 ms) before
the clock starts as well: that column is the one the goal is for.

With --callgrind, a third column counts the instructions of the same import (C++ runtime loaded
before) under valgrind's callgrind, which counts exactly the same on every run: the check of a
change that the noise of a shared machine hides.  Collection is switched on and off around the
import itself by callgrind's client requests, from a small helper library compiled on the spot
(it needs a C compiler and valgrind's headers, `/usr/include/valgrind`).

Measure a regular install (`pip install .` into a venv of its own), not an editable one: the
editable install's import hook adds its own cost to every import.

Run alone:  python benchmarks/bench_import.py [--quick] [--callgrind] [module ...]
"""
import argparse
import ast
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

MODULES = [
    "zelvo.utils.strings", "zelvo.utils.dicts", "zelvo.utils.ansi", "zelvo.utils.yaml.dumper",
    "zelvo.utils.locations", "zelvo.utils.stravex", "zelvo.utils.objects", "zelvo.utils.import_utils.misc",
    "zelvo.utils.import_utils.legacy", "zelvo.utils.import_utils.flex", "zelvo.utils.__brevant__",
    "zelvo.utils.cryptal", "zelvo.utils.xferkit.core.trovik", "zelvo.utils.xferkit.plugins.localhost.ftp.xferkit",
    "zelvo.utils.parser", "zelvo.utils.dweltar", "zelvo.utils.nimbal", "zelvo.utils.email",
    "zelvo.utils.yaml.markup",
]

# The foreign modules that importing `targets` brings in, in the order they came.  Nothing is imported
# before (not even json: it brings re), so that every module the targets need is seen.
DISCOVER = """
import sys
before = set(sys.modules)
for name in {targets!r}:
    __import__(name)
found = [m for m in sys.modules if m not in before and not (m == "zelvo" or m.startswith("zelvo."))]
print(repr(found))
"""

# Imports the foreign modules (and, with `runtime`, the C++ runtime every extension module of ours
# links to), then imports ours between `start()` and `stop()`.
PREPARE = """
import sys
if {runtime!r}:
    import ctypes, ctypes.util
    ctypes.CDLL(ctypes.util.find_library("stdc++"))
for name in {foreign!r}:
    try:
        __import__(name)
    except Exception:  # a module that only imports as part of its package comes with the package
        pass
import gc
gc.collect()  # the collector starts from the same state in every run: its passes fall in the same places
"""
MEASURE = """
start()
for name in {targets!r}:
    __import__(name)
stop()
"""

# The clock.
TIME = PREPARE + """
import time
def start():
    global started
    started = time.perf_counter()
def stop():
    print(time.perf_counter() - started)
""" + MEASURE

# Callgrind's collection, switched by its client requests from a helper library.
COUNT = PREPARE + """
import ctypes
_switch = ctypes.CDLL({helper!r})
start = _switch.zelvo_bench_start
stop = _switch.zelvo_bench_stop
start(); stop()  # the first call of each through ctypes prepares it: not counted
""" + MEASURE

HELPER_SOURCE = """
#include <valgrind/callgrind.h>
void zelvo_bench_start(void) { CALLGRIND_ZERO_STATS; CALLGRIND_TOGGLE_COLLECT; }
void zelvo_bench_stop(void) { CALLGRIND_TOGGLE_COLLECT; CALLGRIND_DUMP_STATS; }
"""


def run(code, prefix=()):
    out = subprocess.run([*prefix, sys.executable, "-c", code],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


def foreign_of(targets):
    return ast.literal_eval(run(DISCOVER.format(targets=targets)))


def cost(targets, foreign, runs):
    """Median seconds of importing `targets` after their foreign imports, without and with the C++
    runtime loaded before."""
    return tuple(statistics.median(
        float(run(TIME.format(runtime=runtime, foreign=foreign, targets=targets))) for _ in range(runs))
        for runtime in (False, True))


class Counter:
    """Instructions of an import under callgrind, C++ runtime loaded before."""

    def __init__(self, folder):
        self.folder = folder
        self.helper = os.path.join(folder, "switch.so")
        source = os.path.join(folder, "switch.c")
        with open(source, "w") as file:
            file.write(HELPER_SOURCE)
        subprocess.run([os.environ.get("CC", "cc"), "-O1", "-shared", "-fPIC", "-o", self.helper, source], check=True)
        self.baseline = self.count([], [])  # what start() and stop() cost themselves

    def count(self, targets, foreign):
        out = os.path.join(self.folder, "callgrind.out")
        for old in os.listdir(self.folder):
            if old.startswith("callgrind.out"):
                os.remove(os.path.join(self.folder, old))
        code = COUNT.format(runtime=True, foreign=foreign, targets=targets, helper=self.helper)
        env = dict(os.environ, PYTHONHASHSEED="0")
        subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}",
                        sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)
        totals = []
        for name in os.listdir(self.folder):
            if name.startswith("callgrind.out"):
                with open(os.path.join(self.folder, name)) as file:
                    found = re.search(r"^(?:summary|totals): (\d+)", file.read(), re.M)
                    totals.append(int(found.group(1)) if found else 0)
        instructions = max(totals, default=0)
        return instructions - getattr(self, "baseline", 0)


# The goal for the import of one module, with the C++ runtime loaded before.
GOAL_MS = 1.0


def report(modules, quick=False, counter=None):
    runs = 3 if quick else 5
    lines = [f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} cores",
             f"Import cost of our code, after the foreign modules it imports (median of {runs} interpreters);",
             f"goal: under {GOAL_MS:g} ms per module with the C++ runtime loaded before; '<' marks a row that misses it",
             f"{'module':<50}{'ours (ms)':>10}{'runtime loaded (ms)':>21}{'foreign':>9}"
             + (f"{'instructions (M)':>18}" if counter else "")]
    missed = 0

    def row(label, seconds, loaded, foreign, targets, flag):
        counted = f"{counter.count(targets, foreign) / 1e6:>18.2f}" if counter else ""
        return f"{label:<50}{seconds * 1e3:>10.2f}{loaded * 1e3:>21.2f}{len(foreign):>9}{counted}{flag}"

    for name in modules:
        foreign = foreign_of([name])
        seconds, loaded = cost([name], foreign, runs)
        flag = "  <" if loaded * 1e3 >= GOAL_MS else ""
        missed += bool(flag)
        lines.append(row(name, seconds, loaded, foreign, [name], flag))
    if len(modules) > 1:
        foreign = foreign_of(modules)
        seconds, loaded = cost(modules, foreign, runs)
        lines.append(row(f"all {len(modules)} in one interpreter", seconds, loaded, foreign, modules, ""))
        per_module = loaded * 1e3 / len(modules)
        lines.append(f"{'per module, all together':<50}{seconds * 1e3 / len(modules):>10.2f}"
                     f"{per_module:>21.2f}{'':>9}{'  <' if per_module >= GOAL_MS else ''}")
    lines.append(f"{missed} of {len(modules)} modules miss the goal on their own")
    return lines


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--callgrind", action="store_true", help="count instructions under callgrind too")
    parser.add_argument("modules", nargs="*", help="modules to measure (default: all nineteen)")
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="bench-import-")
    try:
        counter = Counter(folder) if options.callgrind else None
        print("\n".join(report(options.modules or MODULES, options.quick, counter)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
