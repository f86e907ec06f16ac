"""Import cost of our own code: each of the nineteen modules, less what it imports from outside zelvo.

For every module a fresh interpreter first imports the standard-library and PyPI modules that the
module brings in (found by a first interpreter that imports the module and lists `sys.modules`),
then times the import of the module itself: what remains is our code (the extension module, the
zelvo modules it needs that are not imported yet, and the package initialisers).  Medians over
several interpreters.  A last row imports all nineteen in one interpreter the same way.  A second
column loads the C++ runtime (libstdc++, which any C++ extension module needs; about 2 ms) before
the clock starts as well.

Run alone:  python benchmarks/bench_import.py [--quick]
"""
import argparse
import ast
import statistics
import subprocess
import sys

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
# links to), then times ours.
TIME = """
import sys, time
if {runtime!r}:
    import ctypes, ctypes.util
    ctypes.CDLL(ctypes.util.find_library("stdc++"))
for name in {foreign!r}:
    try:
        __import__(name)
    except Exception:  # a module that only imports as part of its package comes with the package
        pass
start = time.perf_counter()
for name in {targets!r}:
    __import__(name)
print(time.perf_counter() - start)
"""


def run(code):
    out = subprocess.run([sys.executable, "-c", code],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().splitlines()[-1]


def cost(targets, runs):
    """Median seconds of importing `targets` after their foreign imports, the same with the C++
    runtime loaded before, and the foreign imports."""
    foreign = ast.literal_eval(run(DISCOVER.format(targets=targets)))
    times = {runtime: statistics.median(
        float(run(TIME.format(runtime=runtime, foreign=foreign, targets=targets))) for _ in range(runs))
        for runtime in (False, True)}
    return times[False], times[True], foreign


# The goal for the import of one module, with the C++ runtime loaded before.
GOAL_MS = 1.0


def report(quick=False):
    runs = 3 if quick else 5
    lines = [f"Import cost of our code, after the foreign modules it imports (median of {runs} interpreters);",
             f"goal: under {GOAL_MS:g} ms per module with the C++ runtime loaded before; '<' marks a row that misses it",
             f"{'module':<50}{'ours (ms)':>10}{'runtime loaded (ms)':>21}{'foreign':>9}"]
    missed = 0
    for name in MODULES:
        seconds, without_runtime, foreign = cost([name], runs)
        flag = "  <" if without_runtime * 1e3 >= GOAL_MS else ""
        missed += bool(flag)
        lines.append(f"{name:<50}{seconds * 1e3:>10.2f}{without_runtime * 1e3:>21.2f}{len(foreign):>9}{flag}")
    seconds, without_runtime, foreign = cost(MODULES, runs)
    lines.append(f"{'all nineteen in one interpreter':<50}{seconds * 1e3:>10.2f}{without_runtime * 1e3:>21.2f}"
                 f"{len(foreign):>9}")
    per_module = without_runtime * 1e3 / len(MODULES)
    lines.append(f"{'per module, all nineteen together':<50}{seconds * 1e3 / len(MODULES):>10.2f}"
                 f"{per_module:>21.2f}{'':>9}{'  <' if per_module >= GOAL_MS else ''}")
    lines.append(f"{missed} of {len(MODULES)} modules miss the goal on their own")
    return lines


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print("\n".join(report(parser.parse_args().quick)))
