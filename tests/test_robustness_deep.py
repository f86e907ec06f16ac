"""Data nested 10^5 deep handed to every entry that walks nested data, under the default recursion
limit and under sys.setrecursionlimit(10**8), on the main thread and on a thread with a 512 KiB
stack: a result or a Python exception, never a crash.

Each entry runs in a fresh interpreter (a fault here crashes the process).
"""
import re

import pytest

from conftest import run_python

DEPTH = 100_000

ALL = ("main", "small stack", "main, limit 10**8", "small stack, limit 10**8")
DEFAULT_LIMIT = ALL[:2]
# Where the interpreter itself crashes on such data (plain `str()`, `==` or `json.loads` of it; PyYAML's
# SafeLoader), only the conditions it survives are tried: the entries below format the data into
# their messages, compare it or hand it to those libraries, as they are documented to.
# On a small stack, 3.13 itself crashes in json.loads, str() and == of such data.
MAIN = ("main",)

# name: (the call, the conditions), with `deep(cls)` a chain of DEPTH containers of `cls` (each holding
# the next under the key "k", or as its only item for list).
ENTRIES = {
    "recursive_update": ("dicts.recursive_update({}, deep(dict))", ALL),
    "recursive_update list_extend": ("dicts.recursive_update(deep(dict), deep(dict), list_extend=True)", ALL),
    "recursive_setdefault": ("dicts.recursive_setdefault(deep(dict), deep(dict))", ALL),
    "recursive_cast": ("dicts.recursive_cast(deep(dict), OrderedDict)", ALL),
    "enforce_max_key_value_length": ("dicts.enforce_max_key_value_length(deep(dict))", ALL),
    "set_dict_by_key_path": ("dicts.set_dict_by_key_path(EMPTY, ['k'] * DEPTH, 1)", ALL),
    "create_extended_dict": ("dicts.create_extended_dict(deep(dict), {'k': deep(dict)})", MAIN),
    "load_dict_from_json_string": ("dicts.load_dict_from_json_string('{\"k\": ' * DEPTH + '1' + '}' * DEPTH)",
                                   MAIN),
    "load_dict_from_list": ("dicts.load_dict_from_list('[' * DEPTH + ']' * DEPTH)", DEFAULT_LIMIT),
    "location_deepcopy": ("locations.location_deepcopy(deep(locations.Location))", ALL),
    "recursive_location_update": (
        "locations.recursive_location_update(deep(dict), deep(dict), deep(dict), deep(dict))", ALL),
    "recursive_location_setdefault": (
        "locations.recursive_location_setdefault(deep(dict), deep(dict), deep(dict), deep(dict))", ALL),
    "LocSafeLoader": (
        "yaml.load('[' * DEPTH + ']' * DEPTH, Loader=lambda s: locations.LocSafeLoader(s, locations={}))",
        DEFAULT_LIMIT),
    "OrderedSafeDumper": ("yaml.dump(deep(OrderedDict), Dumper=dumper.OrderedSafeDumper)", DEFAULT_LIMIT),
    "Schema.validate": ("Schema(deep(dict)).validate(deep(dict))", DEFAULT_LIMIT),
    "find": ("objects.find(deep(dict), objects.R(['k', 'k', 'k']))", ALL),
    "find list": ("objects.find(deep(list), objects.R(['k']))", ALL),
    "expand_nargs_list": ("dweltar.expand_nargs_list(deep(list))", ALL),
    "remove_dups_from_multiple_nargs_list": ("dweltar.remove_dups_from_multiple_nargs_list(deep(list))", ALL),
    "convert_to_address": ("EmailMsg.convert_to_address(deep(list), 'example.com')", DEFAULT_LIMIT),
    "SecretString": ("cryptal.SecretString(deep(list))", MAIN),
}

# Schema.validate of 10^5-deep data under a limit of 10**8 is left out: the defaults are collected by
# the framework's ListDict (plain Python, a key path per level), which needs memory that grows with
# the square of the depth and ends, after minutes, in MemoryError (or in the interpreter's own
# SystemError on a small stack).
CASES = [pytest.param(name, condition, id=f"{name} / {condition}") for name, (_, conditions) in ENTRIES.items()
         for condition in conditions]


@pytest.mark.parametrize("name, condition", CASES)
def test_deep_data(name, condition):
    call = ENTRIES[name][0]
    proc = run_python(f"""
        import sys, threading
        from collections import OrderedDict
        import yaml
        from zelvo.utils import cryptal, dicts, dweltar, locations, objects
        from zelvo.utils.email import EmailMsg
        from zelvo.utils.stravex import Schema
        from zelvo.utils.yaml import dumper

        DEPTH = {DEPTH}

        def build(cls):
            root = current = cls()
            for _ in range(DEPTH):
                child = cls()
                if isinstance(current, list):
                    current.append(child)
                else:
                    current["k"] = child
                current = child
            return root

        # The data is made, and freed, on the main thread: the interpreter itself (3.13) crashes
        # when it frees such data on a small stack. The call's result and error are kept for the
        # same reason.
        BUILT = [build(eval(name)) for name in {re.findall(r"deep[(]([^)]+)[)]", call)!r}]
        KEPT = []
        RESULTS = []
        EMPTY = dict()

        def deep(cls):  # the next built chain; BUILT keeps it
            KEPT.append(BUILT[len(KEPT)])
            return KEPT[-1]

        def attempt():
            try:
                RESULTS.append({call})
            except Exception as exc:
                RESULTS.append(exc)
                print(type(exc).__name__)
            else:
                print("result")

        if "10**8" in {condition!r}:
            sys.setrecursionlimit(10**8)
        if {condition!r}.startswith("small stack"):
            threading.stack_size(512 * 1024)
            thread = threading.Thread(target=attempt)
            thread.start()
            thread.join()
        else:
            attempt()
    """, check=False)
    # A result or a Python exception (RecursionError, or the entry's own error for such data).
    assert proc.returncode == 0 and proc.stdout.strip(), f"{proc.returncode}: {proc.stdout}{proc.stderr[-2000:]}"
