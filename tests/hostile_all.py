"""Runs the hostile sweep (tests/hostile.py) through to the end however often it crashes, and
reports every crash, hang and interrupted call with the case that caused it.

    python tests/hostile_all.py [--full] [--jobs N] [--sections S ...] [--modules M ...]

Each module and section runs in a fresh interpreter; after a crash the sweep starts again past the
case that crashed (ZELVO_HOSTILE_AFTER). The default is every module and section, as a sample
(--full: the whole sweep). The test suite runs the sweep itself (tests/test_robustness_hostile.py);
this finds everything at once, for a report.
"""
import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys

import hostile
from conftest import extension_modules

HOSTILE = pathlib.Path(__file__).resolve().parent / "hostile.py"


def last_case(stderr):
    cases = [line[len(hostile.CASE):] for line in stderr.splitlines() if line.startswith(hostile.CASE)]
    return cases[-1] if cases else None


def run_through(module, section, full):
    """(calls, findings) of one module and section, run to its end."""
    calls, findings, after = 0, [], None
    while True:
        env = dict(os.environ, PYTHONFAULTHANDLER="1", ZELVO_HOSTILE_FULL="1" if full else "0")
        if after is not None:
            env["ZELVO_HOSTILE_AFTER"] = after
        proc = subprocess.run([sys.executable, str(HOSTILE), module, section], capture_output=True, text=True,
                              env=env, stdin=subprocess.DEVNULL)
        lines = proc.stdout.splitlines()
        findings += [("interrupted", line.split(": ", 1)[1], "") for line in lines if line.startswith("interrupted: ")]
        findings += [("failed", line.split(": ", 1)[1], "") for line in lines if line.startswith("failed: ")]
        if proc.returncode == 0:
            calls += int(lines[-1].split()[-1])
            findings += [("made no call", section, "") for line in lines if line == f"{section}: calls 0"]
            return calls, findings
        case = last_case(proc.stderr)
        calls += sum(1 for line in proc.stderr.splitlines() if line.startswith(hostile.CASE))
        tail = [line for line in proc.stderr.splitlines() if not line.startswith(hostile.CASE)][-12:]
        findings.append((f"ended with {proc.returncode}", case, "\n".join(tail)))
        if case is None or case == after:
            return calls, findings
        after = case


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--modules", nargs="*", default=[])
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--sections", nargs="*", default=hostile.SECTIONS)
    options = parser.parse_args()
    modules = options.modules or extension_modules()
    jobs = [(m, s) for m in modules for s in options.sections]
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        results = dict(zip(jobs, pool.map(lambda job: run_through(*job, options.full), jobs)))
    for (module, section), (calls, findings) in results.items():
        print(f"{module} {section}: calls {calls}, findings {len(findings)}")
        for kind, case, tail in findings:
            print(f"  {kind}: {case}")
            if tail:
                print("    " + tail.replace("\n", "\n    "))
    print()
    for module in modules:
        print(f"{module}: calls {sum(results[(module, s)][0] for s in options.sections)}")
    print(f"total: calls {sum(calls for calls, _ in results.values())}, "
          f"findings {sum(len(findings) for _, findings in results.values())}")
    sys.exit(1 if any(findings for _, findings in results.values()) else 0)


if __name__ == "__main__":
    main()
