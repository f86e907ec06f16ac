"""Times the paths of zelvo.utils.strings that fail on purpose against the same class written in Python.

A guess that finds nothing (`typecast_str("abc")`) tries `int` and `float` and catches both failures;
`is_type` answers False by catching one.  The schema engine's alternatives and optional keys fail like
this all the time, so a failure caught inside a C++ function must cost no more than in Python.

Run after installing the package:  python benchmarks/bench_failing_paths.py [--repeat N]
Prints one table per case: each peer's best time per call and its ratio to the fastest.
"""
import argparse
import platform
import timeit

import harness
from zelvo.utils.strings import TypeGuesser, decode_cli_string, typecast_str


class PyTypeGuesser:
    """The same rules in Python."""

    def __call__(self, value):
        if not isinstance(value, str):
            return value
        try:
            if self.is_int(value):
                return int(value)
            if self.is_float(value):
                return float(value)
            if self.is_bool(value):
                return self.to_bool(value)
            if self.is_none(value):
                return None
        except Exception:
            pass
        return value

    def is_type(self, value, type_):
        try:
            type_(value)
        except Exception:
            return False
        return True

    def is_bool(self, value):
        return value.lower() in ["true", "false", "yes", "no", "on", "off"]

    def to_bool(self, value):
        return value.lower() in ["true", "yes", "on"]

    def is_none(self, value):
        return value.lower() == str(None).lower()

    def is_float(self, value):
        return self.is_type(value, float)

    def is_int(self, value):
        return self.is_type(value, int)


class Subclassed(TypeGuesser):
    """A user's subclass: every step goes through the instance."""


py_guesser = PyTypeGuesser()
subclassed = Subclassed()

CASES = {
    'guess "abc" (two failures caught)': {
        "zelvo typecast_str": lambda: typecast_str("abc"),
        "zelvo subclass": lambda: subclassed("abc"),
        "python class": lambda: py_guesser("abc"),
    },
    'is_type("abc", int) (one failure caught)': {
        "zelvo typecast_str": lambda: typecast_str.is_type("abc", int),
        "python class": lambda: py_guesser.is_type("abc", int),
    },
    'guess "12" (no failure)': {
        "zelvo typecast_str": lambda: typecast_str("12"),
        "python class": lambda: py_guesser("12"),
    },
    'decode_cli_string("abcde") (decoding fails)': {
        "zelvo decode_cli_string": lambda: decode_cli_string("abcde"),
    },
}


def rows(quick=False):
    result = []
    for case, peers in CASES.items():
        peers = dict(peers)
        ours = next(name for name in peers if name.startswith("zelvo"))
        others = {name: fn for name, fn in peers.items() if name != ours}
        if others:
            result.append(harness.Row("strings (failing paths)", case, (ours, peers[ours]), others))
    return result


def best_time(fn, repeat, number):
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000)
    args = parser.parse_args()
    print(f"{platform.python_implementation()} {platform.python_version()} on {platform.machine()} "
          f"({platform.processor() or platform.platform()}); best of {args.repeat} x {args.number}")
    for case, peers in CASES.items():
        # Interleave the peers so that a busy machine weighs on all of them alike.
        times = {name: float("inf") for name in peers}
        for _ in range(args.repeat):
            for name, fn in peers.items():
                times[name] = min(times[name], best_time(fn, 1, args.number))
        fastest = min(times.values())
        print(f"\n{case}")
        for name, seconds in sorted(times.items(), key=lambda item: item[1]):
            print(f"  {name:<26} {seconds * 1e9:9.0f} ns   {seconds / fastest:5.2f}x")


if __name__ == "__main__":
    main()
