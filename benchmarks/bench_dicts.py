"""Times the merges of zelvo.utils.dicts and zelvo.utils.locations against plain Python and mergedeep.

Run after installing the package with its `bench` extra:  python benchmarks/bench_dicts.py [--quick]
(or as part of benchmarks/run.py).  The peers of every merge:

- "plain python": the recursive merge anyone would write for dicts, which knows no list-extension
  marker, no abstract base class and no recursion through a module-level name;
- `mergedeep.merge` (PyPI), which copies every value it takes over;
- `copy.deepcopy`, where the merge into an empty dict builds a copy of the source.

The workloads are two test beds of the same shape with different values (an overlay, as a user lays
a local file over a shared one); the location-aware merges get the same data as LocSafeLoader loads
them from YAML, with their locations trees.  Every merge works on a fresh copy of its target.
"""
import copy
import functools
import platform
import re
import timeit
from collections.abc import Mapping, MutableSequence

import yaml

import harness
from zelvo.utils import dicts
from zelvo.utils.locations import (LocSafeLoader, location_deepcopy, recursive_location_setdefault,
                                   recursive_location_update)

try:
    import mergedeep
except ImportError:  # a peer that is not installed is left out
    mergedeep = None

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


def plain_update(a, b):
    """The merge of dicts a user would write, without any of the rules of recursive_update."""
    for k, v in b.items():
        if isinstance(v, dict):
            held = a.get(k)
            a[k] = plain_update(held if isinstance(held, dict) else {}, v)
        else:
            a[k] = v
    return a


def plain_setdefault(a, b):
    """The same for setdefault."""
    for k, v in b.items():
        if isinstance(v, dict):
            held = a.get(k)
            if isinstance(held, dict):
                plain_setdefault(held, v)
            elif k not in a:
                a[k] = plain_setdefault({}, v)
        else:
            a.setdefault(k, v)
    return a


def plain_location_update(data, new_data):
    """The location-aware update's rules on dicts, without locations: the data it gives."""
    for k, v in new_data.items():
        held = data.get(k)
        if isinstance(v, dict) and isinstance(held, dict):
            plain_location_update(held, v)
        else:
            data[k] = v
    return data


def plain_update_with_tree(data, new_data, locations, new_locations):
    """The same merge in plain Python with the locations trees kept in step: each value taken over
    brings its entry, as the location-aware update does (without its markers and type rules)."""
    for k, v in new_data.items():
        held = data.get(k)
        if isinstance(v, dict) and isinstance(held, dict):
            plain_update_with_tree(held, v, locations.get(k, {}), new_locations.get(k, {}))
        else:
            locations[k] = new_locations.get(k, {})
            data[k] = v
    return data


def plain_setdefault_with_tree(data, new_data, locations, new_locations):
    for k, v in new_data.items():
        held = data.get(k)
        if isinstance(v, dict) and isinstance(held, dict):
            plain_setdefault_with_tree(held, v, locations[k], new_locations[k])
        elif k not in data:
            locations[k] = new_locations[k]
            data[k] = v
    return data


def plain_location_setdefault(data, new_data):
    for k, v in new_data.items():
        held = data.get(k)
        if isinstance(v, dict) and isinstance(held, dict):
            plain_location_setdefault(held, v)
        elif k not in data:
            data[k] = v
    return data


def test_bed(devices, seed):
    """Devices with scalars, a list and a mapping of interfaces; `seed` changes the values."""
    return {
        "testbed": {"name": f"lab-{seed}", "timeout": 30 + seed},
        "devices": {
            f"dev{d}": {
                "host": f"10.{seed}.{d // 250}.{d % 250}", "port": 22 + seed, "enabled": True,
                "tags": ["core", f"rack-{d % 7}"],
                "interfaces": {f"eth{i}": {"mtu": 1500 + i + seed, "up": bool((i + seed) % 2), "desc": f"if {i}"}
                               for i in range(8)},
                **({f"extra{seed}": {"owner": "lab"}} if d % 3 == 0 else {}),
            }
            for d in range(devices)
        },
    }


def count_values(data):
    if isinstance(data, dict):
        return sum(1 + count_values(v) for v in data.values())
    return 0


def load_with_locations(data):
    tree = {}
    text = yaml.safe_dump(data, sort_keys=False)
    loaded = yaml.load(text, Loader=functools.partial(LocSafeLoader, locations=tree, file_name="bed.yaml"))
    return loaded, tree


