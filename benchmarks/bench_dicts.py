"""Times zelvo.utils.dicts against plain Python functions written to the same rules.

Run after installing the package:  python benchmarks/bench_dicts.py
Prints one table per operation: each peer's best time per call and its ratio to the fastest.
"""
import platform
import re
import timeit
from collections.abc import Mapping, MutableSequence

from zelvo.utils import dicts

LIST_EXTEND_PATTERN = re.compile("^%EXTEND_LIST{ *(.+?) *}$")


def recursive_update(a, b, *, list_extend=False):
    if not isinstance(a, Mapping) or not isinstance(b, Mapping):
        return b
    for k, v in b.items():
        if isinstance(v, Mapping):
            a[k] = recursive_update(a.get(k, type(v)()), v, list_extend=list_extend)
        elif isinstance(v, MutableSequence) and list_extend and isinstance(k, str):
            match = LIST_EXTEND_PATTERN.match(k)
            if match:
                name = match.groups()[0]
                if isinstance(a.setdefault(name, []), MutableSequence):
                    a[name].extend(v)
                else:
                    a[name] = v
            else:
                a[k] = v
        else:
            a[k] = v
    return a


def enforce_max_key_value_length(dict_to_check, max_key_length=40, max_value_length=512):
    def check_length(item, type_):
        length = len(str(item))
        if length > (max_key_length if type_ == "key" else max_value_length):
            raise Exception("too long")

    def check_dict(dict_):
        for key, value in dict_.items():
            check_length(key, "key")
            if isinstance(value, Mapping):
                enforce_max_key_value_length(value, max_key_length=max_key_length, max_value_length=max_value_length)
            elif isinstance(value, MutableSequence):
                for element in value:
                    check_length(element, "value")
            else:
                check_length(value, "value")

    if isinstance(dict_to_check, Mapping):
        check_dict(dict_to_check)
    elif isinstance(dict_to_check, MutableSequence):
        for element in dict_to_check:
            check_dict(element)


SOURCE = {f"k{i}": ({f"n{j}": j for j in range(10)} if i % 3 == 0 else [i] if i % 3 == 1 else i) for i in range(100)}
CHECKED = {f"k{i}": ({f"n{j}": "v" * j for j in range(10)} if i % 2 else ["a", "b"]) for i in range(100)}

CASES = {
    "recursive_update (100 keys, 34 nested dicts)": {
        "zelvo": lambda: dicts.recursive_update({}, SOURCE, list_extend=True),
        "python": lambda: recursive_update({}, SOURCE, list_extend=True),
    },
    "enforce_max_key_value_length (100 keys, 50 nested dicts)": {
        "zelvo": lambda: dicts.enforce_max_key_value_length(CHECKED),
        "python": lambda: enforce_max_key_value_length(CHECKED),
    },
}


def main():
    print(f"Python {platform.python_version()} on {platform.machine()} ({platform.platform()})")
    for title, peers in CASES.items():
        times = {name: min(timeit.repeat(fn, number=1000, repeat=5)) / 1000 for name, fn in peers.items()}
        best = min(times.values())
        print(f"\n{title}")
        for name, t in sorted(times.items(), key=lambda item: item[1]):
            print(f"  {name:<8} {t * 1e6:8.1f} us  x{t / best:.2f}")


if __name__ == "__main__":
    main()
