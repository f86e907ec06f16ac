"""Times zelvo.utils.yaml.markup's Processor against OmegaConf's interpolation on the same document.

Run after installing the package and OmegaConf:  python benchmarks/bench_markup.py
The document is a test bed of 10^4 device mappings (fixed seed) under `devices`, beside a small
`defaults` mapping.  Of its strings, 20% are references to `defaults` entries and 5% environment
variables; the rest is plain text, some of it with a "%" or "$" that holds no markup.  The same
document is written twice: with `%{path}` / `%ENV{NAME}` for the processor and with `${path}` /
`${oc.env:NAME}` for OmegaConf.  Each peer resolves a fresh copy (the processor writes resolved
references back into its input), and the results are checked to be equal.  Prints each peer's
best time over 5 runs and the ratios, with and without OmegaConf's
`create` (its own parse of the document) in the timing.
"""
import copy
import os
import platform
import random
import time

from omegaconf import OmegaConf

import harness
from zelvo.utils.yaml.markup import Processor

COUNT = 10**4
FIELDS = 10  # strings per device
RUNS = 5


def build(seed=7, count=None):
    count = count or COUNT
    rng = random.Random(seed)
    defaults = {f"k{i}": f"value-{i}" for i in range(20)}
    ours = {"defaults": dict(defaults), "devices": {}}
    theirs = {"defaults": dict(defaults), "devices": {}}
    for d in range(count):
        mine, peer = {"id": d, "up": True}, {"id": d, "up": True}
        for f in range(FIELDS):
            roll = rng.random()
            if roll < 0.20:
                key = f"k{rng.randrange(20)}"
                mine[f"f{f}"], peer[f"f{f}"] = f"%{{defaults.{key}}}", f"${{defaults.{key}}}"
            elif roll < 0.25:
                mine[f"f{f}"], peer[f"f{f}"] = "%ENV{BENCH_MARKUP_DOMAIN}", "${oc.env:BENCH_MARKUP_DOMAIN}"
            elif roll < 0.30:
                mine[f"f{f}"] = peer[f"f{f}"] = f"load 100% at {d}"
            else:
                mine[f"f{f}"] = peer[f"f{f}"] = f"interface eth{f}/{d} description uplink"
        ours["devices"][f"dev{d}"] = mine
        theirs["devices"][f"dev{d}"] = peer
    return ours, theirs


def rows(quick=False):
    os.environ["BENCH_MARKUP_DOMAIN"] = "lab.example.net"
    count = 500 if quick else 2000  # OmegaConf takes seconds per thousand devices
    ours, theirs = build(count=count)
    processor = Processor()
    return [harness.Row(
        "yaml.markup.Processor", f"{count} devices, {count * FIELDS} strings, 25% markups",
        ("ours", processor),
        {"OmegaConf create+resolve": lambda d: OmegaConf.to_container(OmegaConf.create(d), resolve=True)},
        setup={"ours": lambda: copy.deepcopy(ours), "OmegaConf create+resolve": lambda: copy.deepcopy(theirs)})]


def best(fn, make_input):
    times, result = [], None
    for _ in range(RUNS):
        data = make_input()
        start = time.perf_counter()
        result = fn(data)
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    os.environ["BENCH_MARKUP_DOMAIN"] = "lab.example.net"
    ours, theirs = build()
    processor = Processor()
    t_ours, r_ours = best(processor, lambda: copy.deepcopy(ours))
    t_peer, r_peer = best(lambda d: OmegaConf.to_container(OmegaConf.create(d), resolve=True),
                          lambda: copy.deepcopy(theirs))
    t_resolve, r_resolve = best(lambda c: OmegaConf.to_container(c, resolve=True),
                                lambda: OmegaConf.create(copy.deepcopy(theirs)))
    assert r_ours == r_peer == r_resolve, "the peers disagree"
    print(f"Python {platform.python_version()}, {COUNT} device mappings, {COUNT * FIELDS} strings")
    print(f"  zelvo Processor           {t_ours * 1e3:9.1f} ms")
    print(f"  OmegaConf create+resolve  {t_peer * 1e3:9.1f} ms")
    print(f"  OmegaConf resolve only    {t_resolve * 1e3:9.1f} ms")
    print(f"  ratio OmegaConf / zelvo   {t_peer / t_ours:9.1f}x (create+resolve), {t_resolve / t_ours:.1f}x (resolve only)")


if __name__ == "__main__":
    main()
