"""zelvo.utils.stravex.Path: key paths whose equality understands Optional and Any, and their expansion."""
import inspect
import re

import pytest

from conftest import run_python
from zelvo.utils.stravex import Any, Optional, Path


class SubOptional(Optional):
    """Stands for Default and Fallback: a subclass of Optional, which is never unwrapped."""


class SubAny(Any):
    pass


class MyStr(str):
    pass


class MyPath(Path):
    pass


OPT_A = Optional("a")
SUB = SubOptional("a")


# ---- The class ------------------------------------------------------------------------------------


def test_path_is_a_tuple():
    assert Path.__bases__ == (tuple,)
    path = Path(["a", 1])
    assert isinstance(path, tuple) and len(path) == 2 and path[0] == "a" and path[1:] == (1,)
    assert tuple(path) == ("a", 1) and list(path) == ["a", 1]
    assert Path() == Path(()) and len(Path()) == 0
    assert Path(x for x in "ab") == Path(("a", "b"))
    assert type(path + ("b",)) is tuple


def test_methods_in_order_and_no_others():
    own = [n for n in vars(Path) if not n.startswith("__") or n in {"__hash__", "__eq__"}]
    assert own == ["__hash__", "__eq__", "is_dynamic", "missing_from"]
    for name in ("__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__init__", "__new__"):
        assert name not in vars(Path), name
    assert str(inspect.signature(Path.is_dynamic)) == "(self)"
    assert str(inspect.signature(Path.missing_from)) == "(self, paths)"
    assert str(inspect.signature(Path.__eq__)) == "(self, other)"


def test_docstring():
    assert Path.__doc__ == (
        "Path object (tuple)\n\n    Defines a tuple-like object to be used with ListDict, extending a tuple's\n"
        "    native ability to compare to also support Any() objects, so that:\n\n"
        "        assert Path((1, Any(), 3)) == Path((1, 2, 3))\n\n    "
    )


# ---- Hashing ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("items", [("a", "b"), (), (1, 2.5, None), ("a", OPT_A), (("nested",), 3)])
def test_hash_is_the_tuples(items):
    assert hash(Path(items)) == hash(items)


def test_hash_of_an_unhashable_item_raises_type_error():
    with pytest.raises(TypeError):
        hash(Path((["list"],)))


def test_equal_paths_can_hash_apart():
    assert Path(("a",)) == Path(("ab",))
    assert hash(Path(("a",))) != hash(Path(("ab",)))
    assert Path(("a",)) not in {Path(("ab",))}
    assert Path(("a",)) in {Path(("a",)): 1}


# ---- Equality ---------------------------------------------------------------------------------------

W = Any()


@pytest.mark.parametrize(
    "left, right, equal",
    [
        ((1, W, 3), (1, 2, 3), True),
        ((1, 2, 3), (1, W, 3), True),
        (("a",), ("ab",), True),                 # the left text is a pattern tried at the start
        (("ab",), ("a",), False),
        (("a.c",), ("abc",), True),
        (("b",), ("ab",), False),
        (("A",), ("a",), False),                 # no flags
        (("a|b",), ("b",), True),
        (("a", "x+"), ("a", "xxx"), True),
        ((OPT_A,), ("a",), True),                # exact Optional items compare by their schema, on both sides
        (("a",), (OPT_A,), True),
        ((OPT_A,), (Optional("a"),), True),
        ((Optional("a."),), ("ab",), True),
        ((SUB,), ("a",), False),                 # a subclass of Optional is not unwrapped
        (("a",), (SUB,), False),
        ((SUB,), (SUB,), True),
        ((SUB,), (SubOptional("a"),), False),
        ((SUB,), (W,), True),
        ((SubAny(),), ("x",), True),
        ((W,), (W,), True),
        (("a", W), ("a", "b"), True),
        (("a", W), ("b", "c"), False),
        (("a",), ("a", "b"), False),
        ((), (), True),
        ((1,), (1.0,), True),
        ((1,), ("1",), False),
        ((MyStr("a."),), ("ab",), False),        # only exact str items are patterns
        (("a.",), (MyStr("ab"),), False),
        ((MyStr("a"),), ("a",), True),
        ((None, 2), (None, 2), True),
    ],
)
def test_equality(left, right, equal):
    result = Path(left) == Path(right)
    assert result is equal