def rows(quick=False):
    devices = 50 if quick else 200
    base, overlay = test_bed(devices, 0), test_bed(devices, 1)
    size = f"{count_values(overlay)} keys over {count_values(base)}"
    fresh = functools.partial(copy.deepcopy, base)
    merge_peers = {"plain python": lambda a: plain_update(a, overlay)}
    into_empty = {"plain python": lambda _: plain_update({}, overlay), "copy.deepcopy": lambda _: copy.deepcopy(overlay)}
    if mergedeep is not None:
        merge_peers["mergedeep.merge"] = lambda a: mergedeep.merge(a, overlay)
        into_empty["mergedeep.merge"] = lambda _: mergedeep.merge({}, overlay)
    result = [
        harness.Row("dicts.recursive_update", f"overlay, {size}",
                    ("ours", lambda a: dicts.recursive_update(a, overlay)), merge_peers, setup=fresh),
        harness.Row("dicts.recursive_update", f"overlay, list_extend=True",
                    ("ours", lambda a: dicts.recursive_update(a, overlay, list_extend=True)),
                    {"plain python": lambda a: plain_update(a, overlay)}, setup=fresh),
        harness.Row("dicts.recursive_update", f"into {{}}, {count_values(overlay)} keys",
                    ("ours", lambda _: dicts.recursive_update({}, overlay)), into_empty, setup=lambda: None),
        harness.Row("dicts.recursive_setdefault", f"overlay, {size}",
                    ("ours", lambda a: dicts.recursive_setdefault(a, overlay)),
                    {"plain python": lambda a: plain_setdefault(a, overlay)}, setup=fresh),
        harness.Row("dicts.recursive_update", "100 keys, list_extend (old case)",
                    ("ours", lambda: dicts.recursive_update({}, SOURCE, list_extend=True)),
                    {"python, same rules": lambda: recursive_update({}, SOURCE, list_extend=True)}),
        harness.Row("dicts.enforce_max_key_value_length", "100 keys, 50 nested dicts",
                    ("ours", lambda: dicts.enforce_max_key_value_length(CHECKED)),
                    {"python, same rules": lambda: enforce_max_key_value_length(CHECKED)}),
    ]
    (base_data, base_tree), (new_data, new_tree) = load_with_locations(base), load_with_locations(overlay)

    def fresh_located():
        return copy.deepcopy(base_data), location_deepcopy(base_tree)

    plain_fresh = functools.partial(copy.deepcopy, base_data)
    result += [
        harness.Row("locations.recursive_location_update", f"overlay, {size}, with trees",
                    ("ours", lambda pair: recursive_location_update(pair[0], new_data, pair[1], new_tree)),
                    {"plain python (data only)": lambda a: plain_location_update(a, new_data),
                     "plain python (data and tree)": lambda pair: plain_update_with_tree(pair[0], new_data, pair[1], new_tree),
                     **({"mergedeep.merge (data only)": lambda a: mergedeep.merge(a, new_data)} if mergedeep else {})},
                    setup={"ours": fresh_located, "plain python (data only)": plain_fresh,
                           "plain python (data and tree)": fresh_located, "mergedeep.merge (data only)": plain_fresh}),
        harness.Row("locations.recursive_location_setdefault", f"overlay, {size}, with trees",
                    ("ours", lambda pair: recursive_location_setdefault(pair[0], new_data, pair[1], new_tree)),
                    {"plain python (data only)": lambda a: plain_location_setdefault(a, new_data),
                     "plain python (data and tree)":
                         lambda pair: plain_setdefault_with_tree(pair[0], new_data, pair[1], new_tree)},
                    setup={"ours": fresh_located, "plain python (data only)": plain_fresh,
                           "plain python (data and tree)": fresh_located}),
    ]
    return result


def main():
    print(f"Python {platform.python_version()} on {platform.machine()} ({platform.platform()})")
    for title, peers in CASES.items():
        times = {name: min(timeit.repeat(fn, number=1000, repeat=5)) / 1000 for name, fn in peers.items()}
        best = min(times.values())
        print(f"\n{title}")
        for name, t in sorted(times.items(), key=lambda item: item[1]):
            print(f"  {name:<8} {t * 1e6:8.1f} us  x{t / best:.2f}")


if __name__ == "__main__":
    harness.run_alone(rows)
