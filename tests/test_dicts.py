"""zelvo.utils.dicts: merging, filling, casting, key paths, extended dictionaries, length limits and
the loaders of dictionaries from command-line text."""
import base64
import collections
import inspect
import logging
import math
import re
import sys
import types
from collections import OrderedDict, UserDict, UserList

import pytest

import zelvo.configuration
import zelvo.utils.strings
from zelvo.utils import dicts
from zelvo.utils.dicts import (
    create_extended_dict,
    enforce_max_key_value_length,
    generate_unique_key_name,
    load_dict_from_json_string,
    load_dict_from_kv_string,
    load_dict_from_list,
    recursive_cast,
    recursive_setdefault,
    recursive_update,
    set_dict_by_key_path,
)

from conftest import run_python

FUNCTIONS = [
    "recursive_update",
    "recursive_setdefault",
    "recursive_cast",
    "set_dict_by_key_path",
    "create_extended_dict",
    "generate_unique_key_name",
    "enforce_max_key_value_length",
    "load_dict_from_json_string",
    "load_dict_from_kv_string",
    "load_dict_from_list",
]


@pytest.fixture
def debug_log(caplog):
    """The messages that the module logs at debug level."""
    caplog.set_level(logging.DEBUG, logger="zelvo.utils.dicts")

    def messages():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "zelvo.utils.dicts"]

    return messages


def nested(depth):
    """{'k': {'k': ... {}}} with `depth` levels, built without recursion."""
    root = current = {}
    for _ in range(depth):
        current["k"] = current = {}
    return root


def self_containing():
    d = {"x": 1}
    d["self"] = d
    return d


# ---- The module namespace -----------------------------------------------------------------------


def test_namespace_in_order():
    names = [n for n in vars(dicts) if not n.startswith("__")]
    assert names == [
        "re", "sys", "json", "shlex", "logging", "literal_eval", "Mapping", "MutableSequence",
        "decode_cli_string", "cfg", "logger", "LIST_EXTEND_PATTERN", "MAX_KEY_LENGTH", "MAX_VALUE_LENGTH",
    ] + FUNCTIONS


def test_bound_objects():
    import ast
    import collections.abc
    import json
    import shlex

    assert dicts.re is re and dicts.sys is sys and dicts.json is json and dicts.shlex is shlex
    assert dicts.logging is logging
    assert dicts.literal_eval is ast.literal_eval
    assert dicts.Mapping is collections.abc.Mapping
    assert dicts.MutableSequence is collections.abc.MutableSequence
    assert dicts.decode_cli_string is zelvo.utils.strings.decode_cli_string
    assert dicts.cfg is zelvo.configuration.configuration
    assert dicts.logger is logging.getLogger("zelvo.utils.dicts")
    assert dicts.LIST_EXTEND_PATTERN.pattern == "^%EXTEND_LIST{ *(.+?) *}$"
    assert dicts.LIST_EXTEND_PATTERN.flags == re.compile("").flags
    assert (dicts.MAX_KEY_LENGTH, dicts.MAX_VALUE_LENGTH) == (40, 512)


# ---- What the functions look like to callers ----------------------------------------------------

