"""The one bench command: every benchmark of this folder, measured and printed as one table.

    pip install ".[bench]"
    python benchmarks/run.py            # the whole run, a few minutes
    python benchmarks/run.py --quick    # smaller workloads, fewer rounds
    python benchmarks/run.py --only dicts road   # the benchmarks whose file names hold these words

Each `bench_*.py` module that offers `rows(quick)` gives rows of the timing table (hot path,
workload, our time, each peer's time, ratio peer / ours); every peer's result is checked equal to
ours before anything is timed.  Modules that offer `report(quick)` add a table of their own after
it (the import cost of our modules, the memory of loading and validating).  Each module also runs
alone:  python benchmarks/bench_<name>.py
"""
import argparse
import importlib
import pathlib
import sys
import textwrap
import time
from importlib import metadata

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402

PEERS = ["PyYAML", "ruamel.yaml", "strictyaml", "schema", "voluptuous", "pydantic", "jmespath", "mergedeep",
         "omegaconf", "cryptography"]


def versions():
    found = []
    for name in PEERS:
        try:
            found.append(f"{name} {metadata.version(name)}")
        except metadata.PackageNotFoundError:
            found.append(f"{name} (not installed)")
    return ", ".join(found)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller workloads and fewer rounds")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per row (default 7, quick 3)")
    parser.add_argument("--only", nargs="*", default=None, help="run the benchmarks whose file names hold these words")
    options = parser.parse_args(argv)
    rounds = options.rounds or (3 if options.quick else 7)

    names = sorted(path.stem for path in HERE.glob("bench_*.py"))
    if options.only:
        names = [name for name in names if any(word in name for word in options.only)]
    print(harness.machine())
    # One line of the peers' names and versions, wrapped between peers.
    print(textwrap.fill(f"peers: {versions()}".replace(" ", "\xa0").replace(",\xa0", ", "), width=100,
                        subsequent_indent="       ", break_on_hyphens=False).replace("\xa0", " "))
    start = time.perf_counter()
    rows, reports = [], []
    for name in names:
        module = importlib.import_module(name)
        if hasattr(module, "rows"):
            for row in module.rows(options.quick):
                print(f"  {name}: {row.path} ({row.workload})", file=sys.stderr, flush=True)
                rows.append(harness.measure(row, rounds))
        if hasattr(module, "report"):
            print(f"  {name}: report", file=sys.stderr, flush=True)
            reports.append(module.report(options.quick))
    print()
    harness.print_table(rows, rounds)
    for lines in reports:
        print()
        print("\n".join(lines))
    print(f"\n{len(rows)} rows in {time.perf_counter() - start:.0f} s; "
          f"reproduce: python benchmarks/run.py {' '.join(argv if argv is not None else sys.argv[1:])}".rstrip())


if __name__ == "__main__":
    main()
