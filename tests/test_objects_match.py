"""zelvo.utils.objects: matching one object (Find._match, Find._formalize_loopable)."""
import re

import pytest

from zelvo.datastructures.logic import BaseLogic
from zelvo.topology.bases import TopologyObject
from zelvo.utils import objects
from zelvo.utils.objects import Contains, Find, Not, NotExists, Operator

from conftest import run_python


class Box:
    """An object searched by its attributes."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class Gt(BaseLogic):
    def __init__(self, limit):
        self.limit = limit

    def __call__(self, value):
        return value > self.limit


class Raises(BaseLogic):
    def __init__(self, exc):
        self.exc = exc

    def __call__(self, value):
        raise self.exc


@pytest.fixture
def finder():
    return Find()


def both(finder, obj, wanted, **kwargs):
    """The verdict (filter_ True) and the found value (filter_ False) of one check."""
    return finder._match(obj, wanted, filter_=True, **kwargs), finder._match(obj, wanted, filter_=False, **kwargs)


# ---- Dictionary objects ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "obj, wanted, verdict, found",
    [
        ({"a": 1}, {}, True, None),
        # D6: plain values, compared by equality; every key must hold.
        ({"a": 1}, {"a": 1}, True, (1, ["a"])),
        ({"a": 1}, {"a": 2}, False, False),
        ({"a": 1}, {"b": 1}, False, False),
        ({"a": 1, "b": 3}, {"a": 1, "b": 2}, False, False),
        ({"a": 1, "b": 3}, {"b": 2, "a": 1}, False, False),
        ({"a": 1, "b": 2}, {"a": 1, "b": 2}, True, (2, ["b"])),
        ({"a": (1, 2)}, {"a": (1, 2)}, True, ((1, 2), ["a"])),          # a tuple is a value, not a pattern
        ({"a": {"x": 1}}, {"a": {"x": 1}}, True, ({"x": 1}, ["a"])),   # a dict value stored whole
        # D6: regular-expression strings, anchored at the start of the text.
        ({"a": "Ethernet1"}, {"a": "(Eth)"}, True, ("Ethernet1", ["a"])),
        ({"a": 10}, {"a": "(1)"}, True, (10, ["a"])),
        ({"a": "xEth"}, {"a": "(Eth)"}, False, []),
        ({"b": "Eth"}, {"a": "(Eth)"}, False, []),
        # D5: pattern operators.
        ({"a": "abc"}, {"a": Operator("(ab)")}, True, ("abc", ["a"])),
        ({"a": "abc"}, {"a": Not("(x)")}, True, ("abc", ["a"])),
        ({"a": "abc"}, {"a": Not("(ab)")}, False, []),
        ({"a": 0}, {"a": Operator("(0)")}, True, (0, ["a"])),
        # Operators without a pattern: D6 equality.
        ({"a": [1, 2]}, {"a": Contains(1)}, True, ([1, 2], ["a"])),
        ({"a": "up"}, {"a": Not("down")}, True, ("up", ["a"])),
        # D4: regular-expression keys.
        ({"eth0": "up", "eth1": "down", "mgmt": "up"}, {"(eth.*)": "up"}, True, [("up", ["eth0"])]),
        ({"eth0": "up", "eth1": "down"}, {"(eth.*)": "(d.*)"}, True, [("down", ["eth1"])]),
        ({"eth0": "up", "eth1": "up"}, {"(eth.*)": "up"}, True, [("up", ["eth0"]), ("up", ["eth1"])]),
        ({"mgmt": "up", "xeth0": "up"}, {"(eth.*)": "up"}, False, False),
        ({"eth0": [1], "eth1": [2]}, {"(eth.*)": Contains(1)}, True, [([1], ["eth0"])]),
        # D3, D1, D2: operator keys.
        ({"a": 1, "b": 1}, {Operator("a"): 1}, True, [(1, ["a"])]),
        ({"ab": 1, "b": 1, "ac": 2}, {Operator("(a.*)"): Operator("(1)")}, True, [(1, ["ab"])]),
        ({"ab": "xy", "ac": "y"}, {Operator("(a.*)"): "(x)"}, True, [("xy", ["ab"])]),
        ({"a": 1, "b": 2}, {NotExists("z"): "(9)"}, True, [(1, ["a"]), (2, ["b"])]),
        ({"z": 1}, {NotExists("z"): "(.*)"}, False, False),
        # 3c: callables.
        ({"a": 2}, {"a": lambda v: v > 1}, True, [(2, ["a"])]),
        ({"a": 0}, {"a": lambda v: v > 1}, False, False),
        ({"a": "x"}, {"a": lambda v: v > 1}, False, False),      # the callable raises
        ({"b": 2}, {"a": lambda v: v > 1}, False, False),
        ({"a": 1}, {"callable_": lambda o: "a" in o}, True, None),
        ({"a": 1}, {"callable_": lambda o: "b" in o}, False, False),
        # 3b: logic objects.
        ({"a": 2}, {"a": Gt(1)}, True, None),
        ({"a": 0}, {"a": Gt(1)}, False, False),
        ({"b": 2}, {"a": Gt(1)}, False, False),
        ({"a": 2}, {"a": Raises(KeyError("k"))}, False, False),
        ({"a": 2}, {"a": Raises(AssertionError())}, False, False),
        # The path names the key whose entry found the value.
        ({"a": "Eth1", "b": 5}, {"a": "(Eth)", "b": Gt(1)}, True, ("Eth1", ["a"])),
        ({"a": "Eth1", "b": 5}, {"a": "(Eth)", "b": 6}, False, False),
        # 3a: nested levels of the "__" syntax.
        ({"a": {"b": "x"}}, {"a__b": "x"}, True, ("x", ["a", "b"])),
        ({"a": {"b": {"c": 1}}}, {"a__b__c": 1}, True, (1, ["a", "b", "c"])),
        ({"a": [{"b": "y"}, {"b": "x"}]}, {"a__b": "x"}, True, ("x", ["a", "b"])),
        ({"a": [{"b": "y"}]}, {"a__b": "x"}, False, False),
        ({"a": []}, {"a__b": "x"}, False, False),
        ({"a": 5}, {"a__real": 5}, True, (5, ["a", "real"])),      # not iterable: examined as one object
        ({"a": "text"}, {"a__b": "x"}, False, False),              # a string: examined as one object
        ({"b": {"b": "x"}}, {"a__b": "x"}, False, False),
        ({"a": {"b": 2}}, {"a__b": Gt(1)}, True, False),           # nothing recorded one level down
        ({"a": {"eth0": "up", "eth1": "up"}}, {"a__(eth.*)": "up"}, True,
         [("up", ["a", "eth0"]), ("up", ["a", "eth1"])]),
        ({"a": {"b": {"e0": 1, "e1": 1}}}, {"a__b__(e.*)": 1}, True,
         [(1, ["a", "b", "e0"]), (1, ["a", "b", "e1"])]),
        ({"a": {"b": "x"}, "c": 1}, {"a__b": "x", "c": 2}, False, False),
        ({"a": {"_b": 1}}, {"a___b": 1}, True, (1, ["a", "_b"])),
        ({"": {"x": 1}}, {"__x": 1}, True, (1, ["", "x"])),
        ({5: "x"}, {5: "x"}, True, ("x", [5])),
    ],
)
def test_dictionary_objects(finder, obj, wanted, verdict, found):
    assert both(finder, obj, wanted) == (verdict, found)


@pytest.mark.parametrize(
    "obj, wanted, verdict, found",
    [
        (Box(a=1), {"a": 1}, True, (1, ["a"])),
        (Box(a=1), {"a": 2}, False, []),
        (Box(), {"a": 1}, False, False),
        (Box(a=1, b=2), {"a": 1, "b": 3}, False, []),
        (Box(a=1, b=2), {"a": 1, "b": 2}, True, (2, ["b"])),
        (Box(a="Eth1"), {"a": "(Eth)"}, True, ("Eth1", ["a"])),
        (Box(a="Vlan1"), {"a": "(Eth)"}, False, []),
        (Box(a="Eth1"), {"a": Operator("(Eth)")}, True, ("Eth1", ["a"])),
        (Box(a="Eth1"), {"a": Not("(Eth)")}, False, []),
        (Box(a=(1, 2)), {"a": (1, 2)}, True, ((1, 2), ["a"])),
        (Box(a=2), {"a": Gt(1)}, True, None),
        (Box(a=2), {"a": lambda v: v > 1}, True, None),
        (Box(a=0), {"a": lambda v: v > 1}, False, False),
        (Box(a={"b": "x"}), {"a__b": "x"}, True, ("x", ["b"])),    # attribute levels add nothing to the path
        (Box(a=[Box(b=1)]), {"a__b": 1}, True, (1, ["b"])),
        (None, {"a": 1}, False, False),
        (None, {}, False, False),
    ],
)
def test_attribute_objects(finder, obj, wanted, verdict, found):
    assert both(finder, obj, wanted) == (verdict, found)


def test_an_object_equal_to_none_is_not_searched(finder):
    class LikeNone:
        a = 1

        def __eq__(self, other):
            return other is None
        __hash__ = object.__hash__

    assert both(finder, LikeNone(), {"a": 1}) == (False, False)


def test_soft_miss_wins_over_earlier_results(finder):
    assert both(finder, {"a": 1, "b": "x"}, {"a": 1, "b": "(y)"}) == (False, [])


def test_found_pairs_are_fresh_objects(finder):
    first = finder._match({"a": {"b": 1}}, {"a__b": 1}, filter_=False)
    second = finder._match({"a": {"b": 1}}, {"a__b": 1}, filter_=False)
    assert first == second and first[1] is not second[1]


# ---- The "__" syntax ---------------------------------------------------------------------------------

def test_a_later_whole_key_replaces_the_nested_level(finder):
    wanted = {"a__b": "never", "a": {"b": "x"}}
    assert both(finder, {"a": {"b": "x"}}, wanted) == (True, ({"b": "x"}, ["a"]))


def test_a_key_that_cannot_take_a_level_is_taken_whole(finder):
    assert finder._match({"a": 5, "a__b": 1}, {"a": 5, "a__b": 1}) is True
    assert finder._match({"a": 5}, {"a": 5, "a__b": 1}) is False


def test_a_dictionary_value_takes_the_nested_item_in_place(finder):
    inner = {"c": 1}
    wanted = {"a": inner, "a__b": 2}
    finder._match({"a": {"c": 1, "b": 2}}, wanted)
    assert wanted["a"] is inner and inner == {"c": 1, "b": 2}


@pytest.mark.parametrize("use__syntax", [False, 0, None, ""])
def test_without_the_syntax_every_key_is_whole(finder, use__syntax):
    assert finder._match({"a__b": 1}, {"a__b": 1}, use__syntax) is True
    assert finder._match({"a": {"b": 1}}, {"a__b": 1}, use__syntax) is False
    assert finder._match({"a": {"b": 1}}, {"a": {"b": 1}}, use__syntax) is True


def test_a_wanted_mapping_that_is_not_a_dict():
    from collections import OrderedDict
    from types import MappingProxyType

    finder = Find()
    assert finder._match({"a": {"b": 1}}, MappingProxyType({"a__b": 1})) is True
    assert finder._match({"a": 1, "b": 2}, OrderedDict([("b", 2), ("a", 1)]), False, filter_=False) == (1, ["a"])


# ---- Errors ------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "obj, wanted, shown",
    [
        ({"a": "x"}, {"a": "(x"}, "(x"),                        # D6 pattern
        (Box(a="x"), {"a": "(x"}, "(x"),                        # A2
        ({"a": 1}, {"(x": 1}, "(x"),                            # D4 key
        ({"ab": "x"}, {"(a.*)": "(x"}, "(x"),                   # D4 value
        ({"a": 1}, {("a",): 1}, "('a',)"),                      # a key whose text reads as a pattern
        ({"a": "x"}, {Operator("a"): "(x"}, "(x"),              # D2
        ({"a": {"b": "x"}}, {"a__b": "(x"}, "(x"),              # through a nested level
    ],
)
def test_invalid_patterns(finder, obj, wanted, shown):
    with pytest.raises(ValueError) as info:
        finder._match(obj, wanted)
    assert str(info.value) == f"'{shown}' is not a valid regex expression"
    assert isinstance(info.value.__cause__, (re.error, TypeError))


@pytest.mark.parametrize(
    "obj, wanted, exc",
    [
        (Box(a=1), {1: 1}, TypeError),                          # an attribute name that is not a str
        (Box(a=1), {Operator("a"): 1}, TypeError),
        ({"a": 2}, {"a": Raises(ValueError("v"))}, ValueError),  # logic errors other than the three
        ({"a": "abc"}, {"a": Contains(1)}, TypeError),          # operator comparisons
        ({"a": 1}, {"a": Raises(ZeroDivisionError())}, ZeroDivisionError),
    ],
)
def test_errors_that_pass(finder, obj, wanted, exc):
    with pytest.raises(exc):
        finder._match(obj, wanted)


def test_a_dictionary_subclass_that_raises_key_error_is_a_miss(finder):
    class Strict(dict):
        def __getitem__(self, key):
            raise KeyError(key)

    assert both(finder, Strict(a=1), {"a": 1}) == (False, False)


# ---- Operands, parents -------------------------------------------------------------------------------

class Recorder:
    def __init__(self, name, log):
        self.name, self.log = name, log

    def __eq__(self, other):
        self.log.append(self.name)
        return NotImplemented

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "build, first",
    [
        (lambda w, i: ({"a": i}, {"a": w}), "wanted"),                 # D6
        (lambda w, i: (Box(a=i), {"a": w}), "wanted"),                 # A3
        (lambda w, i: ({"a": i}, {Operator("a"): w}), "item"),         # D3
        (lambda w, i: ({"ab": i}, {"(a.*)": w}), "wanted"),            # D4
    ],
)
def test_operand_order(finder, build, first):
    log = []
    obj, wanted = build(Recorder("wanted", log), Recorder("item", log))
    finder._match(obj, wanted)
    assert log[0] == first


def test_parents_are_assigned():
    finder = Find()
    key = Operator("a")
    obj = {"a": 1}
    finder._match(obj, {key: 1})
    assert key.parent is obj
    absent = NotExists("x")
    finder._match({"e0": {"x": 1}, "e1": {"y": 1}}, {"(e.*)": absent})
    assert absent.parent == {"y": 1}
    absent = NotExists("x")
    inner = {"y": 1}
    assert both(finder, {"a": inner}, {"a": absent}) == (True, (inner, ["a"]))
    assert absent.parent is inner


def test_module_level_names_are_read_at_each_call(finder, monkeypatch):
    class OtherLogic:
        def __call__(self, value):
            return value == "ok"

    monkeypatch.setattr(objects, "BaseLogic", OtherLogic)
    assert finder._match({"a": "ok"}, {"a": OtherLogic()}, filter_=False) is None   # judged as a logic object


# ---- _formalize_loopable -----------------------------------------------------------------------------

class Topo(TopologyObject):
    def __iter__(self):
        return iter([1])


def test_formalize_loopable(finder):
    d = {"a": 1}
    assert list(finder._formalize_loopable(d)) == [1] and type(finder._formalize_loopable(d)).__name__ == "dict_values"
    items = [1, 2]
    assert finder._formalize_loopable(items) is items
    with pytest.raises(TypeError, match=r"^object 'abc' is a string which is not allowed\.$"):
        finder._formalize_loopable("abc")
    with pytest.raises(TypeError, match=r"^object '5' of type <class 'int'> is not allowed\.$"):
        finder._formalize_loopable(5)
    with pytest.raises(TypeError, match="of type <class '.*Topo'> is not allowed"):
        finder._formalize_loopable(Topo())


def test_a_topology_object_is_examined_as_one_object(finder):
    topo = Topo()
    topo.b = 1
    assert finder._match({"a": topo}, {"a__b": 1}, filter_=False) == (1, ["a", "b"])


# ---- Methods reach each other through the instance ---------------------------------------------------

class Spy(Find):
    def __init__(self):
        self.calls = []

    def _match(self, obj, wanted, use__syntax=True, filter_=True):
        self.calls.append(("_match", obj, dict(wanted), use__syntax, filter_))
        return super()._match(obj, wanted, use__syntax, filter_=filter_)

    def _formalize_loopable(self, obj):
        self.calls.append(("_formalize_loopable", obj))
        return super()._formalize_loopable(obj)


def test_nested_levels_go_through_the_instance():
    spy = Spy()
    assert spy._match({"a": [{"b": 1}]}, {"a__b": 1}, filter_=False) == (1, ["a", "b"])
    assert spy.calls == [
        ("_match", {"a": [{"b": 1}]}, {"a__b": 1}, True, False),
        ("_formalize_loopable", [{"b": 1}]),
        ("_match", {"b": 1}, {"b": 1}, True, False),
    ]


def test_an_override_that_refuses_lists_makes_them_one_object():
    class NoLists(Find):
        def _formalize_loopable(self, obj):
            raise TypeError("no")

    assert NoLists()._match({"a": [{"b": 1}]}, {"a__b": 1}) is False
    assert NoLists()._match({"a": [1]}, {"a__count": 1}) is False
    assert Find()._match({"a": Box(b=1)}, {"a__b": 1}) is True


def test_an_instance_attribute_replaces_the_method():
    finder = Find()
    finder._match = lambda obj, wanted, use__syntax=True, filter_=True: ("seen", [])
    assert Find._match(finder, {"a": {"b": 1}}, {"a__b": 2}, filter_=False) == ("seen", ["a"])


def test_deep_nesting_raises_recursion_error():
    proc = run_python("""
        import sys
        from zelvo.utils.objects import Find
        sys.setrecursionlimit(10**6)
        depth = 40000
        obj = cur = {}
        for _ in range(depth):
            cur["a"] = {}
            cur = cur["a"]
        try:
            Find()._match(obj, {"__".join(["a"] * depth): 1})
        except RecursionError:
            print("ok")
    """)
    assert proc.stdout.strip() == "ok"