def test_subclasses_of_path_compare_by_the_same_rule():
    assert (MyPath(("a",)) == Path(("ab",))) is True
    assert (MyPath(("a",)).__eq__(Path(("ab",)))) is True
    assert (Path(("a",)).__eq__(MyPath(("ab",)))) is True


@pytest.mark.parametrize("other", [(1, 2), [1, 2], "12", None])
def test_never_equal_to_other_types(other):
    path = Path((1, 2))
    assert (path == other) is False
    assert (other == path) is False
    assert path.__eq__(other) is False            # never NotImplemented


def test_invalid_pattern_raises_re_error():
    with pytest.raises(re.error):
        Path(("(",)) == Path(("x",))
    assert (Path(("(",)) == Path((1,))) is False  # a pattern only meets text


def test_other_comparisons_are_the_tuples():
    assert Path(("a", W)) == Path(("a", "b"))
    assert Path(("a", W)) != Path(("a", "b"))
    assert not (Path(("a",)) != Path(("a",)))
    assert not (Path((1, 2)) != (1, 2))           # tuple inequality: the items are equal
    assert Path((1, 2)) < Path((1, 3)) and Path((1, 2)) <= (1, 2) and Path((2,)) > (1, 9)


# ---- is_dynamic -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "items, dynamic",
    [((), False), (("a", W), True), ((W,), True), ((SubAny(), "x"), True), ((OPT_A,), False), (("*",), False),
     ((1, 2), False), ((Any,), False)],
)
def test_is_dynamic(items, dynamic):
    assert Path(items).is_dynamic() is dynamic


# ---- missing_from -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, paths, expected",
    [
        (("a", "b"), [("a", "b")], []),
        (("a", "b"), [("a", "b", "c")], [("a", "b")]),          # only leaves are listed
        (("a", "b"), [Path(("a", "b"))], [("a", "b")]),         # a Path never equals a plain tuple
        (("a", "b"), [], [("a", "b")]),
        (("a.",), [("ab",)], [("a.",)]),                          # no patterns without a wildcard
        ((OPT_A,), [("a",)], [(OPT_A,)]),                         # ... and no unwrapping
        ((W, "timeout"), [("r1", "x"), ("r1", "y"), ("r2", "timeout")], [("r1", "timeout")]),
        ((OPT_A, W, "t"), [("a", "k", "z")], [("a", "k", "t")]),
        ((W, "a"), [("(", "x")], [("(", "a")]),
        ((W,), [], []),
        ((W,), [("x",), ("y",)], []),
        ((W, "t"), [("x", "t"), ("y", "u")], [("y", "t")]),
        (("a", W, "t"), [("a",)], []),                             # a key path too short to match
        ((W, Optional("t")), [("r", "x")], [("r", "t")]),          # exact Optional items are unwrapped
        ((W, SUB), [("r", "x")], [("r", SUB)]),                    # subclasses are not
        ((1, W, 2), [(1, "x", 5), (2, "y", 5)], [(1, "x", 2)]),
        (("a", W), [("a", "b"), ("a", "c", "d")], [("a", "c")]),
        ((W, W), [("a", "x")], []),
        ((W, W, "t"), [("a", "x", "u")], [("a", "x", "t")]),
        ((SubAny(), "t"), [("h", "u")], [("h", "t")]),
    ],
)
def test_missing_from(path, paths, expected):
    result = Path(path).missing_from(paths)
    assert type(result) is list
    assert all(type(item) is tuple for item in result)
    assert len(result) == len(set(result))
    assert sorted(result, key=repr) == sorted(expected, key=repr)


def test_missing_from_takes_any_reiterable_sequence():
    assert Path((W, "t")).missing_from((("x", "u"),)) == [("x", "t")]


def test_missing_from_with_two_wildcards_covers_every_key_path():
    result = Path((W, W, "t")).missing_from([("a", "x", "u"), ("b", "y", "u")])
    assert {("a", "x", "t"), ("b", "y", "t")} <= set(result)
    assert not any(isinstance(item, Any) for path in result for item in path)


def test_missing_from_refuses_members_it_cannot_slice():
    with pytest.raises(TypeError):
        Path((W, "t")).missing_from([5])


