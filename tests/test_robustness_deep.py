"""Data, schemas, documents, trees and results nested far deeper than any walk may go unguarded,
handed to every entry that walks nested data or nested results: under the default recursion limit
and under sys.setrecursionlimit(10**8), on the main thread and on threads with 512 KiB and 1 MiB
stacks. A result or a Python exception, never a crash.

Each entry runs in a fresh interpreter (a fault here crashes the process). The default run nests
10^5 deep (and 6,000 deep, where a walk's own limit may lie between); ZELVO_HOSTILE_FULL=1 adds
10^6 on every condition.
"""
import os
import sys

import pytest

from conftest import run_python

FULL = os.environ.get("ZELVO_HOSTILE_FULL", "") not in ("", "0")

# name: (stack size of the thread, or None for the main thread; recursion limit, or None for the default)
CONDITIONS = {
    "main": (None, None),
    "small stack": (512 * 1024, None),
    "1 MiB stack": (1024 * 1024, None),
    "main, limit 10**8": (None, 10**8),
    "small stack, limit 10**8": (512 * 1024, 10**8),
    "1 MiB stack, limit 10**8": (1024 * 1024, 10**8),
}
ALL = tuple(CONDITIONS)
DEFAULT_LIMIT = ("main", "small stack", "1 MiB stack")
# Where the interpreter itself crashes on such data (plain `str()`, `repr()`, `==` or `json.loads` of
# it; PyYAML's SafeLoader), only the conditions it survives are tried: the entries below format the
# data into their messages (the markup processor's error names the markup, a list schema's error
# the list), compare it or hand it to those libraries, as they are documented to.
# On a small stack, 3.13 itself crashes in json.loads, str() and == of such data.
MAIN = ("main",)
# The entries whose errors hold a repr() of the data: on 3.13 repr() itself crashes on a small stack.
REPR = MAIN if sys.version_info >= (3, 13) else DEFAULT_LIMIT

# What `deep(kind)` builds, DEPTH levels deep, without recursion: a chain of containers of a class
# (each holding the next under the key "k", or as its only item for a list), or of schemas.
KINDS = {
    "dict": "chain(dict)",
    "list": "chain(list)",
    "OrderedDict": "chain(OrderedDict)",
    "Location": "chain(locations.Location)",
    # A schema whose innermost mapping has an optional key with a default, and data that lacks it.
    "schema with a default": "chain(dict, {Optional('x'): Default(int, 1)})",
    "data for the default": "chain(dict, {})",
    # The same default below a wildcard key at every level.
    "schema with a default below wildcards": "nest(lambda inner: {Any(): inner}, {Optional('x'): Default(int, 1)})",
    "Or": "nest(lambda inner: Or(inner, str), int)",
    "And": "nest(lambda inner: And(inner, object), int)",
    "ListOf": "nest(ListOf, int)",
    "Default": "nest(lambda inner: Default(inner, None), int)",
    "list schema": "chain(list, [int])",
    # A document of markups whose innermost value refers to a key at the top.
    "document": "chain(dict, {'r': '%{top}', 'e': '%ENV{HOME}'})",
}