SIGNATURES = {
    "recursive_update": "(a, b, *, list_extend=False)",
    "recursive_setdefault": "(a, b)",
    "recursive_cast": "(d, type_)",
    "set_dict_by_key_path": "(d, keys, val, *, append_list=False)",
    "create_extended_dict": "(source_dict, dest_dict={}, rename_keys=True)",
    "generate_unique_key_name": "(key, value, dictionary, allow_match=False) -> 'str'",
    "enforce_max_key_value_length": "(dict_to_check, max_key_length=40, max_value_length=512)",
    "load_dict_from_json_string": "(loadable) -> 'dict'",
    "load_dict_from_kv_string": "(loadable) -> 'dict'",
    "load_dict_from_list": "(loadable, unique_keys=True) -> 'dict'",
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_names_and_signatures(name):
    function = getattr(dicts, name)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == "zelvo.utils.dicts"
    assert str(inspect.signature(function)) == SIGNATURES[name]


@pytest.mark.parametrize(
    "name, opening",
    [
        ("recursive_update", "recursive_update\n\nRecursively updates on nested dictionary a with dictionary b."),
        ("recursive_setdefault",
         "recursive_setdefault\n\nRecursively calls setdefault on nested dictionary a with dictionary b."),
        ("recursive_cast", "recursive_cast\n\nRecursively cast a nested dictionary to the provided class type\n"),
        ("set_dict_by_key_path", "set_dict_by_key_path\n\nSets an element in a nested dictionary"),
        ("create_extended_dict", "Generates a dictionary where each key is uniquely named"),
        ("generate_unique_key_name", "Generates a unique key name by appending an underscore and an integer."),
        ("enforce_max_key_value_length", "Enforce key length and value length rules for supplied dictionary."),
        ("load_dict_from_json_string", "Load a dictionary from a JSON string. The JSON string"),
        ("load_dict_from_kv_string", "load a flat dictionary from k=v value pairs."),
        ("load_dict_from_list", "load a flat dictionary from string of List of string values."),
    ],
)
def test_docstring_openings(name, opening):
    assert getattr(dicts, name).__doc__.startswith(opening)


def test_docstrings_say_what_they_promise():
    assert "the value which was set, or None if no value was set" in set_dict_by_key_path.__doc__
    assert '"_1", "_2", "_3"' in create_extended_dict.__doc__
    assert "None if an exact key and value match was found" in generate_unique_key_name.__doc__
    assert "Exception" in enforce_max_key_value_length.__doc__
    assert "ValueError" in load_dict_from_json_string.__doc__
    assert "unique keys" in load_dict_from_list.__doc__


# Pure-Python functions of the same signatures: a wrong argument list must read the same.
def _same_signature_functions():
    namespace = {}
    exec(
        "def recursive_update(a, b, *, list_extend=False): pass\n"
        "def set_dict_by_key_path(d, keys, val, *, append_list=False): pass\n"
        "def create_extended_dict(source_dict, dest_dict={}, rename_keys=True): pass\n"
        "def enforce_max_key_value_length(dict_to_check, max_key_length=40, max_value_length=512): pass\n"
        "def load_dict_from_kv_string(loadable): pass\n",
        namespace,
    )
    return namespace


PYTHON_TWINS = _same_signature_functions()


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("recursive_update", (), {}),
        ("recursive_update", ({},), {}),
        ("recursive_update", ({}, {}, True), {}),
        ("recursive_update", ({}, {}, True), {"list_extend": True}),
        ("recursive_update", ({}, {}), {"extend": True}),
        ("recursive_update", ({},), {"a": {}}),
        ("recursive_update", (), {"list_extend": True}),
        ("set_dict_by_key_path", ({}, ["a"]), {}),
        ("set_dict_by_key_path", ({}, ["a"], 1, True), {}),
        ("set_dict_by_key_path", ({}, ["a"], 1, True), {"append_list": True}),
        ("set_dict_by_key_path", ({},), {"append_list": True}),
        ("create_extended_dict", (), {}),
        ("create_extended_dict", ({}, {}, True, 4), {}),
        ("create_extended_dict", ({},), {"rename": False}),
        ("enforce_max_key_value_length", ({}, 1, 2, 3), {}),
        ("enforce_max_key_value_length", (), {"max_key_length": 1}),
        ("load_dict_from_kv_string", ("a=1", "b=2"), {}),
        ("load_dict_from_kv_string", (), {}),
    ],
)
def test_wrong_argument_lists_read_as_for_a_python_function(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        PYTHON_TWINS[name](*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        getattr(dicts, name)(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


# ---- recursive_update ---------------------------------------------------------------------------


def test_update_copies_new_mappings_and_returns_a():
    a, inner = {}, {"x": 1}
    b = {"k": inner}
    assert recursive_update(a, b) is a
    assert a == {"k": {"x": 1}} and a["k"] is not inner


def test_update_rebuilds_missing_mappings_with_their_own_type_at_every_depth():
    inner = OrderedDict(y=UserDict(z=1))
    a = {}
    recursive_update(a, {"k": inner})
    assert type(a["k"]) is OrderedDict and a["k"] is not inner
    assert type(a["k"]["y"]) is UserDict and a["k"]["y"] is not inner["y"]
    assert a == {"k": {"y": {"z": 1}}}


def test_update_merges_into_the_mapping_a_holds():
    held = {"x": 1, "y": 2}
    a = {"k": held, "other": 0}
    recursive_update(a, {"k": {"x": 3}})
    assert a["k"] is held and held == {"x": 3, "y": 2}
    assert list(a) == ["k", "other"]


@pytest.mark.parametrize("held", [5, "text", [1], None])
def test_update_puts_b_own_mapping_over_a_value_that_is_no_mapping(held):
    inner = {"x": 1}
    a = {"k": held}
    recursive_update(a, {"k": inner})
    assert a["k"] is inner


def test_update_shares_values_that_are_no_mappings():
    lst, obj = [1, 2], object()
    a = {"l": [0]}
    recursive_update(a, {"l": lst, "o": obj})
    assert a["l"] is lst and a["o"] is obj


@pytest.mark.parametrize(
    "a, b",
    [(None, {"x": 1}), ({"x": 1}, None), (5, {}), ([("x", 1)], {"y": 2}), ({"x": 1}, [("y", 2)])],
)
def test_update_returns_b_when_either_is_no_mapping(a, b):
    before = repr(a)
    assert recursive_update(a, b) is b
    assert repr(a) == before


def test_update_new_keys_come_in_order_after_their_contents():
    a = {"old": 1}
    recursive_update(a, {"n1": 1, "nested": {"p": 1}, "n2": 2, "old": 3})
    assert list(a.items()) == [("old", 3), ("n1", 1), ("nested", {"p": 1}), ("n2", 2)]


def test_update_builds_an_empty_instance_even_when_a_holds_the_key():
    class NeedsArgument(dict):
        def __init__(self, required):
            super().__init__(required)

    a = {"k": {"x": 1}}
    with pytest.raises(TypeError):
        recursive_update(a, {"first": 1, "k": NeedsArgument({"x": 2})})
    assert a == {"k": {"x": 1}, "first": 1}  # what was done stays


def test_update_uses_the_operations_of_the_mappings():
    calls = []

    class Target(dict):
        def get(self, key, default=None):
            calls.append(("get", key))
            return super().get(key, default)

        def setdefault(self, key, default=None):
            calls.append(("setdefault", key))
            return super().setdefault(key, default)

        def __setitem__(self, key, value):
            calls.append(("set", key))
            super().__setitem__(key, value)

    class Source(dict):
        def items(self):
            calls.append(("items",))
            return list(super().items())[::-1]

    a = Target(l=[1])
    recursive_update(a, Source([("%EXTEND_LIST{l}", [2]), ("m", {"x": 1}), ("v", 3)]), list_extend=True)
    assert calls == [
        ("items",), ("set", "v"), ("get", "m"), ("set", "m"), ("setdefault", "l"),
    ]
    assert a == {"l": [1, 2], "v": 3, "m": {"x": 1}}


def test_update_into_a_read_only_mapping_fails_as_the_mapping_does():
    with pytest.raises(TypeError):
        recursive_update(types.MappingProxyType({}), {"x": 1})


def test_update_unpacks_items_as_python_does():
    class Odd(dict):
        def items(self):
            return [("a", 1, 2)]

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        recursive_update({}, Odd())


# ---- List extension -----------------------------------------------------------------------------


def test_marker_extends_the_list_in_place():
    held, extra = [1], [2, 3]
    a = {"l": held}
    recursive_update(a, {"%EXTEND_LIST{l}": extra}, list_extend=True)
    assert a == {"l": [1, 2, 3]} and a["l"] is held


def test_marker_without_a_list_in_a_gives_a_new_list():
    extra = [2, 3]
    a = {}
    recursive_update(a, {"%EXTEND_LIST{l}": extra}, list_extend=True)
    assert a == {"l": [2, 3]} and a["l"] is not extra


@pytest.mark.parametrize("held", [(1,), "ab", 5, None, {"x": 1}])
def test_marker_replaces_what_is_no_extendable_sequence(held):
    extra = [2]
    a = {"l": held}
    recursive_update(a, {"%EXTEND_LIST{l}": extra}, list_extend=True)
    assert a == {"l": [2]} and a["l"] is extra


def test_marker_extends_any_mutable_sequence():
    held = UserList([1])
    a = {"l": held}
    recursive_update(a, {"%EXTEND_LIST{l}": UserList([2])}, list_extend=True)
    assert a["l"] is held and held == [1, 2]


def test_marker_acts_at_any_depth():
    held = [1]
    a = {"x": {"y": {"l": held}}}
    recursive_update(a, {"x": {"y": {"%EXTEND_LIST{l}": [2]}, "%EXTEND_LIST{m}": [3]}}, list_extend=True)
    assert a == {"x": {"y": {"l": [1, 2]}, "m": [3]}} and a["x"]["y"]["l"] is held


@pytest.mark.parametrize(
    "key, name",
    [
        ("%EXTEND_LIST{l}", "l"),
        ("%EXTEND_LIST{  l  }", "l"),
        ("%EXTEND_LIST{a b}", "a b"),
        ("%EXTEND_LIST{ a b }", "a b"),
        ("%EXTEND_LIST{   }", " "),
        ("%EXTEND_LIST{l}\n", "l"),
        ("%EXTEND_LIST{}", None),
        ("%extend_list{l}", None),
        (" %EXTEND_LIST{l}", None),
        ("%EXTEND_LIST{l} ", None),
        ("%EXTEND_LIST{l}\n\n", None),
    ],
)
def test_marker_names(key, name):
    a = {}
    recursive_update(a, {key: [1]}, list_extend=True)
    assert a == ({key: [1]} if name is None else {name: [1]})


@pytest.mark.parametrize(
    "b, list_extend, expected",
    [
        ({"%EXTEND_LIST{l}": [1]}, False, {"l": [0], "%EXTEND_LIST{l}": [1]}),
        ({"%EXTEND_LIST{l}": {"x": 1}}, True, {"l": [0], "%EXTEND_LIST{l}": {"x": 1}}),
        ({"%EXTEND_LIST{l}": 5}, True, {"l": [0], "%EXTEND_LIST{l}": 5}),
        ({"%EXTEND_LIST{l}": (1,)}, True, {"l": [0], "%EXTEND_LIST{l}": (1,)}),
        ({("%EXTEND_LIST{l}",): [1]}, True, {"l": [0], ("%EXTEND_LIST{l}",): [1]}),
        ({"%EXTEND_LIST{l}": [1]}, 1, {"l": [0, 1]}),
        ({"%EXTEND_LIST{l}": [1]}, "", {"l": [0], "%EXTEND_LIST{l}": [1]}),
    ],
)
def test_when_a_marker_is_an_ordinary_key(b, list_extend, expected):
    a = {"l": [0]}
    recursive_update(a, b, list_extend=list_extend)
    assert a == expected


# ---- recursive_setdefault -----------------------------------------------------------------------


def test_setdefault_keeps_what_a_holds_and_adds_what_it_lacks():
    held = {"x": 1}
    a = {"k": held, "v": 1, "n": 5}
    assert recursive_setdefault(a, {"k": {"x": 2, "y": 3}, "v": 2, "new": [1], "n": {"z": 1}}) is a
    assert a == {"k": {"x": 1, "y": 3}, "v": 1, "n": 5, "new": [1]}
    assert a["k"] is held


def test_setdefault_brings_nested_mappings_as_plain_dicts():
    inner = OrderedDict(y=OrderedDict(z=1))
    a = {}
    recursive_setdefault(a, {"k": inner})
    assert type(a["k"]) is dict and type(a["k"]["y"]) is dict
    assert a == {"k": {"y": {"z": 1}}} and a["k"] is not inner


def test_setdefault_shares_values_that_are_no_mappings():
    lst = [1]
    a = {}
    recursive_setdefault(a, {"l": lst})
    assert a["l"] is lst


@pytest.mark.parametrize("a", [None, 5, "text", {"x": 1}])
def test_setdefault_with_an_empty_b_returns_a(a):
    assert recursive_setdefault(a, {}) is a


def test_setdefault_fails_as_the_arguments_fail():
    with pytest.raises(AttributeError):
        recursive_setdefault({}, [("x", 1)])
    with pytest.raises(AttributeError):
        recursive_setdefault(None, {"x": 1})


# ---- recursive_cast -----------------------------------------------------------------------------


def test_cast_builds_new_containers_of_the_type():
    lst = [1]
    d = {"a": {"b": {"c": lst}}, "v": 1}
    result = recursive_cast(d, OrderedDict)
    assert type(result) is OrderedDict and type(result["a"]) is OrderedDict
    assert type(result["a"]["b"]) is OrderedDict
    assert result == d and result["a"]["b"]["c"] is lst
    assert d == {"a": {"b": {"c": [1]}}, "v": 1} and type(d["a"]) is dict


def test_cast_returns_what_the_type_returns():
    result = recursive_cast({"a": {"b": 1}}, lambda m: UserDict(m))
    assert isinstance(result, UserDict) and isinstance(result["a"], UserDict)


# ---- set_dict_by_key_path -----------------------------------------------------------------------


@pytest.mark.parametrize("keys", [[], None, (), ""])
def test_key_path_empty_sets_nothing(keys):
    d = {"x": 1}
    assert set_dict_by_key_path(d, keys, 5) is None
    assert d == {"x": 1}


def test_key_path_creates_the_levels_and_returns_val():
    val = object()
    d = {}
    assert set_dict_by_key_path(d, ["a", "b", "c"], val) is val
    assert d == {"a": {"b": {"c": val}}}


@pytest.mark.parametrize("keys", [("a", "b"), ["a", "b"]])
def test_key_path_descends_into_what_exists(keys):
    inner = UserDict(b=1)
    d = {"a": inner}
    set_dict_by_key_path(d, keys, 2)
    assert d["a"] is inner and inner == {"b": 2}


@pytest.mark.parametrize(
    "start, expected",
    [({}, [7]), ({"l": None}, [7]), ({"l": [1]}, [1, 7]), ({"l": UserList([1])}, None)],
)
def test_key_path_append_list(start, expected):
    held = start.get("l")
    d = {"x": start}
    if expected is None:
        with pytest.raises(ValueError):
            set_dict_by_key_path(d, ["x", "l"], 7, append_list=True)
        return
    assert set_dict_by_key_path(d, ["x", "l"], 7, append_list=True) == 7
    assert d["x"]["l"] == expected
    if isinstance(held, list):
        assert d["x"]["l"] is held


def test_key_path_append_to_no_list_names_the_whole_path():
    d = {"a": {"b": (1,)}}
    with pytest.raises(ValueError) as info:
        set_dict_by_key_path(d, ["a", "b"], 2, append_list=True)
    assert str(info.value) == "expected list for element given by key ['a', 'b']. Got <class 'tuple'>"
    assert d == {"a": {"b": (1,)}}


def test_key_path_without_append_replaces():
    d = {"a": [1]}
    set_dict_by_key_path(d, ["a"], 2)
    assert d == {"a": 2}


def test_key_path_that_cannot_be_sliced():
    with pytest.raises(TypeError):
        set_dict_by_key_path({}, 5, 1)


# ---- create_extended_dict -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "dest, source, rename, expected",
    [
        ({}, {"a": 1}, True, {"a": 1}),
        ({"a": 1}, {"a": 1.0}, True, {"a": 1.0}),
        ({"a": 1}, {"a": 2}, True, {"a": 1, "a_1": 2}),
        ({"a": 1, "a_1": 2}, {"a": 2}, True, {"a": 1, "a_1": 2}),
        ({"a": 1, "a_1": 3}, {"a": 2}, True, {"a": 1, "a_1": 3, "a_2": 2}),
        ({"a": 1}, {"a": 2}, False, {"a": 1}),
        ({"a": 1}, {"a": 2}, 0, {"a": 1}),
        ({5: 1}, {5: 2}, True, {5: 1, "5_1": 2}),
        ({"a": 1}, {"a": 2, "a_1": 3}, True, {"a": 1, "a_1": 2, "a_1_1": 3}),
        ({"a": 1}, {"a": 2, "b": 1}, True, {"a": 1, "a_1": 2, "b": 1}),
    ],
)
def test_extended_dict(dest, source, rename, expected):
    before = dict(dest)
    result = create_extended_dict(source, dest, rename)
    assert result == expected and list(result) == list(expected)
    assert type(result) is dict and result is not dest
    assert dest == before


def test_extended_dict_keeps_the_objects_of_the_inputs():
    one = 1.0
    result = create_extended_dict({"a": one}, {"a": 1})
    assert result["a"] is one


def test_extended_dict_alone_copies_the_source():
    source = OrderedDict(a=1)
    result = create_extended_dict(source)
    assert result == {"a": 1} and type(result) is dict
    assert create_extended_dict({}) == {}  # the shared default stays empty


def test_extended_dict_compares_with_the_held_value_on_the_left():
    seen = []

    class Value:
        def __init__(self, name):
            self.name = name

        def __ne__(self, other):
            seen.append(("ne", self.name, other.name))
            return True

        def __eq__(self, other):
            seen.append(("eq", self.name, other.name))
            return False

        __hash__ = object.__hash__

    create_extended_dict({"a": Value("source")}, {"a": Value("held"), "a_1": Value("named")})
    assert seen == [("ne", "held", "source"), ("eq", "named", "source")]


def test_extended_dict_uses_the_operator_not_identity():
    nan = math.nan
    result = create_extended_dict({"a": nan}, {"a": nan})
    assert list(result) == ["a", "a_1"]


def test_extended_dict_logs_the_name_even_when_it_is_not_stored(debug_log):
    assert create_extended_dict({"a": 2}, {"a": 1}, rename_keys=False) == {"a": 1}
    assert debug_log() == [("DEBUG", "Renaming repeated key from a to a_1")]


def test_extended_dict_calls_the_name_generator_of_the_module(monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return None

    monkeypatch.setattr(dicts, "generate_unique_key_name", fake)
    assert create_extended_dict({"a": 2}, {"a": 1}) == {"a": 1}
    assert calls == [(("a", 2, {"a": 1}), {})]


def test_extended_dict_failures_leave_the_inputs():
    with pytest.raises(TypeError):
        create_extended_dict({"a": 1}, 5)
    with pytest.raises(AttributeError):
        create_extended_dict([("a", 1)])


# ---- generate_unique_key_name -------------------------------------------------------------------


@pytest.mark.parametrize(
    "dictionary, allow_match, expected",
    [
        ({}, False, "k_1"),
        ({"k_1": 1}, False, None),
        ({"k_1": 1}, True, "k_2"),
        ({"k_1": 2}, False, "k_2"),
        ({"k_1": 1, "k_2": 2}, True, "k_3"),
        ({"k": 3}, False, "k_1"),
    ],
)
def test_unique_key_name(dictionary, allow_match, expected):
    assert generate_unique_key_name("k", 1, dictionary, allow_match) == expected


def test_unique_key_name_logs_once(debug_log):
    assert generate_unique_key_name(("t", 1), None, {}) == "('t', 1)_1"
    assert debug_log() == [("DEBUG", "Renaming repeated key from ('t', 1) to ('t', 1)_1")]


def test_unique_key_name_searches_up_to_sys_maxsize(monkeypatch):
    monkeypatch.setattr(dicts, "sys", types.SimpleNamespace(maxsize=3))
    assert generate_unique_key_name("k", 0, {"k_1": 1, "k_2": 2}) is None
    assert generate_unique_key_name("k", 0, {"k_1": 1}) == "k_2"


def test_unique_key_name_uses_the_in_test_of_the_dictionary():
    class Names(dict):
        def __contains__(self, key):
            return key != "k_3"

        def __getitem__(self, key):
            return "other"

    assert generate_unique_key_name("k", 1, Names()) == "k_3"


# ---- enforce_max_key_value_length ---------------------------------------------------------------


def too_long(type_, item, limit, length):
    return (
        f"\nThe following {type_} has a length that is too long.\n{type_.title()}:\n {item}\n"
        f"Maximum length for {type_}s is {limit} characters long (yours is {length})"
    )


def test_length_message_has_five_lines():
    with pytest.raises(Exception) as info:
        enforce_max_key_value_length({"abcdefghij": 1}, max_key_length=8)
    assert type(info.value) is Exception
    assert str(info.value).split("\n") == [
        "",
        "The following key has a length that is too long.",
        "Key:",
        " abcdefghij",
        "Maximum length for keys is 8 characters long (yours is 10)",
    ]


@pytest.mark.parametrize(
    "data, limits, message",
    [
        ({"abcdefgh": 1}, (8, 512), None),
        ({"abcdefghi": 1}, (8, 512), too_long("key", "abcdefghi", 8, 9)),
        ({"k": 12345}, (40, 4), too_long("value", 12345, 4, 5)),
        ({"k": 1234}, (40, 4), None),
        ({123456789: 1}, (8, 512), too_long("key", 123456789, 8, 9)),
        ({("a", "b"): 1}, (10, 512), None),
        ({("a", "b"): 1}, (9, 512), too_long("key", ("a", "b"), 9, 10)),
        ({"k": ["abcd", "efgh", "ijkl"]}, (40, 4), None),
        ({"k": ["abcd", "efghi"]}, (40, 4), too_long("value", "efghi", 4, 5)),
        ({"k": [{"x": 1}]}, (40, 8), None),
        ({"k": [{"x": 1}]}, (40, 7), too_long("value", {"x": 1}, 7, 8)),
        ({"k": ("ab", "cd")}, (40, 11), too_long("value", ("ab", "cd"), 11, 12)),
        ({"a": {"b": "x" * 600}}, (40, 512), too_long("value", "x" * 600, 512, 600)),
        ({"a": {"b": "x" * 600}}, (40, 600), None),
        ({"long_key": "long_value"}, (3, 3), too_long("key", "long_key", 3, 8)),
        ({"k": "long_value", "long_key": 1}, (3, 3), too_long("value", "long_value", 3, 10)),
        ([{"a": 1}, {"bbbb": 1}], (3, 3), too_long("key", "bbbb", 3, 4)),
        ({}, (0, 0), None),
        ([], (0, 0), None),
    ],
)
def test_length_limits(data, limits, message):
    if message is None:
        assert enforce_max_key_value_length(data, *limits) is None
        return
    with pytest.raises(Exception) as info:
        enforce_max_key_value_length(data, *limits)
    assert type(info.value) is Exception and str(info.value) == message


def test_default_limits_are_the_configured_ones():
    enforce_max_key_value_length({"k" * 40: "v" * 512})
    with pytest.raises(Exception, match=r"Maximum length for keys is 40 characters long \(yours is 41\)$"):
        enforce_max_key_value_length({"k" * 41: 1})
    with pytest.raises(Exception, match=r"Maximum length for values is 512 characters long \(yours is 513\)$"):
        enforce_max_key_value_length({"k": "v" * 513})


def test_length_defaults_do_not_follow_the_module_constants(monkeypatch):
    monkeypatch.setattr(dicts, "MAX_KEY_LENGTH", 1)
    assert enforce_max_key_value_length({"abc": 1}) is None
    assert enforce_max_key_value_length.__defaults__ == (40, 512)


def test_length_nested_calls_go_through_the_module_name(monkeypatch):
    calls = []
    original = enforce_max_key_value_length

    def spy(value, **kwargs):
        calls.append((value, kwargs))
        return original(value, **kwargs)

    monkeypatch.setattr(dicts, "enforce_max_key_value_length", spy)
    original({"a": {"b": 1}}, 5, 6)
    assert calls == [({"b": 1}, {"max_key_length": 5, "max_value_length": 6})]


@pytest.mark.parametrize("data, type_text", [((({"a": 1},)), "<class 'tuple'>"), ("text", "<class 'str'>"),
                                             (5, "<class 'int'>"), (None, "<class 'NoneType'>")])
def test_length_skips_what_is_no_container(debug_log, data, type_text):
    assert enforce_max_key_value_length(data, 0, 0) is None
    assert debug_log() == [("DEBUG", f"Not a dictionary or list, got {type_text}, skipping length enforcement check")]


def test_length_empty_containers_log_nothing(debug_log):
    enforce_max_key_value_length({})
    enforce_max_key_value_length([])
    assert debug_log() == []


def test_length_walks_list_elements_as_mappings():
    seen = []

    class Spy(dict):
        def items(self):
            seen.append(dict(self))
            return super().items()

    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        enforce_max_key_value_length([Spy(a=1), None, Spy(b=2)])
    assert seen == [{"a": 1}]


def test_length_limit_that_is_no_number():
    with pytest.raises(TypeError):
        enforce_max_key_value_length({"a": 1}, "40")
    enforce_max_key_value_length({}, "40")


def test_length_passes_str_errors_through():
    class Unprintable:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        enforce_max_key_value_length({"a": Unprintable()})


# ---- Recursion: deep and self-containing input --------------------------------------------------

RECURSIVE_CALLS = {
    "recursive_update": lambda data: recursive_update({}, data),
    "recursive_update (list_extend)": lambda data: recursive_update({}, data, list_extend=True),
    "recursive_setdefault": lambda data: recursive_setdefault({}, data),
    "recursive_cast": lambda data: recursive_cast(data, dict),
    "enforce_max_key_value_length": lambda data: enforce_max_key_value_length(data),
}


@pytest.mark.parametrize("call", RECURSIVE_CALLS.values(), ids=RECURSIVE_CALLS.keys())
@pytest.mark.parametrize("data", [nested(100_000), self_containing()], ids=["100000 levels", "self-containing"])
def test_recursion_ends_with_recursion_error(call, data):
    with pytest.raises(RecursionError):
        call(data)


def test_update_keeps_what_it_merged_before_the_recursion_error():
    a = {}
    with pytest.raises(RecursionError):
        recursive_update(a, {"first": 1, "deep": nested(100_000)})
    assert a == {"first": 1}


# The walks measure the C stack: with the limit raised far beyond what any stack holds, deep data
# ends in RecursionError on the main thread's 8 MiB and on threads of 512 KiB and 1 MiB alike.
# A mapping whose methods are Python code runs the interpreter's own frames at every level too.
@pytest.mark.parametrize("mapping", ["dict", "Python methods"])
@pytest.mark.parametrize("stack_size", [None, 512 * 1024, 1024 * 1024], ids=["main", "512 KiB", "1 MiB"])
def test_recursion_under_a_huge_recursion_limit_ends_before_the_stack_does(stack_size, mapping):
    proc = run_python(f"""
        import sys, threading
        from zelvo.utils.dicts import *

        class Mapping(dict):
            def items(self):
                return dict.items(self)

            def get(self, key, default=None):
                return dict.get(self, key, default)

        def nested(depth):
            make = dict if {mapping!r} == "dict" else Mapping
            root = current = make()
            for _ in range(depth):
                current["k"] = current = make()
            return root

        deep = nested(300_000)
        calls = [
            lambda: recursive_update({{}}, deep),
            lambda: recursive_setdefault({{}}, deep),
            lambda: recursive_cast(deep, dict),
            lambda: enforce_max_key_value_length(deep),
        ]
        sys.setrecursionlimit(10**8)

        def run():
            for call in calls:
                try:
                    call()
                except RecursionError:
                    pass
                else:
                    raise AssertionError("no RecursionError")
            print("ok")

        if {stack_size!r} is None:
            run()
        else:
            threading.stack_size({stack_size!r})
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
    """)
    assert proc.stdout.strip() == "ok"


def test_replaced_helper_is_bounded_too():
    proc = run_python("""
        import sys
        from zelvo.utils import dicts
        original = dicts.recursive_update

        def wrapper(a, b, *, list_extend=False):
            return original(a, b, list_extend=list_extend)

        dicts.recursive_update = wrapper
        root = current = {}
        for _ in range(300_000):
            current["k"] = current = {}
        sys.setrecursionlimit(10**8)
        try:
            wrapper({}, root)
        except RecursionError:
            print("ok")
    """)
    assert proc.stdout.strip() == "ok"


# ---- Module-level names are read at each call ---------------------------------------------------


def test_recursive_helpers_call_the_name_bound_now(monkeypatch):
    calls = []

    def spy(name, original):
        def replacement(*args, **kwargs):
            calls.append((name, repr(args), kwargs))
            return original(*args, **kwargs)

        return replacement

    for name in ("recursive_update", "recursive_setdefault", "recursive_cast"):
        monkeypatch.setattr(dicts, name, spy(name, getattr(dicts, name)))
    recursive_update({}, {"k": {"x": 1}}, list_extend=True)
    recursive_setdefault({}, {"k": {"x": 1}})
    recursive_cast({"k": {"x": 1}}, dict)
    assert calls == [
        ("recursive_update", "({}, {'x': 1})", {"list_extend": True}),
        ("recursive_setdefault", "({}, {'x': 1})", {}),
        ("recursive_cast", "({'x': 1}, <class 'dict'>)", {}),
    ]


def test_rebound_classes_reach_later_calls(monkeypatch):
    b = {"x": 1}
    monkeypatch.setattr(dicts, "Mapping", OrderedDict)
    assert recursive_update({}, b) is b  # a plain dict is no "Mapping" now
    assert recursive_update(OrderedDict(), OrderedDict(b)) == b
    monkeypatch.setattr(dicts, "MutableSequence", UserList)
    a = OrderedDict(l=UserList([1]))
    recursive_update(a, OrderedDict([("%EXTEND_LIST{l}", [2]), ("%EXTEND_LIST{m}", UserList([3]))]),
                     list_extend=True)
    assert a == {"l": UserList([1]), "%EXTEND_LIST{l}": [2], "m": UserList([3])}


def test_registration_with_the_abstract_classes_reaches_later_calls():
    proc = run_python("""
        from collections.abc import MutableSequence
        from zelvo.utils.dicts import enforce_max_key_value_length, recursive_update

        def merge():
            a = {"l": [1]}
            recursive_update(a, {"%EXTEND_LIST{l}": (2, 3), "m": 5}, list_extend=True)
            return a

        assert merge() == {"l": [1], "%EXTEND_LIST{l}": (2, 3), "m": 5}
        MutableSequence.register(tuple)
        assert merge() == {"l": [1, 2, 3], "m": 5}
        enforce_max_key_value_length({"k": ("ab", "cd")}, 40, 2)  # each element measured alone now
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_rebound_pattern_reaches_later_calls(monkeypatch):
    monkeypatch.setattr(dicts, "LIST_EXTEND_PATTERN", re.compile(r"^\+(.+)$"))
    a = {"l": [1]}
    recursive_update(a, {"+l": [2], "%EXTEND_LIST{l}": [3]}, list_extend=True)
    assert a == {"l": [1, 2], "%EXTEND_LIST{l}": [3]}


def test_rebound_pattern_with_flags_reaches_keys_of_another_case(monkeypatch):
    monkeypatch.setattr(dicts, "LIST_EXTEND_PATTERN", re.compile("^%EXTEND_LIST{ *(.+?) *}$", re.IGNORECASE))
    a = {"l": [1]}
    recursive_update(a, {"%extend_list{l}": [2]}, list_extend=True)
    assert a == {"l": [1, 2]}


class ChangesSize(dict):
    """A mapping whose construction (for a nested merge) adds a key to the dict being merged."""

    victim = None

    def __init__(self, *args):
        super().__init__(*args)
        if ChangesSize.victim is not None:
            ChangesSize.victim["added"] = 1


class SwapsKey(dict):
    """The same, but one key is taken out as another comes in: the size stays."""

    victim = None

    def __init__(self, *args):
        super().__init__(*args)
        if SwapsKey.victim is not None:
            SwapsKey.victim.pop("z", None)
            SwapsKey.victim["w"] = 1


def test_merge_of_a_dict_changing_its_size_fails_as_its_iteration_does(monkeypatch):
    b = {"x": ChangesSize(), "z": 3}
    monkeypatch.setattr(ChangesSize, "victim", b)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        recursive_update({}, b)
    same = {"%EXTEND_LIST{x}": [1], "y": 2}  # the marker adds "x" to the dict being read
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        recursive_update(same, same, list_extend=True)
    assert same == {"%EXTEND_LIST{x}": [1], "y": 2, "x": [1]}


def test_merge_of_a_dict_changing_its_keys_goes_on_as_its_iteration_does(monkeypatch):
    b = {"x": SwapsKey(), "z": 3}
    monkeypatch.setattr(SwapsKey, "victim", b)
    # A loop over b.items() goes on to the key that came in, and never sees the one taken out.
    assert recursive_update({}, b) == {"x": {}, "w": 1}


# ---- load_dict_from_json_string -----------------------------------------------------------------


def b64(text):
    return base64.urlsafe_b64encode(text.encode()).decode()


@pytest.mark.parametrize(
    "loadable, expected",
    [
        ('{"a": 1, "b": [1, 2], "c": null}', {"a": 1, "b": [1, 2], "c": None}),
        ("%7B%22a%22%3A%201%7D", {"a": 1}),
        ('{"a": "x%20y"}', {"a": "x y"}),
        (b64('{"a": 1, "b": "text"}'), {"a": 1, "b": "text"}),
        (b'{"a": 1}', {"a": 1}),
        ('{"b": 1, "a": 2}', {"b": 1, "a": 2}),
    ],
)
def test_json_loader(loadable, expected):
    result = load_dict_from_json_string(loadable)
    assert result == expected and list(result) == list(expected)


@pytest.mark.parametrize(
    "loadable, type_text, data",
    [("[1, 2]", "<class 'list'>", "[1, 2]"), ("1.5", "<class 'float'>", "1.5"), ('"a b"', "<class 'str'>", "a b")],
)
def test_json_loader_refuses_what_is_no_object(loadable, type_text, data):
    with pytest.raises(ValueError) as info:
        load_dict_from_json_string(loadable)
    assert type(info.value) is ValueError
    assert str(info.value) == (
        "The meta JSON data did not load into a dictionary. \nExpected <class 'dict'>, received "
        + type_text + ".\n\nLoaded JSON Data:\n" + data
    )


def test_json_loader_null_reads_as_base64():
    with pytest.raises(ValueError) as info:
        load_dict_from_json_string("null")
    assert "did not load" not in str(info.value)


@pytest.mark.parametrize("loadable, error", [("{'a': 1}", ValueError), (None, TypeError), (5, TypeError)])
def test_json_loader_errors(loadable, error):
    with pytest.raises(error):
        load_dict_from_json_string(loadable)


# ---- load_dict_from_kv_string -------------------------------------------------------------------


@pytest.mark.parametrize(
    "loadable, expected",
    [
        ('a=1 b="x y" c=', {"a": "1", "b": "x y", "c": ""}),
        ("a=1=2", {"a": "1=2"}),
        ("a=1 a=2", {"a": "2"}),
        ("b=0 a=1 b=2", {"b": "2", "a": "1"}),
        ("=x b=2", {"": "x", "b": "2"}),
        ("a=#1 'b c'=d", {"a": "#1", "b c": "d"}),
        ("a=x%2By", {"a": "x+y"}),
        (b64("a=1 b='x y'"), {"a": "1", "b": "x y"}),
        ("", {}),
        ("   ", {}),
        # Pairs made of Base64 characters alone, whose decoding is no text: parsed as written.
        ("key=", {"key": ""}),
        ("key%3D", {"key": ""}),
        ("ab=", {"ab": ""}),
    ],
)
def test_kv_loader(loadable, expected):
    result = load_dict_from_kv_string(loadable)
    assert result == expected and list(result) == list(expected)
    assert all(type(k) is str and type(v) is str for k, v in result.items())


@pytest.mark.parametrize("loadable", ["debug x=1", "a=%20x", "a='unbalanced", "true"])
def test_kv_loader_value_errors(loadable):
    with pytest.raises(ValueError):
        load_dict_from_kv_string(loadable)


@pytest.mark.parametrize("loadable", [None, 5, b"a=1", ["a=1"]])
def test_kv_loader_refuses_what_is_no_text_without_reading_stdin(monkeypatch, loadable):
    class NoInput:
        def read(self, *args):
            raise AssertionError("standard input was read")

        readline = read

    monkeypatch.setattr(sys, "stdin", NoInput())
    with pytest.raises(TypeError) as info:
        load_dict_from_kv_string(loadable)
    assert str(info.value) == (
        f"load_dict_from_kv_string() argument 'loadable' must be str, not {type(loadable).__name__}"
    )


def test_kv_loader_guards_the_splitter_against_a_replaced_decoder(monkeypatch):
    monkeypatch.setattr(dicts, "decode_cli_string", lambda value: None)
    with pytest.raises(TypeError):
        load_dict_from_kv_string("a=1")


# ---- load_dict_from_list ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "loadable, unique_keys, expected",
    [
        ("[]", True, {}),
        ("[]", False, {}),
        ("""['{"a": 1}', '{"a": 2}']""", True, {"a": 1, "a_1": 2}),
        ("""['{"a": 1}', '{"a": 2}']""", False, {"a": 1}),
        ("""['{"a": 1}', '{"a": 1}']""", True, {"a": 1}),
        ("""('{"a": 1}', '{"b": 2}')""", True, {"a": 1, "b": 2}),
        ("""['{"a": 1}', '{"a": 2}', '{"a": 3}']""", True, {"a": 1, "a_1": 2, "a_2": 3}),
        ('""', True, {}),
        (repr(["%7B%22a%22%3A%201%7D", b64('{"b": 2}')]), True, {"a": 1, "b": 2}),
    ],
)
def test_list_loader(loadable, unique_keys, expected):
    result = load_dict_from_list(loadable, unique_keys)
    assert result == expected and list(result) == list(expected)


@pytest.mark.parametrize(
    "loadable, error",
    [
        ("not a literal", (ValueError, SyntaxError)),
        (["{}"], ValueError),
        ("5", TypeError),
        ("None", TypeError),
        ("[{'a': 1}]", TypeError),
        ("['[1]']", ValueError),
        ('"abc"', ValueError),
    ],
)
def test_list_loader_errors(loadable, error):
    with pytest.raises(error):
        load_dict_from_list(loadable)


def test_list_loader_passes_unique_keys_unchanged(monkeypatch):
    seen = []
    original = create_extended_dict

    def spy(source, dest, **kwargs):
        seen.append(kwargs)
        return original(source, dest, **kwargs)

    monkeypatch.setattr(dicts, "create_extended_dict", spy)
    load_dict_from_list("""['{"a": 1}']""", "yes")
    assert seen == [{"rename_keys": "yes"}]


# ---- Configuration: read once, when the module is imported --------------------------------------


def test_limits_come_from_configuration_at_import():
    proc = run_python("""
        import inspect
        from zelvo.configuration import configuration
        calls = []
        real_get = type(configuration).get

        def get(self, *args, **kwargs):
            calls.append((args, kwargs))
            return real_get(self, *args, **kwargs)

        type(configuration).get = get
        configuration.set("limits.dicts.max_key_length", 3)
        configuration.set("limits.dicts.max_value_length", 5)
        from zelvo.utils import dicts
        assert calls == [(("limits.dicts.max_key_length", 40), {}), (("limits.dicts.max_value_length", 512), {})], calls
        assert (dicts.MAX_KEY_LENGTH, dicts.MAX_VALUE_LENGTH) == (3, 5)
        assert str(inspect.signature(dicts.enforce_max_key_value_length)) == (
            "(dict_to_check, max_key_length=3, max_value_length=5)")
        try:
            dicts.enforce_max_key_value_length({"abcd": 1})
        except Exception as exc:
            assert str(exc).endswith("Maximum length for keys is 3 characters long (yours is 4)"), exc

        # A changed configuration is not read again, not even by a repeated exec of the module.
        configuration.set("limits.dicts.max_key_length", 100)
        dicts.__spec__.loader.exec_module(dicts)
        import importlib
        importlib.reload(dicts)
        assert dicts.MAX_KEY_LENGTH == 3
        try:
            dicts.enforce_max_key_value_length({"abcd": 1})
        except Exception:
            pass
        else:
            raise AssertionError("the new limit was read")
        assert len(calls) == 2, calls
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_limits_are_bound_as_returned():
    proc = run_python("""
        import inspect
        from zelvo.configuration import configuration
        configuration.set("limits.dicts.max_key_length", "40")
        configuration.set("limits.dicts.max_value_length", 2.5)
        from zelvo.utils import dicts
        assert dicts.MAX_KEY_LENGTH == "40" and dicts.MAX_VALUE_LENGTH == 2.5
        assert str(inspect.signature(dicts.enforce_max_key_value_length)) == (
            "(dict_to_check, max_key_length='40', max_value_length=2.5)")
        try:
            dicts.enforce_max_key_value_length({"a": 1})
        except TypeError:
            print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_configured_limits_are_the_defaults_whatever_their_type():
    proc = run_python("""
        import inspect
        from zelvo.configuration import configuration
        configuration.set("limits.dicts.max_value_length", float("inf"))
        from zelvo.utils import dicts
        assert str(inspect.signature(dicts.enforce_max_key_value_length)) == (
            "(dict_to_check, max_key_length=40, max_value_length=inf)")
        assert dicts.enforce_max_key_value_length.__defaults__ == (40, float("inf"))
        dicts.enforce_max_key_value_length({"a": "x" * 10000})  # the captured limit is the real one
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_failing_configuration_fails_the_import_and_keeps_nothing():
    proc = run_python("""
        import sys
        from zelvo.configuration import configuration
        real_get = type(configuration).get

        def broken(self, key, default=None):
            if key == "limits.dicts.max_value_length":
                raise LookupError("configuration unavailable")
            return real_get(self, key, default)

        type(configuration).get = broken
        try:
            import zelvo.utils.dicts
        except LookupError as exc:
            assert str(exc) == "configuration unavailable"
        else:
            raise AssertionError("import succeeded")
        assert "zelvo.utils.dicts" not in sys.modules

        type(configuration).get = real_get
        configuration.set("limits.dicts.max_key_length", 7)
        from zelvo.utils import dicts
        assert dicts.MAX_KEY_LENGTH == 7 and dicts.MAX_VALUE_LENGTH == 512
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_missing_name_fails_the_import_as_a_from_import_does():
    proc = run_python("""
        import sys
        import zelvo.configuration
        del zelvo.configuration.configuration
        try:
            import zelvo.utils.dicts
        except ImportError as exc:
            assert str(exc).startswith("cannot import name 'configuration' from 'zelvo.configuration' ("), exc
            assert exc.name == "zelvo.configuration"
        else:
            raise AssertionError("import succeeded")
        assert "zelvo.utils.dicts" not in sys.modules
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"
