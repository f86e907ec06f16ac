"""Peak memory (tracemalloc) of loading with positions and of validating, relative to the document's size.

Loading: the configuration document of bench_locsafeloader, loaded by LocSafeLoader with a locations
tree, by LocSafeLoader without one and by PyYAML's loaders; "peak" is the most memory held at once
during the load, "kept" what the result (data and tree) still holds afterwards; both are divided by
the size of the YAML text.

A stream: 1,000 small documents (bench_locsafeloader.make_stream), each loaded and dropped in turn
by `yaml.load_all`; the peak, divided by the size of the text, shows whether a loader holds one
document at a time or all of them.

Validating: the test bed of bench_stravex, loaded with its tree, then validated with `locations=`;
the peak is what validation itself allocates on top of the loaded document, divided by the size of
its YAML text.

Run alone:  python benchmarks/bench_memory.py [--quick]
"""
import argparse
import functools
import gc
import tracemalloc

import yaml

import bench_locsafeloader
import bench_stravex
from zelvo.utils.locations import LocSafeLoader


def traced(fn):
    """(peak bytes during fn(), bytes still held by its result after it), the result kept alive."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = fn()
        peak = tracemalloc.get_traced_memory()[1]
        gc.collect()  # what the result holds, not the loader's cyclic garbage that awaits a collection
        current = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del result
    return peak - base, current - base


def with_tree(text):
    tree = {}
    data = yaml.load(text, Loader=functools.partial(LocSafeLoader, locations=tree, file_name="doc.yaml"))
    return data, tree


def report(quick=False):
    text = bench_locsafeloader.make_document(60 if quick else 200)
    size = len(text.encode())
    loaders = [("LocSafeLoader, with tree", lambda: with_tree(text)),
               ("LocSafeLoader, no tree", lambda: yaml.load(text, Loader=LocSafeLoader)),
               ("yaml.SafeLoader", lambda: yaml.load(text, Loader=yaml.SafeLoader))]
    if getattr(yaml, "CSafeLoader", None) is not None:
        loaders.append(("yaml.CSafeLoader", lambda: yaml.load(text, Loader=yaml.CSafeLoader)))
    lines = [f"Memory (tracemalloc): loading a document of {size / 1024:.0f} KiB "
             f"({bench_locsafeloader.count_nodes(text)} nodes); x = times the size of the YAML text",
             f"{'what':<40}{'peak (KiB)':>12}{'peak':>8}{'kept (KiB)':>12}{'kept':>8}"]
    for name, fn in loaders:
        peak, kept = traced(fn)
        lines.append(f"{name:<40}{peak / 1024:>12.0f}{peak / size:>7.1f}x{kept / 1024:>12.0f}{kept / size:>7.1f}x")

    stream = bench_locsafeloader.make_stream(100 if quick else 1000)
    stream_size = len(stream.encode())
    streamers = [("LocSafeLoader, no tree", LocSafeLoader),
                 ("LocSafeLoader, with tree", functools.partial(LocSafeLoader, locations={}, file_name="doc.yaml")),
                 ("yaml.SafeLoader", yaml.SafeLoader)]
    if getattr(yaml, "CSafeLoader", None) is not None:
        streamers.append(("yaml.CSafeLoader", yaml.CSafeLoader))
    lines.append(f"a stream of {stream.count('---'):,} documents, {stream_size / 1024:.0f} KiB, taken one by one:")
    for name, loader in streamers:
        peak, _ = traced(lambda: bench_locsafeloader.each_document(stream, loader))
        lines.append(f"  {name:<38}{peak / 1024:>12.0f}{peak / stream_size:>7.1f}x")

    doc = bench_stravex.make_document(10 if quick else 50, 40)
    doc_text = yaml.safe_dump(doc, sort_keys=False)
    doc_size = len(doc_text.encode())
    data, tree = with_tree(doc_text)
    schema = bench_stravex.zelvo_schema()
    assert schema.validate(data, locations=tree) == doc
    peak, kept = traced(lambda: schema.validate(data, locations=tree))
    lines.append(f"{'Schema.validate(locations=), test bed':<40}{peak / 1024:>12.0f}{peak / doc_size:>7.2f}x"
                 f"{kept / 1024:>12.0f}{kept / doc_size:>7.2f}x   (document {doc_size / 1024:.0f} KiB of YAML)")
    return lines


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    print("\n".join(report(parser.parse_args().quick)))
