"""Benchmark of zelvo.utils.objects.find against jmespath and a plain comprehension.

Two selections, each at 10^3, 10^4 and 10^5 items, with every peer in the same run:

- flat: the records of a flat list of dicts whose "status" is "up" (find with a path list);
- nested: the interface records, in a tree of devices (keys "dev...") holding interfaces (keys
  "eth..."), whose "status" is "up", reached through two regular-expression steps; find returns
  each record with its path (filter_=False, index=2), jmespath the records, the comprehension
  the records with their paths.

The peers are jmespath (a compiled expression; `pip install jmespath`) and a Python comprehension
doing the same selection (the floor).  Every peer's result is checked against find's before it is
timed.  Run:  python benchmarks/bench_objects.py [--quick]  (`rows` gives the rows of benchmarks/run.py)
"""
import argparse
import platform
import re
import sys
import timeit

import jmespath

import harness
from zelvo.utils.objects import R, find


def flat_rows(n):
    return [{"name": f"eth{i}", "status": "up" if i % 3 else "down", "mtu": 1500 + i % 7} for i in range(n)]


def tree(devices, interfaces):
    return {
        f"dev{d:03}": {f"eth{i:04}": {"status": "up" if (d + i) % 3 else "down", "mtu": 1500} for i in range(interfaces)}
        for d in range(devices)
    }


def flat_peers(rows):
    expression = jmespath.compile("[?status=='up']")
    requirement = R(["status", "up"])
    return {
        "find": lambda: find(rows, requirement),
        "jmespath": lambda: expression.search(rows),
        "comprehension": lambda: [row for row in rows if row.get("status") == "up"],
    }


def nested_peers(data):
    expression = jmespath.compile("values(@)[].values(@)[] | [?status=='up']")
    requirement = R(["(dev.*)", "(eth.*)", "status", "up"])
    dev, eth = re.compile("(dev.*)"), re.compile("(eth.*)")
    return {
        "find": lambda: find(data, requirement, filter_=False, index=2),
        "jmespath": lambda: expression.search(data),
        "comprehension": lambda: [
            (record, [d, i, "status"])
            for d, interfaces in data.items() if dev.match(d)
            for i, record in interfaces.items() if eth.match(i) and record.get("status") == "up"
        ],
    }


def check(name, peers):
    found = peers["find"]()
    records = [pair[0] for pair in found] if found and isinstance(found[0], tuple) else found
    assert records == peers["jmespath"](), f"{name}: jmespath disagrees"
    assert found == peers["comprehension"](), f"{name}: the comprehension disagrees"


def rows(quick=False):
    """flat 10^4 and nested 10 x 1000 (10^5 and 100 x 1000 without --quick)."""
    sizes = [(10**4, 10)] if quick else [(10**4, 10), (10**5, 100)]
    result = []
    for n, devices in sizes:
        for name, peers in ((f"flat {n} records", flat_peers(flat_rows(n))),
                            (f"nested {devices}x1000, 2 regex steps", nested_peers(tree(devices, 1000)))):
            nested = name.startswith("nested")
            same = {"jmespath": lambda ours, theirs: [pair[0] for pair in ours] == theirs} if nested else {}
            result.append(harness.Row("objects.find", name, ("ours", peers.pop("find")), peers, same=same))
    return result


def measure(peers, repeat):
    return {name: min(timeit.repeat(fn, number=1, repeat=repeat)) for name, fn in peers.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    options = parser.parse_args()
    repeat = 3 if options.quick else 7
    print(f"CPython {platform.python_version()} on {platform.machine()} ({platform.processor() or platform.system()})")
    print(f"best of {repeat}; ratio = peer time / find time\n")
    cases = []
    for n in (10**3, 10**4, 10**5):
        cases.append((f"flat {n}", flat_peers(flat_rows(n)), n))
    for devices in (1, 10, 100):
        cases.append((f"nested {devices}x1000", nested_peers(tree(devices, 1000)), devices * 1000))
    print(f"{'selection':<18}{'peer':<15}{'time (ms)':>11}{'per item (ns)':>15}{'ratio':>8}")
    for name, peers, n in cases:
        check(name, peers)
        times = measure(peers, repeat)
        for peer, t in sorted(times.items(), key=lambda kv: kv[1]):
            print(f"{name:<18}{peer:<15}{t * 1e3:>11.2f}{t / n * 1e9:>15.0f}{t / times['find']:>8.2f}")
        print()


if __name__ == "__main__":
    sys.exit(main())
