"""How much recording source positions costs: LocSafeLoader with a locations tree against
PyYAML's SafeLoader and CSafeLoader, on one generated configuration document.

Where PyYAML has libyaml, LocSafeLoader composes with it (as CSafeLoader does) and records the
positions the pure-Python road records; the pure road is timed too (a subclass that overrides a
parser method keeps to it).  Each loader's time is the best of several rounds of loading the
whole document; every loader's data, and both roads' trees, are checked equal before timing.

Reproduce (after `pip install .` in the repository):

    python benchmarks/bench_locsafeloader.py              # default size, about 20,000 nodes
    python benchmarks/bench_locsafeloader.py --devices 400 --rounds 9
    python benchmarks/bench_locsafeloader.py --devices 2000      # about 94,000 nodes
"""
import argparse
import functools
import gc
import os
import platform
import sys
import time

import yaml

import harness
from zelvo.utils.locations import LocSafeLoader


def make_document(devices):
    """A configuration-like document: a mapping of devices, each with scalars, a list of
    interfaces (mappings) and a list of plain values."""
    lines = ["devices:"]
    for d in range(devices):
        lines += [
            f"  dev{d}:",
            f"    host: 10.0.{d // 250}.{d % 250}",
            f"    port: {22 + d % 3}",
            "    enabled: true",
            f"    description: 'device number {d}'",
            "    interfaces:",
        ]
        for i in range(4):
            lines += [f"      - name: eth{i}", f"        mtu: {1500 + i}", "        shutdown: false"]
        lines += ["    tags: [core, lab, rack-" + str(d % 7) + "]", "    timeout: 2.5"]
    return "\n".join(lines) + "\n"


def count_nodes(text):
    """Keys, values and list items of the composed document (every node, mappings and lists included)."""
    stack, count = [yaml.compose(text, Loader=yaml.SafeLoader)], 0
    while stack:
        node = stack.pop()
        count += 1
        if isinstance(node, yaml.MappingNode):
            for key, value in node.value:
                stack += [key, value]
        elif isinstance(node, yaml.SequenceNode):
            stack += node.value
    return count


class PureRoad(LocSafeLoader):
    """LocSafeLoader kept on PyYAML's pure-Python parser: it overrides a parser method."""

    def parse_node(self, block=False, indentless_sequence=False):
        return super().parse_node(block=block, indentless_sequence=indentless_sequence)


def load_plain(text):
    return yaml.load(text, Loader=yaml.SafeLoader)


def load_c(text):
    return yaml.load(text, Loader=yaml.CSafeLoader)


def load_with_locations(text, loader=LocSafeLoader, tree=None):
    tree = {} if tree is None else tree
    return yaml.load(text, Loader=functools.partial(loader, locations=tree, file_name="bench.yaml"))


def load_pure_with_locations(text, tree=None):
    return load_with_locations(text, PureRoad, tree)


def tree_positions(tree, path=()):
    found = {}
    for key, entry in tree.items():
        found[path + (key,)] = (entry.file, entry.line, entry.column)
        found.update(tree_positions(entry, path + (key,)))
    return found


def load_without_locations(text):
    return yaml.load(text, Loader=LocSafeLoader)


def rows(quick=False):
    """LocSafeLoader with a locations tree against PyYAML's loaders and ruamel.yaml's round-trip loader,
    which keeps the line and column of every key too."""
    text = make_document(100 if quick else 300)
    peers = {"yaml.SafeLoader": lambda: load_plain(text)}
    if getattr(yaml, "CSafeLoader", None) is not None:
        peers["yaml.CSafeLoader"] = lambda: yaml.load(text, Loader=yaml.CSafeLoader)
    try:
        from ruamel.yaml import YAML
    except ImportError:  # a peer that is not installed is left out
        YAML = None
    if YAML is not None:
        round_trip = YAML(typ="rt")
        peers["ruamel.yaml round-trip"] = lambda: round_trip.load(text)
    return [harness.Row("locations.LocSafeLoader, with tree", f"{count_nodes(text)} nodes, {len(text) // 1024} KiB",
                        ("ours", lambda: load_with_locations(text)), peers)]


def best_times(peers, text, rounds):
    """The best time of each loader over `rounds` rounds; every round runs every loader once, in
    turn, so that a change in the machine's load reaches all of them alike."""
    best = {name: float("inf") for name, _ in peers}
    for _ in range(rounds):
        for name, fn in peers:
            gc.collect()  # every run starts from the same heap
            start = time.perf_counter()
            fn(text)
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def machine():
    """The processor's model name where the system tells it, with the number of CPUs."""
    model = platform.processor()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{model or 'unknown processor'}, {os.cpu_count()} CPUs"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--devices", type=int, default=600, help="devices in the document (default 600)")
    parser.add_argument("--rounds", type=int, default=9, help="rounds; each loader's best counts (default 9)")
    args = parser.parse_args()

    text = make_document(args.devices)
    libyaml = getattr(yaml, "__with_libyaml__", False)
    fast_tree, pure_tree = {}, {}
    data = load_with_locations(text, tree=fast_tree)
    assert data == load_plain(text) == load_without_locations(text) == load_pure_with_locations(text, pure_tree)
    assert tree_positions(fast_tree) == tree_positions(pure_tree)
    peers = [
        ("yaml.SafeLoader", load_plain),
        ("LocSafeLoader, pure, tree", load_pure_with_locations),
        ("LocSafeLoader, no tree", load_without_locations),
        ("LocSafeLoader, with tree", load_with_locations),
    ]
    if libyaml:
        assert load_c(text) == data
        peers.insert(0, ("yaml.CSafeLoader", load_c))
    times = list(best_times(peers, text, args.rounds).items())
    base = dict(times)["yaml.CSafeLoader" if libyaml else "yaml.SafeLoader"]

    print(f"Python {platform.python_version()} ({platform.python_implementation()}) on {platform.machine()}, "
          f"{machine()}, {platform.system()} {platform.release()}")
    print(f"PyYAML {yaml.__version__}, {'with' if libyaml else 'without'} libyaml; document: {len(text.splitlines())} lines, "
          f"{count_nodes(text)} nodes; best of {args.rounds} rounds")
    print(f"{'loader':<28}{'time (s)':>10}{'ratio':>8}")
    for name, seconds in sorted(times, key=lambda item: item[1]):
        print(f"{name:<28}{seconds:>10.4f}{seconds / base:>8.3f}")
    print(f"LocSafeLoader with a tree: {dict(times)['LocSafeLoader, with tree'] / base:.2f}x "
          f"{'yaml.CSafeLoader' if libyaml else 'yaml.SafeLoader'}")
    print("reproduce: " + " ".join([sys.executable.rsplit('/', 1)[-1], *sys.argv]))


if __name__ == "__main__":
    main()
