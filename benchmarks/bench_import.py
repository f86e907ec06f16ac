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

With --against PYTHON, the same rows are measured with another interpreter too (the same Python
in a venv with another install, say the build before a change), the two taking turns.

Run alone:  python benchmarks/bench_import.py [--quick] [--callgrind] [--against PYTHON] [module ...]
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
gc.collect()  # the collector starts from the same state in every run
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


# The interpreters run in an empty folder of their own: the first entry of their module search path
# is their working folder, which the import system lists again whenever it changes (a folder such
# as /tmp changes all the time, and listing it costs as much as what is measured).
_QUIET = tempfile.TemporaryDirectory(prefix="bench-import-cwd-")


def run(code, python=sys.executable, prefix=(), env=None):
    out = subprocess.run([*prefix, python, "-c", code], check=True, capture_output=True, text=True,
                         cwd=_QUIET.name, env=env).stdout
    return out.strip().splitlines()[-1] if out.strip() else ""


def foreign_of(targets, python=sys.executable):
    return ast.literal_eval(run(DISCOVER.format(targets=targets), python))


def cost(targets, foreigns, runs):
    """For each interpreter of `foreigns` (interpreter -> the foreign modules it imports for
    `targets`): the median seconds of importing `targets` after their foreign imports, without and
    with the C++ runtime loaded before.  The interpreters take turns, run after run."""
    times = {(python, runtime): [] for python in foreigns for runtime in (False, True)}
    for _ in range(runs):
        for runtime in (False, True):
            for python, foreign in foreigns.items():
                code = TIME.format(runtime=runtime, foreign=foreign, targets=targets)
                times[python, runtime].append(float(run(code, python)))
    return {python: tuple(statistics.median(times[python, runtime]) for runtime in (False, True))
            for python in foreigns}


class Counter:
    """Instructions of an import under callgrind, C++ runtime loaded before."""

    def __init__(self, folder):
        self.folder = folder
        self.helper = os.path.join(folder, "switch.so")
        source = os.path.join(folder, "switch.c")
        with open(source, "w") as file:
            file.write(HELPER_SOURCE)
        subprocess.run([os.environ.get("CC", "cc"), "-O1", "-shared", "-fPIC", "-o", self.helper, source], check=True)
        self.baseline = {}

    def count(self, targets, foreign, python=sys.executable):
        if python not in self.baseline:
            self.baseline[python] = 0
            self.baseline[python] = self.count([], [], python)  # what start() and stop() cost themselves
        out = os.path.join(self.folder, "callgrind.out")
        for old in os.listdir(self.folder):
            if old.startswith("callgrind.out"):
                os.remove(os.path.join(self.folder, old))
        code = COUNT.format(runtime=True, foreign=foreign, targets=targets, helper=self.helper)
        run(code, python, prefix=["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}"],
            env=dict(os.environ, PYTHONHASHSEED="0"))
        totals = []
        for name in os.listdir(self.folder):
            if name.startswith("callgrind.out"):
                with open(os.path.join(self.folder, name)) as file:
                    found = re.search(r"^(?:summary|totals): (\d+)", file.read(), re.M)
                    totals.append(int(found.group(1)) if found else 0)
        return max(totals, default=0) - self.baseline[python]


# The goal for the import of one module, with the C++ runtime loaded before.
GOAL_MS = 1.0


def report(quick=False, modules=MODULES, counter=None, against=None):
    """The table; with `against` (another interpreter: the same Python with another install of the
    package), each row measures both, interleaved, and shows the other's figures beside."""
    runs = 3 if quick else 5
    pythons = [sys.executable] + ([against] if against else [])
    lines = [f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} cores",
             f"Import cost of our code, after the foreign modules it imports (median of {runs} interpreters);",
             f"goal: under {GOAL_MS:g} ms per module with the C++ runtime loaded before; '<' marks a row that misses it"]
    if against:
        lines.append(f"'other' columns: {against}, measured in turn with this one")
    lines.append(f"{'module':<50}{'ours (ms)':>10}{'runtime loaded (ms)':>21}{'foreign':>9}"
                 + (f"{'other (ms)':>12}" if against else "")
                 + (f"{'instructions (M)':>18}" if counter else "")
                 + (f"{'other (M)':>11}" if counter and against else ""))
    missed = 0

    def row(label, targets, flagged):
        nonlocal missed
        foreigns = {python: foreign_of(targets, python) for python in pythons}
        times = cost(targets, foreigns, runs)
        seconds, loaded = times[sys.executable]
        flag = "  <" if flagged and loaded * 1e3 >= GOAL_MS else ""
        missed += bool(flag)
        text = f"{label:<50}{seconds * 1e3:>10.2f}{loaded * 1e3:>21.2f}{len(foreigns[sys.executable]):>9}"
        if against:
            text += f"{times[against][1] * 1e3:>12.2f}"
        if counter:
            text += f"{counter.count(targets, foreigns[sys.executable]) / 1e6:>18.2f}"
            if against:
                text += f"{counter.count(targets, foreigns[against], against) / 1e6:>11.2f}"
        return text + flag, seconds, loaded

    for name in modules:
        lines.append(row(name, [name], True)[0])
    if len(modules) > 1:
        text, seconds, loaded = row(f"all {len(modules)} in one interpreter", modules, False)
        lines.append(text)
        per_module = loaded * 1e3 / len(modules)
        lines.append(f"{'per module, all together':<50}{seconds * 1e3 / len(modules):>10.2f}"
                     f"{per_module:>21.2f}{'':>9}{'  <' if per_module >= GOAL_MS else ''}")
    lines.append(f"{missed} of {len(modules)} modules miss the goal on their own")
    return lines


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--callgrind", action="store_true", help="count instructions under callgrind too")
    parser.add_argument("--against", metavar="PYTHON",
                        help="another interpreter (the same Python, another install) to measure in turn")
    parser.add_argument("modules", nargs="*", help="modules to measure (default: all nineteen)")
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="bench-import-")
    try:
        counter = Counter(folder) if options.callgrind else None
        print("\n".join(report(options.quick, options.modules or MODULES, counter, options.against)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
