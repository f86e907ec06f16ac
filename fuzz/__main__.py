"""python -m fuzz [--time SECONDS | --examples N] [--jobs J] [--seed S] [--list] [TARGET ...]

Runs every fuzz target (or the ones named; --list names them) for SECONDS each (default 60), each in
a process of its own, J at a time; prints a line per target and, for a failure, the input and the
error. The exit status is non-zero when any target failed, crashed or hung.

For the test suite's short run, `--in-process` runs the targets one after another in this process
and prints a JSON report per target.
"""
import argparse
import json
import os
import sys


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m fuzz", description=__doc__.split("\n\n")[1])
    parser.add_argument("targets", nargs="*", metavar="TARGET", help="target names (default: all)")
    amount = parser.add_mutually_exclusive_group()
    amount.add_argument("--time", type=float, metavar="SECONDS", help="seconds per target (default 60)")
    amount.add_argument("--examples", type=int, metavar="N", help="inputs per target instead of a time")
    parser.add_argument("--jobs", type=int, default=1, metavar="J", help="targets run at the same time (default 1)")
    parser.add_argument("--seed", type=int, metavar="S", help="seed of the inputs (default: random)")
    parser.add_argument("--list", action="store_true", help="print the target names and stop")
    parser.add_argument("--in-process", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--report", help=argparse.SUPPRESS)
    parser.add_argument("--current", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    from fuzz import harness, targets  # noqa: F401  (registers the targets)

    if args.list:
        print("\n".join(harness.TARGETS))
        return 0
    unknown = [name for name in args.targets if name not in harness.TARGETS]
    if unknown:
        parser.error(f"unknown target(s): {', '.join(unknown)}; --list shows them")
    names = args.targets or list(harness.TARGETS)
    seconds = None if args.examples is not None else (args.time if args.time is not None else 60.0)
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")

    if args.worker:
        report = harness.run_target(args.worker, seconds=seconds, examples=args.examples, seed=seed,
                                    current=args.current)
        with open(args.report, "w") as f:
            json.dump(report, f)
        return 0
    if args.in_process:
        failed = False
        for name in names:
            report = harness.run_target(name, seconds=seconds, examples=args.examples, seed=seed,
                                        current=args.current)
            failed |= report["status"] != "ok"
            print(json.dumps(report), flush=True)
        return 1 if failed else 0
    reports = harness.drive(names, seconds=seconds, examples=args.examples, seed=seed, jobs=args.jobs)
    bad = [r for r in reports if r["status"] != "ok"]
    total = sum(r.get("examples", 0) or 0 for r in reports)
    print(f"fuzz: {len(reports) - len(bad)} of {len(reports)} target(s) ok, {total} inputs, seed {seed}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