# name: (the call, the conditions), with `deep(kind)` the next chain built for the entry.
ENTRIES = {
    "recursive_update": ("dicts.recursive_update({}, deep('dict'))", ALL),
    "recursive_update list_extend": ("dicts.recursive_update(deep('dict'), deep('dict'), list_extend=True)", ALL),
    "recursive_setdefault": ("dicts.recursive_setdefault(deep('dict'), deep('dict'))", ALL),
    "recursive_cast": ("dicts.recursive_cast(deep('dict'), OrderedDict)", ALL),
    "enforce_max_key_value_length": ("dicts.enforce_max_key_value_length(deep('dict'))", ALL),
    "set_dict_by_key_path": ("dicts.set_dict_by_key_path(EMPTY, ['k'] * DEPTH, 1)", ALL),
    "create_extended_dict": ("dicts.create_extended_dict(deep('dict'), {'k': deep('dict')})", MAIN),
    "load_dict_from_json_string": ("dicts.load_dict_from_json_string('{\"k\": ' * DEPTH + '1' + '}' * DEPTH)",
                                   MAIN),
    "load_dict_from_list": ("dicts.load_dict_from_list('[' * DEPTH + ']' * DEPTH)", DEFAULT_LIMIT),
    "location_deepcopy": ("locations.location_deepcopy(deep('Location'))", ALL),
    "recursive_location_update": (
        "locations.recursive_location_update(deep('dict'), deep('dict'), deep('dict'), deep('dict'))", ALL),
    "recursive_location_update of Location trees": (
        "locations.recursive_location_update(deep('dict'), deep('dict'), deep('Location'), deep('Location'))", ALL),
    "recursive_location_setdefault": (
        "locations.recursive_location_setdefault(deep('dict'), deep('dict'), deep('dict'), deep('dict'))", ALL),
    "Location.extract": ("deep('Location').extract()", ALL),
    "LocSafeLoader": (
        "yaml.load('[' * DEPTH + ']' * DEPTH, Loader=lambda s: locations.LocSafeLoader(s, locations={}))",
        DEFAULT_LIMIT),
    "OrderedSafeDumper": ("yaml.dump(deep('OrderedDict'), Dumper=dumper.OrderedSafeDumper)", DEFAULT_LIMIT),
    "Schema.validate": ("Schema(deep('dict')).validate(deep('dict'))", DEFAULT_LIMIT),
    "Schema.validate with locations": (
        "Schema(deep('dict')).validate(deep('dict'), locations=deep('Location'))", DEFAULT_LIMIT),
    "Schema.validate of a default deep down": (
        "Schema(deep('schema with a default')).validate(deep('data for the default'))", ALL),
    "Schema.validate of a deep Default": (
        "Schema({Optional('a'): Default(deep('schema with a default'), deep('data for the default'))}).validate({})",
        ALL),
    "Schema.collect_defaults": ("Schema(deep('schema with a default')).collect_defaults()", ALL),
    "Schema.apply_defaults": (
        "Schema(deep('schema with a default')).apply_defaults(deep('data for the default'))", ALL),
    "Schema.apply_defaults below wildcards": (
        "Schema(deep('schema with a default below wildcards')).apply_defaults(deep('data for the default'))", ALL),
    "Or.validate": ("deep('Or').validate('x')", ALL),
    "And.validate": ("deep('And').validate(1)", ALL),
    "ListOf.validate": ("deep('ListOf').validate(deep('list'))", ALL),
    "Default.validate": ("deep('Default').validate(None)", ALL),
    "Schema of nested lists": ("Schema(deep('list schema')).validate(deep('list'))", REPR),
    "Processor": ("Processor(ask=False)(dict(top=1, k=deep('document')))", REPR),
    "Processor of a list": ("Processor(ask=False)(deep('list'))", REPR),
    "find": ("objects.find(deep('dict'), objects.R(['k', 'k', 'k']))", ALL),
    "find list": ("objects.find(deep('list'), objects.R(['k']))", ALL),
    # A Find subclass whose _match, asked one level down, gives the found pairs nested deep.
    "Find._match giving deep results": ("DeepMatch().find([ITEM], a__b='x', filter_=False)", ALL),
    "Find._match giving deep results, all keys": (
        "DeepMatch().find([ITEM], a__b='x', filter_=False, all_keys=True)", ALL),
    "Find._match giving deep results to _match": ("DeepMatch()._match(ITEM, {'a__b': 'x'}, filter_=False)", ALL),
    "GroupKeys.group_keys": ("objects.GroupKeys.group_keys([(1, deep('list'))], (['(?P<n>.*)'],))", ALL),
    "expand_nargs_list": ("dweltar.expand_nargs_list(deep('list'))", ALL),
    "remove_dups_from_multiple_nargs_list": ("dweltar.remove_dups_from_multiple_nargs_list(deep('list'))", ALL),
    "convert_to_address": ("EmailMsg.convert_to_address(deep('list'), 'example.com')", DEFAULT_LIMIT),
    "SecretString": ("cryptal.SecretString(deep('list'))", MAIN),
}

# The defaults: a default 6,000 keys deep (where a walk's own limit may lie between) besides the
# deepest, under every condition.
DEFAULTS = {"Schema.validate of a default deep down", "Schema.validate of a deep Default", "Schema.collect_defaults",
            "Schema.apply_defaults", "Schema.apply_defaults below wildcards"}


