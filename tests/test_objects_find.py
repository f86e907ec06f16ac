"""zelvo.utils.objects: the search (find), its state, intersection, index option and grouping."""
import collections
import logging

import pytest

from zelvo.topology.bases import TopologyObject
from zelvo.utils import objects
from zelvo.utils.objects import Contains, Find, GroupKeys, Not, NotExists, Operator, R, find


class Box:
    """An object searched by its attributes."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)

    def __repr__(self):
        return f"Box({self.__dict__})"


class Device(TopologyObject):
    def __init__(self, name, **attributes):
        self.name = name
        self.__dict__.update(attributes)

    def __iter__(self):
        return iter(self.__dict__)


@pytest.fixture
def finder():
    return Find()


ROWS = [
    {"name": "eth0", "status": "up", "mtu": 1500},
    {"name": "eth1", "status": "down", "mtu": 9000},
    {"name": "eth2", "status": "up", "mtu": 9000},
    {"name": "mgmt0", "status": "up", "mtu": 1500, "vrf": "mgmt"},
]

TREE = {
    "dev1": {"eth0": {"status": "up"}, "eth1": {"status": "down"}, "mgmt0": {"status": "up"}},
    "dev2": {"eth0": {"status": "down"}, "eth7": {"status": "up"}},
    "xdev": {"eth0": {"status": "up"}},
}


def names(items):
    return [item["name"] for item in items]


# ---- Intake ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("from_", [[], None, 0, False, "", {}, ()])
def test_a_false_from_gives_an_empty_list_and_no_state(finder, from_, caplog):
    finder.find([{"a": 1}], R(["a", 1]))
    with caplog.at_level(logging.WARNING, logger="zelvo.utils.objects"):
        assert finder.find(from_, R(["a", 1]), {"not": "an R"}, a=1) == []
    assert caplog.records == []
    assert not hasattr(finder, "initial_object") and not hasattr(finder, "initial_requirements")


def test_a_dict_is_searched_as_the_only_item(finder):
    d = {"a": 1}
    assert finder.find(d, R(["a", 1])) == [d]
    assert finder.initial_object == [d] and finder.initial_object[0] is d
    assert finder.to_find_dict is True


def test_an_object_that_is_not_iterable_is_the_only_item(finder):
    assert finder.find(5, R(["real", 5])) == [5]
    assert finder.find(Box(a=1), a=1)[0].a == 1


def test_a_string_is_searched_character_by_character(finder):
    assert sorted(finder.find("abca", type_=str)) == ["a", "b", "c"]


@pytest.mark.parametrize(
    "from_",
    [
        lambda: (row for row in ROWS),
        lambda: map(dict, ROWS),
        lambda: {i: row for i, row in enumerate(ROWS)}.values(),
        lambda: frozenset(["eth0", "eth1"]),
        lambda: {"eth0": 1, "eth1": 2}.keys(),
        lambda: iter(ROWS),
    ],
)
def test_iterables_without_indexing_are_read_once(finder, from_):
    found = finder.find(from_(), R(["callable_", lambda v: True]))
    assert len(found) in (2, 4)
    assert type(finder.initial_object) is list


@pytest.mark.parametrize(
    "from_, kind",
    [
        (lambda: collections.deque([{"a": 1}, {"a": 2}]), collections.deque),
        (lambda: range(1, 4), range),
        (lambda: ({"a": 1}, {"a": 2}), tuple),
        (lambda: "abc", str),
    ],
)
def test_sequences_are_recorded_as_shallow_copies(finder, from_, kind):
    searched = from_()
    finder.find(searched, R(["callable_", lambda v: True]))
    assert type(finder.initial_object) is kind and list(finder.initial_object) == list(searched)


def test_a_sequence_that_cannot_be_copied_is_searched_as_a_list(finder):
    class Uncopyable(list):
        def __reduce_ex__(self, protocol):
            raise TypeError("no copies")

    assert finder.find(Uncopyable([{"a": 1}, {"a": 2}]), R(["a", 2])) == [{"a": 2}]
    assert type(finder.initial_object) is list and finder.to_find_dict is True


def test_an_exhausted_iterator_gives_an_empty_list(finder):
    assert finder.find(iter([]), R(["a", 1])) == []
    assert not hasattr(finder, "initial_object")


@pytest.mark.parametrize(
    "type_, expected",
    [
        (None, [1, "a", 2.5, b"x"]),
        (int, [1]),
        ((int, float), [1, 2.5]),
        ([float, str], ["a", 2.5]),
        ([bytes], [b"x"]),
        ([bool], []),
        ([], [1, "a", 2.5, b"x"]),
    ],
)
def test_type_filter(finder, type_, expected):
    key = lambda v: (type(v).__name__, v)
    assert sorted(finder.find([1, "a", 2.5, b"x"], type_=type_), key=key) == sorted(expected, key=key)


def test_a_filtered_out_item_checks_no_requirement(finder):
    assert finder.find([1, 2], R(["a"]), type_=str) == []


def test_keyword_requirements_and_the_warning(finder, caplog):
    with caplog.at_level(logging.WARNING, logger="zelvo.utils.objects"):
        assert names(finder.find(ROWS, status="up", mtu=1500)) == ["eth0", "mgmt0"]
    assert caplog.records == []
    with caplog.at_level(logging.WARNING, logger="zelvo.utils.objects"):
        assert names(finder.find(ROWS, R(["mtu", 9000]), status="up")) == ["eth1", "eth2"]
    assert [r.getMessage() for r in caplog.records] == [
        "Requirements were provided by using both *requirements and kwargs. Ignoring kwargs."
    ]
    assert caplog.records[0].name == "zelvo.utils.objects"


def test_an_r_with_neither_path_lists_nor_keywords_takes_everything(finder):
    assert names(finder.find(ROWS, R())) == names(ROWS)
    assert names(finder.find(ROWS)) == names(ROWS)


def test_options_are_not_keyword_requirements(finder):
    rows = [{"index": 1, "type_": 2}]
    assert finder.find(rows, R(index=1)) == rows
    assert finder.find(rows, R(["type_", 2])) == rows


def test_requirements_must_be_r_objects(finder):
    with pytest.raises(TypeError) as info:
        finder.find(ROWS, {"a": 1})
    assert str(info.value) == (
        "Requirements list can only contain R objects. Another type was found: <class 'dict'> in ({'a': 1},)"
    )
    seen = []
    with pytest.raises(TypeError, match="Another type was found: <class 'int'>"):
        finder.find(ROWS, R(status=lambda v: seen.append(v) or True), 5)
    assert len(seen) == len(ROWS)             # the first requirement was searched in full
    with pytest.raises(AttributeError):
        finder.find(ROWS, R(["status", "up"]), 5)


# ---- State -------------------------------------------------------------------------------------------

def test_the_state_stays_until_the_next_search(finder):
    requirement = R(["status", "up"])
    finder.find(ROWS, requirement)
    assert finder.initial_object == ROWS and finder.initial_object is not ROWS
    assert finder.initial_requirements == (requirement,)
    assert finder.to_find_dict is True
    assert not hasattr(finder, "found_objects")
    finder.find([1, 2], R())
    assert finder.initial_object == [1, 2]
    finder.reset_keys()
    for name in ("initial_object", "initial_requirements", "initial_found_objects", "found_objects"):
        assert not hasattr(finder, name)
    assert finder.to_find_dict is True
    assert Find().reset_keys() is None


def test_a_set_is_recorded_without_the_dict_test(finder):
    finder.find({1, 2}, R())
    assert finder.initial_object == {1, 2} and not hasattr(finder, "to_find_dict")


def test_a_call_without_first_keeps_the_state(finder):
    finder.find(ROWS, R(["status", "up"]))
    before = finder.initial_requirements
    assert finder.find([{"a": 1}], R(["a", 1]), _first=False) == [{"a": 1}]
    assert finder.initial_requirements is before
    fresh = Find()
    fresh.find([{"a": 1}], R(["a", 1]), _first=False)
    assert fresh.initial_object == [{"a": 1}]


def test_the_shared_finder_keeps_its_state():
    find(ROWS, R(["status", "up"]))
    assert find.__self__.initial_object == ROWS


# ---- Flat filters ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "requirements, kwargs, expected",
    [
        ((R(["status", "up"]),), {}, ["eth0", "eth2", "mgmt0"]),
        ((R(["status", "(d.*)"]),), {}, ["eth1"]),
        ((R(["status", Not("up")]),), {}, ["eth1"]),
        ((R(["name", Contains("mgmt")]),), {}, ["mgmt0"]),
        ((R(["mtu", 9000], ["status", "up"]),), {}, ["eth2"]),
        ((R(["status", "up"], ["mtu", 9000]),), {}, ["eth2"]),
        ((R(["mtu", 9000]), R(["status", "up"])), {}, ["eth2"]),
        ((R([NotExists("vrf"), "(.*)"]),), {}, ["eth0", "eth1", "eth2"]),
        ((R(["vrf", NotExists("x")]),), {}, ["mgmt0"]),
        ((), {"status": "up", "mtu": 9000}, ["eth2"]),
        ((), {"name": "(eth[12])"}, ["eth1", "eth2"]),
        ((R(["mtu", lambda v: v > 1500]),), {}, ["eth1", "eth2"]),
        ((R(["nothere", 1]),), {}, []),
    ],
)
def test_flat_filters(finder, requirements, kwargs, expected):
    assert names(finder.find(ROWS, *requirements, **kwargs)) == expected


def test_hashable_results_come_in_set_order(finder):
    words = ["x", "y", "x", "z"]
    found = finder.find(words, R(["callable_", lambda v: v != "z"]))
    assert found == list(set(["x", "y", "x"]).intersection(set(["x", "y", "x"])))
    assert sorted(finder.find([1, 2, 3], R(["callable_", lambda v: v > 0]), R(["callable_", lambda v: v > 1]))) == [2, 3]


def test_unhashable_results_keep_the_first_order_once_by_identity(finder):
    a, b, twin = {"k": 1}, {"k": 1}, {"k": 2}
    found = finder.find([a, twin, a, b], R(["k", 1]))
    assert len(found) == 2 and found[0] is a and found[1] is b


def test_hashing_errors_other_than_unhashable_pass(finder):
    class Bad:
        def __hash__(self):
            raise TypeError("bad hash")

    with pytest.raises(TypeError, match="bad hash"):
        finder.find([Bad()], R())


# ---- Nested paths ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "requirement, expected",
    [
        (R(["(dev.*)", "(eth.*)", "status", "up"]), [
            ("up", ["dev1", "eth0", "status"]), ("up", ["dev2", "eth7", "status"])]),
        (R(["(dev.*)", "(.*)", "status", "up"]), [
            ("up", ["dev1", "eth0", "status"]), ("up", ["dev1", "mgmt0", "status"]), ("up", ["dev2", "eth7", "status"])]),
        (R(["dev1", "eth0", "status", "(u.*)"]), [("up", ["dev1", "eth0", "status"])]),
        (R(["dev1", "(eth.*)", "status", Not("up")]), [("down", ["dev1", "eth1", "status"])]),
        (R(["dev2", Operator("eth7"), "status", "up"]), [("up", ["dev2", "eth7", "status"])]),
        (R(["dev1", "(eth.*)", "status", "nothing"]), []),
        (R(["nodev", "(eth.*)", "status", "up"]), []),
        (R(["(x.*)", "(eth.*)", "status", "up"], ["(dev.*)", "eth0", "status", "up"]), [
            ("up", ["xdev", "eth0", "status"]), ("up", ["dev1", "eth0", "status"])]),
    ],
)
def test_nested_paths_found_pairs(finder, requirement, expected):
    found = finder.find(TREE, requirement, filter_=False)
    assert sorted(found, key=repr) == sorted(expected, key=repr)


def test_found_pairs_follow_the_search_order(finder):
    found = finder.find(TREE, R(["(dev.*)", "(.*)", "status", "up"]), filter_=False)
    assert [path for _, path in found] == [
        ["dev1", "eth0", "status"], ["dev1", "mgmt0", "status"], ["dev2", "eth7", "status"]]


def test_nested_paths_filter_items():
    items = [TREE, {"dev9": {"eth0": {"status": "down"}}}]
    assert Find().find(items, R(["(dev.*)", "(eth.*)", "status", "up"])) == [TREE]
    # A step holds when any child holds: the first child failing does not end the item.
    first_fails = {"dev0": {"eth0": {"status": "down"}}, "dev5": {"eth0": {"status": "up"}}}
    assert Find().find([first_fails], R(["(dev.*)", "eth0", "status", "up"])) == [first_fails]
    # Every path list must hold, in any order.
    both = {"a": {"b": 1}, "c": 2}
    only_a = {"a": {"b": 1}, "c": 3}
    for requirement in (R(["a", "b", 1], ["c", 2]), R(["c", 2], ["a", "b", 1])):
        assert Find().find([both, only_a], requirement) == [both]


def test_an_operator_step_gets_the_item_as_parent(finder):
    step = Operator("eth7")
    finder.find(TREE, R(["dev2", step, "status", "up"]))
    assert step.parent is TREE["dev2"]


def test_regular_expression_steps_are_anchored_and_checked(finder):
    data = {"eth0": {"s": 1}, "mgmt": {"s": 1}, "xeth2": {"s": 1}, "eth1": {"s": 1}}
    assert [p for _, p in finder.find(data, R(["(eth.*)", "s", 1]), filter_=False)] == [["eth0", "s"], ["eth1", "s"]]
    with pytest.raises(ValueError) as info:
        finder.find(data, R(["(abc", "s", 1]))
    assert str(info.value) == "'(abc' is not a valid regex expression" and info.value.__cause__ is not None
    assert finder.find(Box(s=1), R(["(abc", "s", 1])) == []


def test_objects_with_attributes(finder):
    obj = Box(data={"100": {"status": "active"}, "200": {"status": "inactive"}}, name="r1")
    assert finder.find(obj, R(["data", "(.*)", "status", "active"]), filter_=False) == [
        ("active", ["data", "100", "status"])]
    assert finder.find([obj, Box(data={})], R(["data", "(.*)", "status", "active"])) == [obj]
    assert finder.find([obj], R(["name", "r1"]), filter_=False) == [(("r1", ["name"]))]
    assert finder.find([obj], R([5, "x", 1])) == []            # a step that is no attribute name


def test_topology_objects_are_items(finder):
    r1, r2 = Device("r1", os="iosxe"), Device("r2", os="nxos")
    assert finder.find([r1, r2], R(["os", "nxos"])) == [r2]
    assert finder.find([r1, r2], os="(ios.*)", type_=Device) == [r1]


def test_a_sub_object_that_is_a_list_is_searched_as_one_item(finder):
    data = {"a": [{"b": 1}]}
    assert finder.find(data, R(["a", "b", 1])) == []
    assert finder.find(data, a__b=1) == [data]


def test_keyword_requirement_found_pairs(finder):
    data = {"a": {"b": "x"}}
    assert finder.find(data, a__b="x", filter_=False) == [("x", ["a", "b"])]


@pytest.mark.parametrize(
    "requirement, exc, message",
    [
        (R(("a", 1)), TypeError,
         "'args' has to be list. Instead ('a', 1) in (('a', 1),) was provided. Examples of acceptable "
         "requirement:\nfind(iterable, R(['a','b', 1]) "),
        (R(["a"]), ValueError,
         "R object expected *args list with at least 2 values that the last one will be used as the expected "
         "value but instead received ['a'] within (['a'],)"),
    ],
)
def test_malformed_path_lists(finder, requirement, exc, message):
    with pytest.raises(exc) as info:
        finder.find([{"a": 1}], requirement)
    assert str(info.value) == message
    assert finder.find([1], requirement, type_=str) == []


# ---- Methods reach each other through the instance ---------------------------------------------------

class Spy(Find):
    def __init__(self):
        self.calls = []

    def find(self, from_, *requirements, **kwargs):
        if not kwargs.get("_first", True):
            self.calls.append(("find", from_, [r.args for r in requirements], kwargs))
        return super().find(from_, *requirements, **kwargs)

    def _unhashable_intersection(self, unhashables_lists):
        self.calls.append(("_unhashable_intersection", len(unhashables_lists)))
        return super()._unhashable_intersection(unhashables_lists)

    def _build_dict(self, from_, keys, index):
        self.calls.append(("_build_dict", list(keys), index))
        return super()._build_dict(from_, keys, index)


def test_sub_searches_go_through_the_instance():
    spy = Spy()
    data = {"a": {"b": 1}}
    assert spy.find(data, R(["a", "b", 1]), filter_=False, index=1) == [({"b": 1}, ["a", "b"])]
    assert ("find", [{"b": 1}], [(["b", 1],)], {"filter_": False, "_first": False, "all_keys": False}) in spy.calls
    assert ("_unhashable_intersection", 1) in spy.calls
    assert ("_build_dict", ["a", "b"], 1) in spy.calls
    assert ("_build_dict", ["b"], 0) in spy.calls


def test_a_rebound_r_is_used_for_sub_searches(monkeypatch):
    made = []

    class Tracing(R):
        def __init__(self, *args, **kwargs):
            made.append(args)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(objects, "R", Tracing)
    assert Find().find({"a": {"b": 1}}, Tracing(["a", "b", 1])) == [{"a": {"b": 1}}]
    assert (["b", 1],) in made


# ---- Intersection of unhashable results --------------------------------------------------------------

def test_unhashable_remove(finder):
    x, y = {"v": 1}, {"v": 1}
    assert finder._unhashable_remove([x, y, x]) == [x, y]
    out = finder._unhashable_remove(iter([x, x]))
    assert out == [x] and out[0] is x
    assert finder._unhashable_remove(()) == []
    many = [{"i": i % 10} for i in range(1000)]
    assert finder._unhashable_remove(many + many) == many


def test_unhashable_intersection(finder):
    d, e = {"id": 1}, {"id": 2}
    assert finder._unhashable_intersection([]) == []
    assert finder._unhashable_intersection([[]]) == []
    assert finder._unhashable_intersection([[d, d, e]]) == [d, e]
    first = [{"id": 1}, {"id": 2}]
    lists = [first, [{"id": 1}]]
    out = finder._unhashable_intersection(lists)
    assert out == [{"id": 1}] and out[0] is first[0]
    assert lists == [[{"id": 1}, {"id": 2}], [{"id": 1}]]            # inputs unchanged
    a1, a2 = {"k": 1}, {"k": 1}
    assert finder._unhashable_intersection([[a1, a2, e], [{"k": 1}], [e, {"k": 1}]]) == [a1, a2]
    assert finder._unhashable_intersection([[d, e], [d], [e]]) == []
    assert finder._unhashable_intersection([[d], []]) == []


D = {"id": 1}


@pytest.mark.parametrize("first", [[], [D], [D, D]])
@pytest.mark.parametrize("lists", [lambda first: [first], lambda first: [first, first]])
def test_unhashable_intersection_gives_a_new_list(finder, first, lists):
    out = finder._unhashable_intersection(lists(first))
    assert out is not first and out == first[:1]


class RemovesNothing(Find):
    def _unhashable_remove(self, unhashables):
        return list(unhashables)


@pytest.mark.parametrize("finder_class", [Find, RemovesNothing])
@pytest.mark.parametrize("first, kind", [(iter([{}]), "list_iterator"), ({1, 2}, "set"), (frozenset([1]), "frozenset")])
def test_unhashable_intersection_slices_the_first_list(finder_class, first, kind):
    with pytest.raises(TypeError, match=f"'{kind}' object is not subscriptable"):
        finder_class()._unhashable_intersection([first, [{}]])


def test_an_overridden_unhashable_remove_gets_a_copy_and_decides(finder):
    seen = []

    class Keeps(Find):
        def _unhashable_remove(self, unhashables):
            seen.append(unhashables)
            return unhashables

    first = [{"a": 1}, {"a": 1}, {"b": 2}]
    out = Keeps()._unhashable_intersection([first, [{"a": 1}]])
    assert out == [{"a": 1}, {"a": 1}] and out is seen[0]          # its list, with the removals
    assert seen[0] is not first and first == [{"a": 1}, {"a": 1}, {"b": 2}]


def test_unhashable_intersection_on_many_items(finder):
    rows = [{"i": i} for i in range(20000)]
    evens = [row for row in rows if row["i"] % 2 == 0]
    copies = [dict(row) for row in rows if row["i"] % 3 == 0]
    out = finder._unhashable_intersection([rows, evens, copies])
    assert out == [row for row in rows if row["i"] % 6 == 0]
    assert all(row is rows[row["i"]] for row in out)


def test_unhashable_intersection_compares_other_types(finder):
    class Loose:
        def __init__(self, v):
            self.v = v

        def __eq__(self, other):
            return isinstance(other, dict) and other.get("v") == self.v

        __hash__ = None

    assert finder._unhashable_intersection([[{"v": 1}, {"v": 2}], [Loose(2)]]) == [{"v": 2}]


# ---- Index option ------------------------------------------------------------------------------------

NESTED = {"a": {"b": {"c": 1}}}


@pytest.mark.parametrize(
    "index, expected",
    [
        (0, NESTED),
        (1, {"b": {"c": 1}}),
        (2, {"c": 1}),
        (3, 1),
        (-1, 1),
    ],
)
def test_index_levels(finder, index, expected):
    found = finder.find(NESTED, R(["a", "b", "c", 1]), filter_=False, index=index)
    assert found == [(expected, ["a", "b", "c"])]


def test_index_errors_and_cases_without_effect(finder):
    with pytest.raises(ValueError) as info:
        finder.find(NESTED, R(["a", "b", "c", 1]), filter_=False, index=4)
    assert str(info.value) == "Cannot use index of size '4' on '['a', 'b', 'c']'"
    pairs = [(1, ["a", "b", "c"])]
    assert finder.find(NESTED, R(["a", "b", "c", 1]), filter_=False) == pairs
    assert finder.find(NESTED, R(["a", "b", "c", 1]), filter_=0, index=1) == pairs   # only False itself
    assert finder.find(NESTED, R(["a", "b", "c", 1]), index=1) == [NESTED]
    assert finder.find([NESTED, NESTED], R(["a", "b", "c", 1]), filter_=False, index=1) == pairs * 2
    assert finder.find(NESTED, R(["a", "b", "c", 2]), filter_=False, index=1) == []


def test_index_keeps_the_path_object(finder):
    plain = finder.find(NESTED, R(["a", "b", "c", 1]), filter_=False)
    assert plain[0][1] == ["a", "b", "c"]
    indexed = finder.find(NESTED, R(["a", "b", "c", 1]), filter_=False, index=2)
    assert type(indexed[0]) is tuple and indexed[0][1] == ["a", "b", "c"]


def test_index_on_attribute_paths(finder):
    obj = Box(data={"100": {"status": "active"}})
    requirement = R(["data", "(.*)", "status", "active"])
    assert finder.find(obj, requirement, filter_=False, index=1) == [(obj.data, ["data", "100", "status"])]
    assert finder.find(obj, requirement, filter_=False, index=2) == [({"status": "active"}, ["data", "100", "status"])]
    assert finder.find(obj, requirement, filter_=False, index=3) == [("active", ["data", "100", "status"])]


@pytest.mark.parametrize(
    "requirement, index, expected",
    [
        # Keyword requirements and two-element path lists whose key is a pattern or an operator
        # find lists of pairs: each pair is one result.
        (R(a__b=1), 1, [({"b": 1, "c": 1}, ["a", "b"])]),
        (R(["a", "(b|c)", 1]), 1, [({"b": 1, "c": 1}, ["a", "b"]), ({"b": 1, "c": 1}, ["a", "c"])]),
        (R(["a", "(b|c)", 1]), 2, [(1, ["a", "b"]), (1, ["a", "c"])]),
        (R(["a", Operator("(c)"), 1]), 2, [(1, ["a", "c"])]),
        (R(a__b=1), None, [(1, ["a", "b"])]),
        (R(a=Contains(1)), None, [({"b": 1, "c": 1}, ["a"])]),
    ],
)
def test_found_lists_of_pairs_are_flat(finder, requirement, index, expected):
    found = finder.find({"a": {"b": 1, "c": 1}}, requirement, filter_=False, index=index)
    assert found == expected


def test_build_dict(finder):
    obj = Box(data={"100": {"status": "active"}})
    assert finder._build_dict(obj, ["data", "100", "status"], 1) == obj.data
    assert finder._build_dict(obj, ["data", "100", "status"], 5) == "active"
    assert finder._build_dict(obj, ("data", "100"), 2) == {"status": "active"}
    assert finder._build_dict(obj, [], 3) is obj
    assert finder._build_dict(obj, ["data"], 0.0) is obj
    with pytest.raises(KeyError):
        finder._build_dict({"a": 1}, ["b"], 1)
    with pytest.raises(AttributeError):
        finder._build_dict(obj, ["nope"], 1)


# ---- Named groups ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "source, reqs, kwargs, expected",
    [
        ([("up", ["eth0", "status"])], (["(?P<intf>.*)", "status", "(?P<state>.*)"],), {},
         [{"intf": "eth0", "state": "up"}]),
        ([("up", ["eth0", "status"]), ("down", ["eth1", "status"])], (["(?P<intf>.*)", "status", "up"],), {},
         [{"intf": "eth0"}, {"intf": "eth1"}]),
        ([("up", ["eth0", "status"])], (["eth0", "status", "up"],), {}, [{}]),
        ([("up", ["eth0"])], (["(?P<a>.*)", "up"], ["(?P<b>.*)", "up"]), {}, [{"a": "eth0"}]),
        ([], (["(?P<a>.*)", 1],), {}, []),
        ([("up", ["eth0"])], (), {}, []),
        ([("xy", ["k"])], (["k", "(?P<a>x)(?P<b>y)"],), {}, [{"a": "xy"}]),
        ([("v", ["x", "y"])], (["(?P<n>.*)", "(?P<n>.*)", "v"],), {}, [{"n": "y"}]),
        ([(1, ["(?P<n>.*)"])], (["(?P<n>.*)", 1],), {}, [{}]),
        ([(1, ["k"])], ([Operator("(?P<n>.*)"), 1],), {}, [{"n": "k"}]),
        ([(1, ["k"])], ([Not("(?P<n>x)"), 1],), {}, [{"n": "k"}]),
        ([(1, ["k"])], ([Operator("(?P<n>x"), 1],), {}, [{}]),
        ([(1, ["a", "b", "c"])], (["(?P<x>.*)", 1],), {}, [{"x": "a"}]),
        ([[(1, ["b"])], [(2, ["a"])]], (["(?P<x>.*)", 2], ["(?P<y>.*)", 1]), {"all_keys": True},
         [{"x": "a"}, {"y": "b"}]),
    ],
)
def test_group_keys(source, reqs, kwargs, expected):
    assert GroupKeys.group_keys(source, reqs, ret_num={}, **kwargs) == expected
    assert GroupKeys().group_keys(source, reqs, None, **kwargs) == expected


def test_group_keys_errors():
    with pytest.raises(ValueError) as info:
        GroupKeys.group_keys([("v", ["k"])], (["(?P<n>", "v"],))
    assert str(info.value) == "'(?P<n>' is not a valid regex expression" and info.value.__cause__ is not None
    with pytest.raises(TypeError):
        GroupKeys.group_keys([("v", ("k",))], (["(?P<n>.*)", "v"],))
    with pytest.raises(IndexError):
        GroupKeys.group_keys([("v",)], (["(?P<n>.*)", "v"],))


# ---- Path templates ----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "path, keys, device, expected",
    [
        ([["a", NotExists("b"), "c", 1]], [{"x": 1}], None, [["a", "c", 1]]),
        ([["a", "{uut}", 1]], [{"x": 1}], None, [["a", None, 1]]),
        ([["a", "{uut}", 1]], [{"x": 1}], "R1", [["a", "R1", 1]]),
        ([["a", Operator("{uut}"), 1]], [{"x": 1}], "R1", [["a", "R1", 1]]),
        ([["n", r"(?P<n>\d+)", "up"]], [{"n": 5}], None, [["n", 5, "up"]]),
        ([["n", r"(?P<n>\d+)", "up"]], [{"n": "x5"}], None, []),
        ([["n", Operator(r"(?P<n>\d+)"), "up"]], [{"n": 5}], None, [["n", 5, "up"]]),
        ([["n", Operator(r"(?P<n>\d+)"), "up"]], [{"n": "x5"}], None, []),
        ([["n", Not(r"(?P<n>\d+)"), "up"]], [{"n": "x5"}], None, [["n", "x5", "up"]]),
        ([["n", Not(r"(?P<n>\d+)"), "up"]], [{"n": 5}], None, []),
        ([["n", Operator(7), "up"]], [{"n": 5}], None, [["n", 7, "up"]]),
        ([["n", Operator("("), "up"]], [{"n": 5}], None, [["n", "(", "up"]]),
        ([["k", "(?P<a>x)(?P<b>y)"]], [{"b": "xy"}], None, [["k", "(?P<a>x)(?P<b>y)"]]),
        ([["k", "(.*)", "(?P<v>.*)"]], [{"v": 1}], None, [["k", "(.*)", 1]]),       # a step without a group keeps its text
        ([["k", Operator("(.*)"), 1]], [{"v": 1}], None, [["k", "(.*)", 1]]),
        ([["a", "(?P<x>.*)"], ["a", "v"]], [{"x": "v"}], None, [["a", "v"]]),
        ([["a", 1]], [], None, []),
        ([["instance", "(?P<instance>.*)", "vrf", "(?P<vrf>.*)", "state", "up"]], [{"vrf": "default"}], None,
         [["instance", "(?P<instance>.*)", "vrf", "default", "state", "up"]]),
    ],
)
def test_populate_path(finder, path, keys, device, expected):
    assert finder._populate_path(path, keys, device) == expected


def test_populate_path_edges(finder):
    empty = ()
    assert finder._populate_path(empty, None) is empty
    assert finder._populate_path(None, None) is None
    with pytest.raises(ValueError) as info:
        finder._populate_path([["k", "("]], [{"x": 1}])
    assert str(info.value) == "'(' is not a valid regex expression" and info.value.__cause__ is not None
    with pytest.raises(TypeError):
        finder._populate_path([["a", "(?P<x>.*)", [1, 2]]], [{"x": "v"}])
    first = finder._populate_path([["i", "(?P<i>.*)", "v", "(?P<v>.*)", "up"]], [{"v": "default"}])
    assert finder._populate_path(first, [{"i": "core"}]) == [["i", "core", "v", "default", "up"]]


# ---- Grouping stage ----------------------------------------------------------------------------------

VRFS = {
    "vrf": {
        "default": {"state": "up", "af": "ipv4"},
        "mgmt": {"state": "up", "af": "ipv6"},
    }
}


def test_grouping_keeps_the_values_that_every_requirement_found(finder):
    found = finder.find(
        VRFS, R(["vrf", "(?P<vrf>.*)", "state", "up"]), R(["vrf", "(?P<vrf>.*)", "af", "ipv4"]), filter_=False)
    assert found == [("up", ["vrf", "default", "state"]), ("ipv4", ["vrf", "default", "af"])]
    assert len(finder.found_objects) == 2 and finder.initial_found_objects is finder.found_objects[0]


def test_grouping_with_all_keys(finder):
    found = finder.find(
        VRFS, R(["vrf", "(?P<vrf>.*)", "state", "up"]), R(["vrf", "(?P<vrf>.*)", "af", "ipv4"]),
        filter_=False, all_keys=True)
    assert found == [[("up", ["vrf", "default", "state"])], [("ipv4", ["vrf", "default", "af"])]]


def test_grouping_without_common_values(finder):
    found = finder.find(
        VRFS, R(["vrf", "(?P<vrf>.*)", "state", "up"]), R(["vrf", "(?P<vrf>.*)", "af", "ipv9"]), filter_=False)
    assert found == []
    assert len(finder.found_objects) == 1               # one list per requirement is needed to group


def test_grouping_with_a_step_without_named_group(finder):
    data = {"vrf": {"default": {"a": {"state": "up"}, "b": {"af": "ipv4"}}}}
    found = finder.find(
        data, R(["vrf", "(?P<vrf>.*)", "(.*)", "state", "up"]), R(["vrf", "(?P<vrf>.*)", "(.*)", "af", "ipv4"]),
        filter_=False)
    assert found == [("up", ["vrf", "default", "(.*)", "state"]), ("ipv4", ["vrf", "default", "(.*)", "af"])]


def test_grouping_with_a_placeholder_step(finder):
    data = {"vrf": {"default": {"state": "up", "af": "ipv4"}}, "{uut}": 1}
    found = finder.find(
        data, R(["vrf", "(?P<vrf>.*)", "state", "up"]), R(["vrf", "(?P<vrf>.*)", "af", "ipv4"]), filter_=False)
    assert found == [("up", ["vrf", "default", "state"]), ("ipv4", ["vrf", "default", "af"])]


def test_no_grouping_with_one_requirement(finder):
    finder.find(VRFS, R(["vrf", "(?P<vrf>.*)", "state", "up"]), filter_=False)
    assert not hasattr(finder, "found_objects")


@pytest.mark.parametrize(
    "requirements, expected",
    [
        # The last step before the expected value is a pattern, or an operator.
        ((R(["vrf", "(?P<v>.*)", "up"]), R(["vrf", "(?P<v>.*)", "down"])), [("up", ["vrf", "a"])]),
        ((R(["vrf", Operator("(?P<v>.*)"), "up"]), R(["vrf", Operator("(?P<v>.*)"), "down"])),
         [("up", ["vrf", "a"])]),
        ((R(["vrf", "(?P<v>.*)", "up"]), R(["vrf", "(?P<v>.*)", Not("up")])), [("up", ["vrf", "a"])]),
    ],
)
def test_grouping_reads_found_pairs_made_from_lists_of_them(finder, requirements, expected):
    found = finder.find({"vrf": {"a": "up", "b": "down"}}, *requirements, filter_=False)
    assert found == expected
    assert all(isinstance(pair, tuple) for results in finder.found_objects for pair in results)


def test_grouping_does_not_run_on_items(finder):
    a, b = {"x": {"a": 1, "b": 2}}, {"x": {"a": 1, "c": 3}}
    assert finder.find([a, b], R(["x", "a", 1], ["x", "b", 2]), R(["x", "c", 3])) == []
    assert finder.found_objects == [[a["x"]], [a["x"]]]          # recorded all the same


@pytest.mark.parametrize("first_step", ["", 0])
def test_a_false_first_step_still_records_the_results_one_level_down(finder, first_step):
    data = [{first_step: {}}, {}]
    requirement = [first_step, "callable_", lambda v: True]
    assert finder.find(data, R(list(requirement)), R(list(requirement))) == [data[0]]
    assert finder.found_objects == [[{}], [{}]]


def test_a_first_step_of_zero_finds_every_pair_of_several_requirements(finder):
    found = finder.find({0: {"x": 1, "y": 2}}, R([0, "x", 1]), R([0, "y", 2]), filter_=False)
    assert found == [(1, [0, "x"]), (2, [0, "y"])]


# A false first step (0, '' or False) takes part as any other key does: each search below, written
# with a first step `key`, gives with a false key exactly what it gives with the key "slot", the key
# renamed in the results and in what the finder recorded.
def first_step_searches(key):
    """(name, from_, requirements, options) of each search, with `key` as the first step."""
    pair = {key: {"x": 1, "y": 2}}
    ports = {key: {"e0": {"state": "up", "af": "v4"}, "e1": {"state": "up", "af": "v6"}}}
    rows = [{key: {"x": 1, "y": 2}}, {key: {"x": 1, "y": 3}}, {"other": {"x": 1, "y": 2}}]
    return [
        ("one requirement, items", pair, [R([key, "x", 1])], {}),
        ("one requirement, pairs", pair, [R([key, "x", 1])], {"filter_": False}),
        ("several requirements, items", rows, [R([key, "x", 1]), R([key, "y", 2])], {}),
        ("several requirements, pairs", pair, [R([key, "x", 1]), R([key, "y", 2])], {"filter_": False}),
        ("several requirements over several items", rows, [R([key, "x", 1]), R([key, "y", 2])],
         {"filter_": False}),
        ("several path lists", pair, [R([key, "x", 1], [key, "y", 2]), R([key, "y", 2])], {"filter_": False}),
        ("index", pair, [R([key, "x", 1]), R([key, "y", 2])], {"filter_": False, "index": 1}),
        ("index of one requirement", pair, [R([key, "x", 1])], {"filter_": False, "index": 2}),
        ("grouping", ports, [R([key, "(?P<i>.*)", "state", "up"]), R([key, "(?P<i>.*)", "af", "v4"])],
         {"filter_": False}),
        ("grouping with all keys", ports,
         [R([key, "(?P<i>.*)", "state", "up"]), R([key, "(?P<i>.*)", "af", "v4"])],
         {"filter_": False, "all_keys": True}),
        ("pattern steps below", ports, [R([key, "(e.*)", "state", "up"]), R([key, "(e.*)", "af", "(v.*)"])],
         {"filter_": False}),
        ("nothing in common", pair, [R([key, "x", 1]), R([key, "y", 9])], {"filter_": False}),
    ]


def renamed(value, old, new):
    """`value` with every dict key and path step equal to `old` (by type and value) replaced by `new`."""
    if type(value) is type(old) and value == old:
        return new
    if isinstance(value, dict):
        return {renamed(k, old, new): renamed(v, old, new) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(renamed(v, old, new) for v in value)
    return value


def search_outcome(finder, from_, requirements, options):
    found = finder.find(from_, *requirements, **options)
    return found, getattr(finder, "found_objects", None)


@pytest.mark.parametrize("key", [0, "", False], ids=["zero", "empty text", "False"])
@pytest.mark.parametrize("case", range(len(first_step_searches("slot"))),
                         ids=[name for name, *_ in first_step_searches("slot")])
def test_a_false_first_step_finds_what_any_other_key_finds(key, case):
    _, *truthy = first_step_searches("slot")[case]
    _, *falsy = first_step_searches(key)[case]
    expected = renamed(search_outcome(Find(), *truthy), "slot", key)
    assert search_outcome(Find(), *falsy) == expected


@pytest.mark.parametrize("filter_", [True, False])
def test_an_attribute_named_by_an_empty_text_is_a_first_step_too(filter_):
    def search(key):
        item = Box(**{key: {"x": 1, "y": 2}})
        found = Find().find([item], R([key, "x", 1]), R([key, "y", 2]), filter_=filter_)
        return [entry if not filter_ else "the item" for entry in found]

    assert search("") == renamed(search("slot"), "slot", "")
    assert search("")


# ---- Scale -------------------------------------------------------------------------------------------

def test_a_search_over_many_items_finishes():
    rows = [{"name": f"eth{i}", "status": "up" if i % 2 else "down", "id": i} for i in range(100_000)]
    found = Find().find(rows, R(["status", "up"]), R(["id", lambda v: v % 3 == 0]))
    assert [row["id"] for row in found] == list(range(3, 100_000, 6))
    tree = {f"dev{d}": {f"eth{i}": {"status": "up" if i % 2 else "down"} for i in range(1000)} for d in range(100)}
    pairs = Find().find(tree, R(["(dev.*)", "(eth.*)", "status", "up"]), filter_=False)
    assert len(pairs) == 50_000 and pairs[0] == ("up", ["dev0", "eth1", "status"])


def test_grouping_gives_no_entry_when_every_rebuilt_path_is_abandoned():
    class Abandons(Find):
        def _populate_path(self, path, keys, device=None, _cur_path=None, _first=True):
            return []

    found = Abandons().find(
        VRFS, R(["vrf", "(?P<vrf>.*)", "state", "up"]), R(["vrf", "(?P<vrf>.*)", "af", "ipv4"]), filter_=False)
    assert found == []


def test_bookkeeping_never_fails_a_search(finder):
    # The first step of the first path list is a number, the first item not a dict.
    assert finder.find([Box(a=1)], R([5, "x", 1]), R(["a", 1])) == []
    assert finder.find([Box(a=1)], R([Operator("a"), "x", 1]), R(["a", 1])) == []
    assert finder.find([Box(a=1)], R([], ), R(["a", 1]), type_=str) == []


def test_patterns_compile_once_per_search(monkeypatch):
    import re

    calls = []

    class CountingRe:
        @staticmethod
        def compile(pattern):
            calls.append(pattern)
            return re.compile(pattern)

    monkeypatch.setattr(objects, "re", CountingRe)
    found = Find().find(TREE, R(["(dev.*)", "(eth.*)", "status", "(u.*)"]), filter_=False)
    assert len(found) == 2
    assert sorted(calls) == ["(dev.*)", "(eth.*)", "(u.*)"]


def test_a_very_deep_path_raises_recursion_error():
    from conftest import run_python

    proc = run_python("""
        import sys
        from zelvo.utils.objects import Find, R
        sys.setrecursionlimit(10**6)
        depth = 100000
        data = cur = {}
        for _ in range(depth):
            cur["a"] = {}
            cur = cur["a"]
        cur["a"] = 1
        try:
            Find().find(data, R(["a"] * (depth + 1) + [1]), filter_=False)
        except RecursionError:
            print("ok")
    """)
    assert proc.stdout.strip() == "ok"


def test_a_path_list_shrunk_during_the_search_is_reported():
    path = []

    class Shrinking(str):
        def __hash__(self):
            del path[2:]
            return str.__hash__(self)

    path.extend([Shrinking("a"), "b", "c", 1])
    with pytest.raises(RuntimeError, match="path list changed size during the search"):
        Find().find({"a": {"b": {"c": 1}}}, R(path))
