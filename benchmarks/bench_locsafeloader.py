"""How much recording source positions costs: LocSafeLoader with a locations tree against
PyYAML's SafeLoader and CSafeLoader, on one generated configuration document.

Where PyYAML has libyaml, LocSafeLoader composes with it (as CSafeLoader does) and records the
positions the pure-Python road records; the pure road is timed too (a subclass that overrides a
parser method keeps to it).  Each loader's time is the best of several rounds of loading the
whole document; every loader's data, and both roads' trees, are checked equal before timing.

In the bench command (`python benchmarks/run.py --only locsafeloader`) it gives the rows of the
table: with a tree at about 1k, 10k and 100k nodes; from a file opened by path, io.StringIO and
io.BytesIO; in the shapes that once kept the loader to the pure parser (tabs inside comments and
quoted scalars, a byte-order mark, an anchored block mapping holding a block list); and a stream of
1,000 small documents taken one by one (bench_memory gives its peak memory).  Every row checks first
that the loader takes libyaml there.

Alone, it compares the roads on one document (after `pip install .` in the repository):

    python benchmarks/bench_locsafeloader.py              # default size, about 20,000 nodes
    python benchmarks/bench_locsafeloader.py --devices 400 --rounds 9
    python benchmarks/bench_locsafeloader.py --devices 2000      # about 94,000 nodes
"""
import argparse
import functools
import gc
import io
import os
import platform
import sys
import tempfile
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


def make_stream(documents, mappings=100):
    """A stream of small documents, each a flow list of `mappings` flow mappings (about 3.7 KB)."""
    one = "[" + ", ".join(f"{{name: item{i}, value: {i}, enabled: true}}" for i in range(mappings)) + "]\n"
    return "".join("--- " + one for _ in range(documents))


def each_document(text, loader):
    """Loads every document of the stream, one by one, as a reader of a long stream does: how many
    there were, and the last one."""
    count, last = 0, None
    for last in yaml.load_all(text, Loader=loader):
        count += 1
    return count, last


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


def make_shaped_document(devices, shape):
    """The configuration document in a shape that once kept LocSafeLoader to its pure parser: "tabs"
    (tabs inside comments and quoted scalars), "bom" (a byte-order mark at the start), "anchored"
    (an anchored block mapping that directly holds a block list, with an alias of it)."""
    text = make_document(devices)
    if shape == "tabs":
        return (text.replace("    description: 'device", "    # notes:\tnone\n    description: 'device\t")
                .replace("    timeout: 2.5", "    timeout: 2.5  #\tseconds"))
    if shape == "bom":
        return "\ufeff" + text
    if shape == "anchored":
        return text.replace("    timeout: 2.5", "    defaults: &defaults{}\n      tags:\n      - dc1\n      - dc2\n"
                            "    again: *defaults{}\n    timeout: 2.5").format(*[d for d in range(devices) for _ in (0, 1)])
    raise ValueError(shape)


def takes_libyaml(stream):
    """Whether LocSafeLoader composes `stream` with libyaml (every row here is meant to)."""
    loader = LocSafeLoader(stream, locations={})
    try:
        loader.get_single_data()
    finally:
        loader.dispose()
    replay = vars(loader).get("_replay")
    return isinstance(replay, list) and len(replay) > 2


def file_rows(text, workload, directory):
    """Loading from a file opened by path, from io.StringIO and from io.BytesIO, against CSafeLoader
    reading the same."""
    path = os.path.join(directory, "bench.yaml")
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    data = text.encode("utf-8")
    forms = [("a file opened by path", lambda: open(path, encoding="utf-8")),
             ("io.StringIO", lambda: io.StringIO(text)),
             ("io.BytesIO", lambda: io.BytesIO(data))]
    rows = []
    for form, make in forms:
        assert takes_libyaml(make())

        def ours(stream):
            with stream:
                return load_with_locations(stream)

        def theirs(stream):
            with stream:
                return yaml.load(stream, Loader=yaml.CSafeLoader)

        rows.append(harness.Row(f"locations.LocSafeLoader, from {form}", workload, ("ours", ours),
                                {"yaml.CSafeLoader": theirs}, setup=make))
    return rows


def rows(quick=False):
    """LocSafeLoader with a locations tree against CSafeLoader, at three sizes, from files and buffers,
    and in the shapes that once kept it to the pure parser; at the middle size also against SafeLoader
    and ruamel.yaml's round-trip loader, which keeps the line and column of every key too."""
    found = []
    libyaml = getattr(yaml, "CSafeLoader", None) is not None
    sizes = (20, 200) if quick else (20, 200, 2000)  # about 1k, 10k and 100k nodes
    for devices in sizes:
        text = make_document(devices)
        workload = f"{count_nodes(text)} nodes, {len(text) // 1024} KiB"
        peers = {}
        if libyaml:
            assert takes_libyaml(text)
            peers["yaml.CSafeLoader"] = functools.partial(load_c, text)
        if devices == 200:
            peers["yaml.SafeLoader"] = functools.partial(load_plain, text)
            try:
                from ruamel.yaml import YAML
            except ImportError:  # a peer that is not installed is left out
                YAML = None
            if YAML is not None:
                round_trip = YAML(typ="rt")
                peers["ruamel.yaml round-trip"] = functools.partial(round_trip.load, text)
        found.append(harness.Row("locations.LocSafeLoader, with tree", workload,
                                 ("ours", functools.partial(load_with_locations, text)), peers))
    if not libyaml:
        return found
    devices = 200
    text = make_document(devices)
    workload = f"{count_nodes(text)} nodes"
    found += file_rows(text, workload, tempfile.mkdtemp(prefix="bench_locsafeloader_"))
    for shape, name in (("tabs", "tabs in comments and quoted scalars"), ("bom", "a byte-order mark at the start"),
                        ("anchored", "an anchored block mapping holding a block list")):
        shaped = make_shaped_document(devices, shape)
        assert takes_libyaml(shaped), shape
        found.append(harness.Row(f"locations.LocSafeLoader, {name}", f"{count_nodes(shaped)} nodes",
                                 ("ours", functools.partial(load_with_locations, shaped)),
                                 {"yaml.CSafeLoader": functools.partial(load_c, shaped)}))
    documents = 100 if quick else 1000
    stream = make_stream(documents)
    assert takes_libyaml(make_stream(1))
    found.append(harness.Row(f"locations.LocSafeLoader, a stream of {documents:,} documents, one by one",
                             f"{len(stream) // 1024} KiB, no tree",
                             ("ours", functools.partial(each_document, stream, LocSafeLoader)),
                             {"yaml.CSafeLoader": functools.partial(each_document, stream, yaml.CSafeLoader)}))
    return found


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
