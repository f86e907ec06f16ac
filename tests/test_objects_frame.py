"""zelvo.utils.objects: the module frame, R, the operators and requirement path normalisation."""
import collections.abc
import copy
import inspect
import logging
import re

import pytest

from zelvo.datastructures.logic import BaseLogic
from zelvo.topology.bases import TopologyObject
from zelvo.utils import objects
from zelvo.utils.objects import Contains, Find, GroupKeys, Not, NotExists, Operator, R, find

from conftest import run_python


# ---- Module frame -----------------------------------------------------------------------------------

def test_namespace_in_order():
    names = [name for name in vars(objects) if not name.startswith("__")]
    assert names == [
        "re", "copy", "TopologyObject", "BaseLogic", "Iterable", "logging", "logger", "Find", "R",
        "Operator", "Not", "Contains", "NotExists", "GroupKeys", "find",
    ]
    assert objects.re is re and objects.copy is copy and objects.logging is logging
    assert objects.TopologyObject is TopologyObject and objects.BaseLogic is BaseLogic
    assert objects.Iterable is collections.abc.Iterable
    assert objects.logger is logging.getLogger("zelvo.utils.objects")
    assert "__all__" not in vars(objects) and objects.__doc__ is None


def test_star_import_binds_every_public_name():
    namespace = {}
    exec("from zelvo.utils.objects import *", namespace)
    for name in ("re", "copy", "logging", "logger", "Iterable", "TopologyObject", "BaseLogic", "find", "R"):
        assert namespace[name] is getattr(objects, name)


FIND_METHODS = {
    "_formalize_loopable": "(self, obj)",
    "_match": "(self, obj, wanted, use__syntax=True, filter_=True)",
    "_unhashable_intersection": "(self, unhashables_lists)",
    "_unhashable_remove": "(self, unhashables)",
    "reset_keys": "(self)",
    "find": "(self, from_, *requirements, type_=None, filter_=True, index=None, _first=True, all_keys=False, **kwargs)",
    "_populate_path": "(self, path, keys, device=None, _cur_path=None, _first=True)",
    "_normalize_r": "(self, requirements)",
    "_build_dict": "(self, from_, keys, index)",
}


def test_find_methods_in_order_with_their_signatures():
    own = [name for name in vars(Find) if not name.startswith("__")]
    assert own == list(FIND_METHODS)
    for name, signature in FIND_METHODS.items():
        method = vars(Find)[name]
        assert str(inspect.signature(method)) == signature
        assert method.__qualname__ == f"Find.{name}" and method.__module__ == "zelvo.utils.objects"
    assert Find.__doc__ is None and Find.__bases__ == (object,)
    assert Find._match.__doc__.startswith("Function that verifies wanted logic is in the obj.")
    assert Find._normalize_r.__doc__ == "normalization function to reduce regex at multiple requirements"
    assert Find.find.__doc__.startswith("find\n\nFilters the objects that are matching the requirements in an iterable.")
    with pytest.raises(TypeError):
        Find(1)


