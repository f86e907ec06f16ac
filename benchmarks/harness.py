"""The timer and the table that every benchmark of this folder shares.

A benchmark module offers `rows(quick)`: a list of `Row`s, each one hot path on one workload, with our
callable and its peers.  `measure` checks that every peer gives our result, then times them all,
interleaved (every round runs every callable once, so that a change in the machine's load reaches
all of them alike), and keeps the median of the rounds.  `print_table` prints the rows as one table:
per row, the hot path and the workload, then our time, each peer's time and the ratio peer / ours
(above 1: we are faster).

A callable whose input it changes (a merge, a processor that resolves in place) takes a fresh
input from `setup` in every call; inputs are made before the clock starts.
"""
import gc
import operator
import os
import platform
import statistics
import sys
import time

# A sample lasts at least this long: short calls are repeated within one sample.
SAMPLE_SECONDS = 0.02
# A row's rounds are cut to fit about this long.
ROW_SECONDS = 12.0


class Row:
    """One hot path on one workload: our callable and its peers, by name.

    `ours` and each peer are `(name, callable)`.  Without `setup` a callable takes no argument;
    with it, each call gets a fresh `setup()` of its own (`setup` may be a dict of one setup per
    name, for peers that need their input in another form).  `same(ours, theirs)` decides whether
    a peer's result equals ours (`==` unless given; a dict gives one test per peer); a peer whose
    result differs stops the run.  `prepare()`, when given, runs once before the row is measured
    (for settings that the row needs and another row must not see).
    """

    def __init__(self, path, workload, ours, peers, *, setup=None, same=operator.eq, prepare=None):
        self.path, self.workload = path, workload
        self.ours, self.peers = ours, list(peers.items()) if isinstance(peers, dict) else list(peers)
        self.setup, self.same, self.prepare = setup, same, prepare
        self.ours_time, self.peer_times, self.rounds = None, {}, None

    def same_for(self, name):
        if isinstance(self.same, dict):
            return self.same.get(name, operator.eq)
        return self.same

    def setup_of(self, name):
        if isinstance(self.setup, dict):
            return self.setup.get(name)
        return self.setup

    def run_once(self, name, fn):
        setup = self.setup_of(name)
        return fn(setup()) if setup else fn()


def check(row):
    """Every peer's result must equal ours, or the run stops before timing anything."""
    name, fn = row.ours
    expected = row.run_once(name, fn)
    for peer, peer_fn in row.peers:
        got = row.run_once(peer, peer_fn)
        if not row.same_for(peer)(expected, got):
            raise SystemExit(f"{row.path} ({row.workload}): {peer}'s result differs from {name}'s")


def _calibrate(row, name, fn):
    """How many calls make one sample of at least SAMPLE_SECONDS."""
    number = 1
    while True:
        seconds = _sample(row, name, fn, number)
        if seconds * number >= SAMPLE_SECONDS or number >= 10**6:
            return number
        number = max(number * 2, int(number * SAMPLE_SECONDS / max(seconds * number, 1e-9) * 1.2))


def _sample(row, name, fn, number):
    """Seconds per call over `number` calls; fresh inputs are made before the clock starts."""
    setup = row.setup_of(name)
    if setup:
        inputs = [setup() for _ in range(number)]
        gc.collect()
        start = time.perf_counter()
        for item in inputs:
            fn(item)
        seconds = time.perf_counter() - start
    else:
        gc.collect()
        start = time.perf_counter()
        for _ in range(number):
            fn()
        seconds = time.perf_counter() - start
    return seconds / number


def measure(row, rounds):
    """Checks the row, then sets `ours_time` and `peer_times` to medians over `rounds` rounds."""
    if row.prepare:
        row.prepare()
    check(row)
    everyone = [row.ours, *row.peers]
    numbers = {name: _calibrate(row, name, fn) for name, fn in everyone}
    # A row whose round lasts long (slow peers) gets fewer rounds, never fewer than three.
    per_round = sum(_sample(row, name, fn, numbers[name]) * numbers[name] for name, fn in everyone)
    rounds = max(3, min(rounds, int(ROW_SECONDS / max(per_round, 1e-9))))
    row.rounds = rounds
    samples = {name: [] for name, _ in everyone}
    for _ in range(rounds):
        for name, fn in everyone:
            samples[name].append(_sample(row, name, fn, numbers[name]))
    row.ours_time = statistics.median(samples[row.ours[0]])
    row.peer_times = {name: statistics.median(samples[name]) for name, _ in row.peers}
    return row


def format_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def machine():
    """Interpreter, processor and system, for the heading of a table."""
    model = platform.processor()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next(line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return (f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()}, "
            f"{model or 'unknown processor'}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}")


def print_table(rows, rounds, out=sys.stdout):
    """One table, a group of lines per row: the hot path and its workload, then our time and each
    peer's time with the ratio peer / ours, in columns aligned across the table."""
    names = [name for row in rows for name in ("ours", *row.peer_times)]
    width = max(map(len, names), default=4)
    fewer = sorted({row.rounds for row in rows if row.rounds and row.rounds < rounds})
    cut = f" ({', '.join(map(str, fewer))} for the slowest rows)" if fewer else ""
    print(f"medians of {rounds} rounds{cut}, peers interleaved; ratio = peer time / our time "
          "(above 1: we are faster)", file=out)
    heading = f"    {'':{width}}  {'time':>9}  {'ratio':>6}"
    print(heading, file=out)
    print("-" * len(heading), file=out)
    for row in rows:
        print(f"{row.path}: {row.workload}", file=out)
        print(f"    {'ours':{width}}  {format_time(row.ours_time):>9}", file=out)
        for peer, seconds in row.peer_times.items():
            print(f"    {peer:{width}}  {format_time(seconds):>9}  {seconds / row.ours_time:>6.2f}", file=out)


def run_alone(rows_of, argv=None):
    """A benchmark module's own command: its rows, measured and printed as the one command does."""
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller workloads and fewer rounds")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per row (default 11, quick 5)")
    options = parser.parse_args(argv)
    rounds = options.rounds or (5 if options.quick else 11)
    print(machine())
    rows = [measure(row, rounds) for row in rows_of(options.quick)]
    print_table(rows, rounds)