# Data keys are keys, never patterns: only the path's own text items are patterns, and they must match
# the whole data key (or equal it).
@pytest.mark.parametrize(
    "path, paths, expected",
    [
        (("a", W), [("(", "x")], []),
        (("a", W), [("a+", "x")], []),
        ((W, "t"), [("(a+)+$", "x")], [("(a+)+$", "t")]),
        (("r.", W, "t"), [("r1", "k", "z")], [("r1", "k", "t")]),
        (("r", W, "t"), [("r1", "k", "z")], []),                  # the whole key must match
        (("r1", W, "t"), [("r.", "k", "z")], []),                 # the data key is no pattern
        (("a+b", W, "t"), [("a+b", "k", "z")], [("a+b", "k", "t")]),  # equal text matches
        (("a+b", W, "t"), [("aab", "k", "z")], [("aab", "k", "t")]),
        ((Optional("r."), W, "t"), [("r2", "k", "z")], [("r2", "k", "t")]),
        (("x", "r", W), [("x", "r", "k"), ("x", "rr", "k")], []),
    ],
)
def test_missing_from_never_compiles_a_data_key(path, paths, expected):
    result = Path(path).missing_from(paths)
    assert sorted(result, key=repr) == sorted(expected, key=repr)


def test_missing_from_cost_does_not_depend_on_the_data_keys():
    # As a pattern, the data key would backtrack for minutes against the path's text; as a key it is
    # compared at once. The subprocess's own time limit ends a run that goes wrong.
    proc = run_python(
        """
        from zelvo.utils.stravex import Any, Path
        path = Path(("a" * 40 + "!", Any()))
        print(path.missing_from([("(a+)+$", "x"), ("(a|aa)+$", "y")]))
        """
    )
    assert proc.stdout.strip() == "[]"



def test_methods_refuse_a_self_or_other_that_is_no_tuple():
    # These read the tuple underneath: another object there crashed the interpreter.
    proc = run_python(
        """
        from zelvo.utils.stravex import Path

        class Impostor:
            __class__ = property(lambda self: Path)

        for method, args in [("__hash__", ()), ("__eq__", (Path(["a"]),)), ("is_dynamic", ()), ("missing_from", ([],))]:
            try:
                getattr(Path, method)(7, *args)
            except TypeError as exc:
                print(exc)
        print(isinstance(Impostor(), Path), Path(["a"]) == Impostor())
        """
    )
    assert proc.stdout.splitlines() == [
        f"descriptor '{method}' requires a 'tuple' object but received a 'int'"
        for method in ("__hash__", "__eq__", "is_dynamic", "missing_from")
    ] + ["True False"]


# Data keys stay keys also where a path holds two or more wildcards: the keys a first wildcard took
# from the data are compared as they stand when the next wildcard is expanded.
@pytest.mark.parametrize("key", ["(", "[x", "*a", "a\\", "(a+)+$", "a.", "x|y"])
def test_missing_from_with_two_wildcards_never_compiles_a_data_key(key):
    paths = [(key, "x", "u"), ("b", "y", "u"), ("ab", "z", "t")]
    result = Path((W, W, "t")).missing_from(paths)
    assert sorted(result, key=repr) == sorted([(key, "x", "t"), ("b", "y", "t")], key=repr)
    assert Path(("a.", W, W)).missing_from([("ab", "k", "v")]) == []


def test_missing_from_with_two_wildcards_and_a_backtracking_key():
    proc = run_python(
        """
        from zelvo.utils.stravex import Any, Path
        paths = [("(a+)+$", "x", "u"), ("a" * 40 + "!", "y", "u")]
        print(sorted(Path((Any(), Any(), "t")).missing_from(paths)))
        """
    )
    assert proc.stdout.strip() == repr(sorted([("(a+)+$", "x", "t"), ("a" * 40 + "!", "y", "t")]))


# A candidate with no wildcard left is asked as a Path of the module-level class.
def test_missing_from_asks_the_module_level_path_for_each_candidate(monkeypatch):
    from zelvo.utils import stravex

    asked = []

    class Recording(Path):
        def missing_from(self, paths):
            asked.append(tuple(self))
            return super().missing_from(paths)

    monkeypatch.setattr(stravex, "Path", Recording)
    assert Path((W, W, "t")).missing_from([("a", "x", "u")]) == [("a", "x", "t")]
    assert asked == [("a", "x", "t")]