@pytest.mark.parametrize(
    "cls, methods, doc_start",
    [
        (Operator, ["__init__", "__hash__", "match", "__eq__", "__deepcopy__"], " basic find operator"),
        (Not, ["__hash__", "__eq__", "__repr__"], " Not operator"),
        (Contains, ["__hash__", "__eq__"], " Contains operator"),
        (NotExists, ["__hash__", "__eq__", "__repr__"], " Key does not exists in dictionary and object"),
    ],
)
def test_operator_classes(cls, methods, doc_start):
    assert [name for name in vars(cls) if name not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")] == methods
    assert cls.__doc__.startswith(doc_start)
    assert cls.__module__ == "zelvo.utils.objects"
    assert cls is Operator or cls.__bases__ == (Operator,)
    assert "__ne__" not in vars(cls) and "__bool__" not in vars(cls)


def test_method_docstrings_of_the_operators():
    assert Operator.__init__.__doc__ == "Operator class"
    assert Operator.__eq__.__doc__ == "dunder function to match regex or object comparison"
    assert Not.__eq__.__doc__ == "dunder function to check whether no value or they dont match "
    assert Operator.__doc__.split("\n")[2].strip() == "Takes a requirement value and uses to match laterly."


@pytest.mark.parametrize(
    "method",
    ["Operator.__hash__", "Operator.match", "Operator.__deepcopy__", "Not.__hash__", "Not.__repr__",
     "Contains.__hash__", "Contains.__eq__", "NotExists.__hash__", "NotExists.__eq__", "NotExists.__repr__"],
)
def test_operator_methods_without_docstrings_stay_so(method):
    cls, name = method.split(".")
    assert vars(getattr(objects, cls))[name].__doc__ is None


@pytest.mark.parametrize("method", ["reset_keys", "_formalize_loopable", "_unhashable_intersection", "_unhashable_remove"])
def test_methods_explain_themselves(method):
    assert getattr(Find, method).__doc__.strip()


def test_group_keys_is_a_real_class_method():
    assert isinstance(vars(GroupKeys)["group_keys"], classmethod)
    assert GroupKeys.__doc__.startswith("Compose the dict which contains the headers as keys, and values")
    assert GroupKeys.group_keys.__qualname__ == "GroupKeys.group_keys"


def test_shared_finder():
    assert isinstance(find.__self__, Find)
    assert find.__func__ is Find.find
    import zelvo.utils.objects as again
    assert again.find is find
    assert Find().find.__self__ is not find.__self__


def test_failed_import_of_a_collaborator_keeps_nothing():
    run_python("""
        import sys, zelvo.topology.bases as bases
        del bases.TopologyObject
        try:
            import zelvo.utils.objects
        except ImportError as exc:
            assert "TopologyObject" in str(exc), exc
        else:
            raise AssertionError("imported")
        assert "zelvo.utils.objects" not in sys.modules
        class TopologyObject: pass
        bases.TopologyObject = TopologyObject
        import zelvo.utils.objects as objects
        assert objects.TopologyObject is TopologyObject
    """)


# ---- R ------------------------------------------------------------------------------------------------

def test_r_is_a_plain_record():
    empty = R()
    assert empty.args == () and empty.kwargs == {}
    path = ["a", "b", 1]
    r = R(path, x=1)
    assert r.args[0] is path and r.kwargs == {"x": 1}
    a, b = R(path), R(path)
    assert a != b and hash(a) != hash(b) and a == a
    assert R.__doc__ is None and R.__init__.__doc__ == "Requirements class"
    assert repr(r).startswith("<zelvo.utils.objects.R object at ")
    assert vars(r) == {"args": (path,), "kwargs": {"x": 1}}


def test_r_subclass_keeps_its_own_attributes():
    class Named(R):
        def __init__(self, name, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.name = name

    r = Named("n", ["a", 1], b=2)
    assert (r.name, r.args, r.kwargs) == ("n", (["a", 1],), {"b": 2})


# ---- Operators ----------------------------------------------------------------------------------------

def test_operator_attributes():
    op = Operator("(ab)")
    assert op.value == "(ab)" and op.regex is not None and op.regex.pattern == "(ab)" and op.parent is None
    value = [1, 2]
    assert Operator(value).value is value and Operator(value).regex is None
    assert Operator().value is None
    op.value = "(zz)"
    assert op.regex.pattern == "(ab)"   # compiled once, at construction


@pytest.mark.parametrize("value", ["(", "a.*", b"(ab)", 5, ["(a)"]])
def test_values_without_a_pattern(value):
    assert Operator(value).regex is None


@pytest.mark.parametrize(
    "op, other, expected",
    [
        (Operator("(ab)"), "abc", "match"),
        (Operator("(ab)"), "xab", None),
        (Operator("(ab)"), "", None),            # the pattern decides, also for a false text
        (Operator("(0)"), 0, "match"),           # ... and for a false value, through its text
        (Operator("(.*)"), None, False),         # None is compared by equality
        (Operator("("), "(", True),
        (Operator("("), "((", False),
        (Operator("a.*"), "abc", False),
        (Operator("a.*"), "a.*", True),
        (Operator([1, 2, 3, 4]), [1, 2, 3, 4], True),
        (Operator(5), 5, True),
        (Operator(5), 5.0, True),
        (Operator(5), 6, False),
    ],
)
def test_base_equality(op, other, expected):
    result = op == other
    if expected == "match":
        assert isinstance(result, re.Match)
    else:
        assert result is expected


def test_equality_with_either_operand_on_the_left():
    assert 5 == Operator(5) and Operator(5) == 5
    assert not (Operator(5) != 5) and not (5 != Operator(5))
    assert isinstance("abc" == Operator("(ab)"), re.Match)   # the reflected result comes back unchanged
    assert [1] == [Operator(1)] and {"k": Operator(1)} == {"k": 1}


def test_subclass_comparison_runs_first():
    # Not is a proper subclass of Operator: its equality runs first, from either side.
    assert (Operator("x") == Not("x")) is False
    assert (Not("x") == Operator("x")) is False


def test_a_class_that_answers_every_comparison_decides_alone():
    class Always:
        def __eq__(self, other):
            return True
        __hash__ = object.__hash__

    assert (Always() == Not(Always())) is True


def test_hash_follows_the_value():
    assert hash(Operator("abc")) == hash("abc") == hash(Not("abc")) == hash(Contains("abc")) == hash(NotExists("abc"))
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        hash(Operator([1, 2]))


def test_operators_in_dicts_and_sets():
    assert {"name": 1}[Operator("name")] == 1
    with pytest.raises(KeyError):
        {"name": 1}[Operator("(na.*)")]
    assert len({"abc", Operator("abc")}) == 1 and type(next(iter({"abc", Operator("abc")}))) is str
    assert len({Operator(5), Operator(5)}) == 1
    assert len({Not(5), 5}) == 2


@pytest.mark.parametrize(
    "value, other, expected",
    [
        ("200", "200", False),
        ("200", "300", True),
        ("(de.*)", "deactive", False),
        ("(de.*)", "active", True),
        ("(de.*)", "", True),
        (5, 5, False),
        (None, None, False),
    ],
)
def test_not(value, other, expected):
    assert (Not(value) == other) is expected
    assert Not(value).match(other) is expected


class Sequenceish:
    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __contains__(self, item):
        return item in self.items


@pytest.mark.parametrize(
    "value, other, expected",
    [
        (1, [1, 2, 3], True),
        (1, {"x": 1}, True),                 # dictionary values
        ("a", {"a": 5}, True),               # dictionary keys
        ("100", "VLAN0100", True),           # substring
        (None, [None], False),
        (1, None, False),
        (5, 5, True),                        # the base equality
        (5, 6, False),
        (3, Sequenceish(1, 3), True),        # the container's own membership
        ("x", frozenset({"x"}), True),
        (4, (1, 2), False),
    ],
)
def test_contains(value, other, expected):
    assert (Contains(value) == other) is expected


def test_contains_falls_back_to_the_pattern_and_lets_errors_pass():
    assert isinstance(Contains("(ab)") == "abc", re.Match)
    with pytest.raises(TypeError):
        Contains(1) == "abc"
    with pytest.raises(TypeError):
        Contains([1]) == {"a": 2}


def test_contains_compares_with_the_needle_on_the_left():
    seen = []

    class Probe:
        def __eq__(self, other):
            seen.append("probe")
            return NotImplemented
        __hash__ = object.__hash__

    class Element:
        def __eq__(self, other):
            seen.append("element")
            return False
        __hash__ = object.__hash__

    assert (Contains(Probe()) == [Element()]) is False
    assert seen[:2] == ["probe", "element"]


class Box:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


@pytest.mark.parametrize(
    "value, parent, expected",
    [
        ("x", {"x": 0}, False),
        ("x", {}, True),
        ("keys", {}, True),          # a dictionary holds keys, not method names
        ("items", {"items": 1}, False),
        ("x", Box(x=0), True),
        ("x", Box(x="up"), False),
        ("x", Box(), True),
        ("x", None, True),
        (5, Box(), True),
    ],
)
def test_not_exists(value, parent, expected):
    op = NotExists(value)
    op.parent = parent
    assert (op == "anything") is expected and (op == None) is expected


def test_not_exists_errors_pass():
    op = NotExists([1])
    op.parent = {}
    with pytest.raises(TypeError):
        op == 1


def test_reprs():
    assert repr(Not(200)) == repr(Not("200")) == "Not('200')"
    assert repr(NotExists("a")) == "NotExists('a')"
    assert repr(Contains(1)).startswith("<zelvo.utils.objects.Contains object at ")


def test_deep_copy():
    op = Not("(a.*)")
    op.parent = {"a": 1}
    clone = copy.deepcopy(op)
    assert type(clone) is Not and clone.value == "(a.*)" and clone.parent is None
    assert clone.regex is not None and clone.regex.pattern == "(a.*)"
    value = [1, 2]
    pair = copy.deepcopy([Contains(value), Contains(value)])
    assert pair[0] is not pair[1] and pair[0].value is not value
    same = Operator(value)
    twice = copy.deepcopy([same, same])
    assert twice[0] is twice[1] and twice[0].value is not value


def test_match_uses_the_objects_own_equality():
    assert Not(5).match(5) is False
    assert isinstance(Operator("(a)").match("abc"), re.Match)


def test_module_names_are_looked_up_at_each_call(monkeypatch):
    class NoCompile:
        @staticmethod
        def compile(pattern):
            raise RuntimeError("no patterns today")

    monkeypatch.setattr(objects, "re", NoCompile)
    assert Operator("(ab)").regex is None


def test_operator_subclass():
    class Upper(Operator):
        def __eq__(self, other):
            return super().__eq__(other.upper())
        __hash__ = Operator.__hash__

    assert Upper("ABC") == "abc"
    assert isinstance(Upper("(AB)") == "abc", re.Match)


# ---- Requirement path normalisation -------------------------------------------------------------------

normalize = Find()._normalize_r


@pytest.mark.parametrize(
    "requirements",
    [(), (R(["a", 1]),), (R(["a", 1], ["b", 2]),), [R(["a", 1])], (R(["a", "(x)", 1]), R(b=2))],
)
def test_normalize_returns_the_same_object(requirements):
    assert normalize(requirements) is requirements


def test_normalize_rebuilds_new_requirements_on_the_same_lists():
    first, second = ["a", "b", 1], ["a", "b", 1]
    r1, r2 = R(first, ["c", 2], k=1), R(second)
    out = normalize((r1, r2))
    assert type(out) is list and len(out) == 2
    assert all(type(r) is R for r in out) and out[0] is not r1
    assert out[0].args[0] is first and out[1].args[0] is second
    assert out[0].args == (first, ["c", 2])          # every path list is kept
    assert out[0].kwargs == {} and out[1].kwargs == {}


@pytest.mark.parametrize(
    "lists, expected",
    [
        # A pattern takes the literal that the others hold there; the literals keep theirs.
        ([["x", "(?P<name>.*)", "up"], ["x", "eth0", "down"]], [["x", "eth0", "up"], ["x", "eth0", "down"]]),
        ([["x", "eth0", "up"], ["x", "(?P<n>.*)", "down"]], [["x", "eth0", "up"], ["x", "eth0", "down"]]),
        # Two literals are never replaced, a false one included, and nothing after them is aligned.
        ([["vlan", 0, "(a)"], ["vlan", 1, "b"]], [["vlan", 0, "(a)"], ["vlan", 1, "b"]]),
        ([["a", 1, "(p)"], ["b", 1, "q"]], [["a", 1, "(p)"], ["b", 1, "q"]]),
        # A false literal is a literal.
        ([["v", "(.*)", 1], ["v", 0, 1]], [["v", 0, 1], ["v", 0, 1]]),
        # Only patterns: nothing to write.
        ([["(a)", 1], ["(b)", 1]], [["(a)", 1], ["(b)", 1]]),
        # A tuple is a literal value, not a pattern.
        ([["k", "(.*)", 1], ["k", (1, 2), 1]], [["k", (1, 2), 1], ["k", (1, 2), 1]]),
        # Values that cannot be hashed are left alone, the next positions are still aligned.
        ([[[1, 2], "(.*)", 1], [[3], "z", 1]], [[[1, 2], "z", 1], [[3], "z", 1]]),
        # Positions past the shortest first path list are never compared.
        ([["a", 1], ["a", 1, "(x)", 2]], [["a", 1], ["a", 1, "(x)", 2]]),
        # Several requirements: one literal fills every pattern.
        ([["(a)", 1], ["b", 1], ["(c)", 1]], [["b", 1], ["b", 1], ["b", 1]]),
    ],
)
def test_normalize_aligns_patterns_with_the_literal(lists, expected):
    reqs = tuple(R(lst) for lst in lists)
    out = normalize(reqs)
    assert [r.args[0] for r in out] == expected
    assert [r.args[0] for r in reqs] == expected          # the caller's lists are the ones edited
    assert all(out[i].args[0] is reqs[i].args[0] for i in range(len(reqs)))


def test_normalize_writes_the_first_of_equal_literals():
    one, one_float = 1, 1.0
    reqs = (R(["a", one_float]), R(["a", one]), R(["a", "(.*)"]))
    normalize(reqs)
    assert type(reqs[2].args[0][1]) is float


def test_normalize_errors():
    with pytest.raises(AttributeError):
        normalize(({"x": 1}, R(["a", 1])))
    with pytest.raises(AttributeError):
        normalize((R(["a", 1]), {"x": 1}))
    with pytest.raises(TypeError):
        normalize((R(5), R(["a", 1])))
    with pytest.raises(TypeError):                      # a tuple path list cannot take the literal
        normalize((R(("(a)", 1)), R(["b", 1])))
    assert normalize(({"x": 1},)) == ({"x": 1},)


def test_normalize_uses_the_module_level_r(monkeypatch):
    class Other(R):
        pass

    monkeypatch.setattr(objects, "R", Other)
    out = normalize((R(["a", 1]), R(["a", 1])))
    assert all(type(r) is Other for r in out)