# A Default whose value is deep hands out a fresh copy of it, which copy.deepcopy (plain Python)
# makes.  Under a limit of 10**8 the copy goes to the end, where the interpreter itself crashes: before
# 3.11 in the copy on a thread's small stack (every Python call takes C stack there), from 3.13 when it
# frees a copy 10^5 keys deep on a small stack (as after `copy.deepcopy(deep)` in plain Python).  So
# under that limit it is tried 6,000 deep, and on those stacks before 3.11 not at all.
COPIES_A_DEEP_DEFAULT = {"Schema.validate of a deep Default"}
PYTHON_CALLS_TAKE_C_STACK = sys.version_info < (3, 11)


def depths(name, condition):
    deepest = (100_000, 1_000_000) if FULL else (100_000,)
    if name in COPIES_A_DEEP_DEFAULT and "10**8" in condition:
        return () if PYTHON_CALLS_TAKE_C_STACK and "stack" in condition else (6_000,)
    if name in DEFAULTS:
        return (6_000,) + deepest
    return deepest


CASES = [pytest.param(name, condition, depth, id=f"{name} / {condition} / {depth}")
         for name, (_, conditions) in ENTRIES.items() for condition in conditions
         for depth in depths(name, condition)]


@pytest.mark.parametrize("name, condition, depth", CASES)
def test_deep_data(name, condition, depth):
    call = ENTRIES[name][0]
    stack, limit = CONDITIONS[condition]
    proc = run_python(f"""
        import re, sys, threading
        from collections import OrderedDict
        import yaml
        from zelvo.utils import cryptal, dicts, dweltar, locations, objects
        from zelvo.utils.email import EmailMsg
        from zelvo.utils.stravex import And, Any, Default, ListOf, Optional, Or, Schema
        from zelvo.utils.yaml import dumper
        from zelvo.utils.yaml.markup import Processor

        DEPTH = {depth}

        def chain(cls, leaf=None):
            root = current = cls()
            for _ in range(DEPTH):
                child = cls()
                if isinstance(current, list):
                    current.append(child)
                else:
                    current["k"] = child
                current = child
            if leaf is not None:
                if isinstance(current, list):
                    current.extend(leaf)
                else:
                    current.update(leaf)
            return root

        def nest(make, innermost):
            made = innermost
            for _ in range(DEPTH):
                made = make(made)
            return made

        # The data is made, and freed, on the main thread: the interpreter itself (3.13) crashes
        # when it frees such data on a small stack. The call's result and error are kept for the
        # same reason.
        KINDS = {KINDS!r}
        BUILT = [eval(KINDS[kind]) for kind in re.findall(r"deep[(]'([^']+)'[)]", {call!r})]
        DEEP_RESULT = chain(list, [("x", ["b"])]) if "DeepMatch" in {call!r} else None
        ITEM = {{"a": {{"b": "x"}}}}
        KEPT = []
        RESULTS = []
        EMPTY = dict()

        def deep(kind):  # the next built chain; BUILT keeps it
            KEPT.append(BUILT[len(KEPT)])
            return KEPT[-1]

        class DeepMatch(objects.Find):
            def _match(self, obj, wanted, use__syntax=True, filter_=True):
                if obj is ITEM:
                    return super()._match(obj, wanted, use__syntax, filter_=filter_)
                return DEEP_RESULT

        def attempt():
            try:
                RESULTS.append({call})
            except Exception as exc:
                RESULTS.append(exc)
                print(type(exc).__name__)
            else:
                print("result")

        LIMIT, STACK = {limit!r}, {stack!r}
        if LIMIT is not None:
            sys.setrecursionlimit(LIMIT)
        if STACK is not None:
            threading.stack_size(STACK)
            thread = threading.Thread(target=attempt)
            thread.start()
            thread.join()
        else:
            attempt()
    """, check=False)
    # A result or a Python exception (RecursionError, or the entry's own error for such data).
    assert proc.returncode == 0 and proc.stdout.strip(), f"{proc.returncode}: {proc.stdout}{proc.stderr[-2000:]}"
