"""zelvo.datastructures.ListDict: the leaves of a nested mapping as (key path, value) entries."""
import copy
from collections import OrderedDict
from types import MappingProxyType

import pytest

from zelvo.datastructures import ListDict


@pytest.mark.parametrize(
    ("mapping", "entries"),
    [
        ({}, []),
        ({"a": 1}, [(("a",), 1)]),
        ({"a": 1, "b": {"c": 2, "d": {"e": 3}}, "f": 4}, [(("a",), 1), (("b", "c"), 2), (("b", "d", "e"), 3), (("f",), 4)]),
        # An empty mapping is a leaf; lists and None are leaves, never descended.
        ({"a": {}, "b": [1, {"x": 1}], "c": None}, [(("a",), {}), (("b",), [1, {"x": 1}]), (("c",), None)]),
        # Keys of any hashable kind, in the mapping's own order.
        ({2: {None: "n"}, (1, 2): "t", "z": {0: 0}}, [((2, None), "n"), (((1, 2),), "t"), (("z", 0), 0)]),
        (OrderedDict([("b", OrderedDict([("y", 1), ("x", 2)])), ("a", 3)]), [(("b", "y"), 1), (("b", "x"), 2), (("a",), 3)]),
        (MappingProxyType({"a": MappingProxyType({"b": 1})}), [(("a", "b"), 1)]),
    ],
)
def test_entries_are_the_leaves_in_order(mapping, entries):
    listed = ListDict(mapping)
    assert list(listed) == entries
    assert len(listed) == len(entries)
    assert [listed[i] for i in range(len(entries))] == entries
    assert all(type(path) is tuple for path, _ in listed)


def test_leaves_are_the_mappings_own_objects():
    leaf, empty = [1], {}
    listed = ListDict({"a": {"b": leaf}, "c": empty})
    assert listed[0][1] is leaf and listed[1][1] is empty


def test_empty_and_none_give_no_entries():
    for listed in (ListDict(), ListDict(None), ListDict({})):
        assert list(listed) == [] and len(listed) == 0
        assert listed.reconstruct() == {}


@pytest.mark.parametrize("argument", [[("a", 1)], "ab", 5, (("a",), 1)])
def test_a_non_mapping_argument_is_refused(argument):
    with pytest.raises(TypeError, match="mapping"):
        ListDict(argument)


def test_a_mapping_that_contains_itself_is_refused():
    data = {"a": 1}
    data["self"] = {"again": data}
    with pytest.raises(ValueError):
        ListDict(data)


def test_the_same_mapping_twice_side_by_side_is_no_loop():
    shared = {"x": 1}
    assert list(ListDict({"a": shared, "b": shared})) == [(("a", "x"), 1), (("b", "x"), 1)]


def test_indexing_follows_list_rules():
    listed = ListDict({"a": 1, "b": 2})
    assert listed[-1] == (("b",), 2)
    with pytest.raises(IndexError):
        listed[2]


def test_append_adds_after_the_existing_entries():
    listed = ListDict({"a": 1})
    listed.append((("b", "c"), 2))
    listed.append([("a",), 3])  # any two-item sequence
    assert list(listed) == [(("a",), 1), (("b", "c"), 2), (("a",), 3)]
    assert listed[0] == (("a",), 1)


@pytest.mark.parametrize(
    ("entry", "error"),
    [((["a"], 1), TypeError), (("a", 1), TypeError), (((), 1), ValueError), ((("a",),), ValueError)],
)
def test_append_refuses_bad_entries(entry, error):
    listed = ListDict()
    with pytest.raises(error):
        listed.append(entry)
    assert len(listed) == 0


@pytest.mark.parametrize(
    "mapping",
    [
        {"a": 1, "b": {"c": [2], "d": {"e": None}}, "f": {}},
        {1: {2: {3: "x"}}, "k": "v"},
    ],
)
def test_reconstruct_rebuilds_the_mapping(mapping):
    rebuilt = ListDict(mapping).reconstruct()
    assert rebuilt == mapping
    assert rebuilt is not mapping


def test_reconstruct_makes_new_plain_dicts_and_keeps_leaf_objects():
    leaf, empty = [1], {}
    data = OrderedDict([("a", OrderedDict([("b", leaf)])), ("c", empty)])
    rebuilt = ListDict(data).reconstruct()
    assert type(rebuilt) is dict and type(rebuilt["a"]) is dict
    assert rebuilt["a"] is not data["a"]
    assert rebuilt["a"]["b"] is leaf and rebuilt["c"] is empty


def test_reconstruct_adds_appended_entries_beside_the_leaves():
    listed = ListDict({"a": {"b": 1}})
    listed.append((("a", "c"), 2))
    listed.append((("d", "e"), 3))
    rebuilt = listed.reconstruct()
    assert rebuilt == {"a": {"b": 1, "c": 2}, "d": {"e": 3}}
    assert list(rebuilt) == ["a", "d"] and list(rebuilt["a"]) == ["b", "c"]


def test_reconstruct_later_entries_win():
    listed = ListDict({"a": 1, "b": {"c": 2, "d": 3}})
    listed.append((("a",), 10))
    listed.append((("b",), "flat"))  # replaces the whole branch
    assert listed.reconstruct() == {"a": 10, "b": "flat"}


def test_reconstruct_replaces_a_leaf_that_a_later_path_runs_through():
    listed = ListDict({"a": 5, "n": None, "e": {}})
    for path, value in ((("a", "b"), 1), (("n", "x"), 2), (("e", "y"), 3)):
        listed.append((path, value))
    assert listed.reconstruct() == {"a": {"b": 1}, "n": {"x": 2}, "e": {"y": 3}}


def test_reconstruct_never_writes_into_the_argument():
    data = {"a": {}, "b": {"c": {"d": 1}}}
    before = copy.deepcopy(data)
    empty = data["a"]
    listed = ListDict(data)
    listed.append((("a", "x"), 1))
    listed.append((("b", "c", "e"), 2))
    assert listed.reconstruct() == {"a": {"x": 1}, "b": {"c": {"d": 1, "e": 2}}}
    assert data == before and empty == {}


def test_reconstruct_gives_a_new_dict_each_time():
    listed = ListDict({"a": {"b": 1}})
    first, second = listed.reconstruct(), listed.reconstruct()
    assert first == second and first is not second and first["a"] is not second["a"]
    first["a"]["b"] = 2
    assert listed.reconstruct() == {"a": {"b": 1}}


def test_repr_shows_the_entries():
    assert repr(ListDict({"a": 1})) == "ListDict([(('a',), 1)])"
