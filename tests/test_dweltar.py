"""zelvo.utils.dweltar: the list-argument helpers."""
import argparse
import itertools

import pytest

from zelvo.utils import dweltar
from zelvo.utils.dweltar import expand_nargs_list, remove_dups_from_multiple_nargs_list


def test_module_contents():
    assert dweltar.__doc__ == " Utilities to help with tricky CLI command parsing "
    assert dweltar.__all__ == ["expand_nargs_list", "remove_dups_from_multiple_nargs_list"]
    assert dweltar.itertools is itertools


# ---- expand_nargs_list ----------------------------------------------------------------------------


@pytest.mark.parametrize("falsy", [None, [], (), ""])
def test_falsy_argument_comes_back_itself(falsy):
    assert expand_nargs_list(falsy) is falsy


@pytest.mark.parametrize(
    "nargs_list, expected",
    [
        ([" "], []),
        (["", ""], []),
        (["", None, "a"], ["a"]),
        (["1 2 3 4"], ["1", "2", "3", "4"]),
        (["4", "5", "6", '"1', "2", "3", '4"', "x", "y", "5"], ["1", "2", "3", "4", "5", "6", "x", "y"]),
        (["a  b"], ["a", "b"]),
        (["a\tb"], ["a\tb"]),
        (["a\nb c"], ["a\nb", "c"]),
        (["\"'a'\""], ["a"]),
        (["'\"a\"'"], ['"a"']),
        (['""a""'], ["a"]),
        (['a"b'], ['a"b']),
        (["\"'\""], [""]),
        (["a", "a"], ["a"]),
        ("ab", ["a", "b"]),
        (("x y", "y z"), ["x", "y", "z"]),
        (iter(["q r"]), ["q", "r"]),
    ],
)
def test_expand_nargs_list(nargs_list, expected):
    result = expand_nargs_list(nargs_list)
    assert type(result) is list
    assert sorted(result) == expected


def test_expand_leaves_its_argument_unchanged():
    values = ["1 2", "'3'"]
    result = expand_nargs_list(values)
    assert values == ["1 2", "'3'"] and result is not values


def test_expand_uses_the_module_itertools_at_each_call(monkeypatch):
    seen = []

    class Chain:
        @staticmethod
        def from_iterable(lists):
            seen.append(lists)
            return itertools.chain.from_iterable(lists)

    monkeypatch.setattr(dweltar, "itertools", type("FakeItertools", (), {"chain": Chain}))
    assert sorted(expand_nargs_list(["a b", "c"])) == ["a", "b", "c"]
    assert seen == [[["a", "b"], ["c"]]]


@pytest.mark.parametrize(
    "argument, error",
    [(5, TypeError), ([5], AttributeError), ([b"x y"], TypeError)],
)
def test_expand_errors(argument, error):
    with pytest.raises(error):
        expand_nargs_list(argument)


# ---- remove_dups_from_multiple_nargs_list ------------------------------------------------------


@pytest.mark.parametrize(
    "lists, expected",
    [
        ([["1", "2"], ["2", "3"], ["1"]], [["1", "2"], ["3"]]),
        ([["a", "a", "b"]], [["a", "b"]]),
        ([], [[]]),
        ([[]], [[]]),
        ([[], []], [[]]),
        ([["b", "a"], [], ["a", "c", "b"]], [["b", "a"], ["c"]]),
        ((("x",), ("x", "y")), [["x"], ["y"]]),
        ([[1, 1.0, True]], [[1]]),
    ],
)
def test_remove_dups(lists, expected):
    snapshot = [list(item) for item in lists]
    result = remove_dups_from_multiple_nargs_list(lists)
    assert result == expected
    assert [list(item) for item in lists] == snapshot


def test_remove_dups_returns_new_lists():
    inner = ["a"]
    first = remove_dups_from_multiple_nargs_list([inner])
    assert first == [["a"]] and first[0] is not inner
    empty_a, empty_b = remove_dups_from_multiple_nargs_list([]), remove_dups_from_multiple_nargs_list([])
    assert empty_a is not empty_b and empty_a[0] is not empty_b[0]


@pytest.mark.parametrize("argument", [None, 3, [3], [[["unhashable"]]]])
def test_remove_dups_errors(argument):
    with pytest.raises(TypeError):
        remove_dups_from_multiple_nargs_list(argument)


def test_appended_option_end_to_end():
    parser = argparse.ArgumentParser()
    parser.add_argument("--foo", nargs="+", action="append")
    args = parser.parse_args(["--foo", "4", "5", "6", '"1', "2", "3", '4"', "x", "y", "5", "--foo", "2", "4", "6", "8"])
    expansions = [sorted(expand_nargs_list(values)) for values in args.foo]
    assert expansions == [["1", "2", "3", "4", "5", "6", "x", "y"], ["2", "4", "6", "8"]]
    assert remove_dups_from_multiple_nargs_list(expansions) == [["1", "2", "3", "4", "5", "6", "x", "y"], ["8"]]


@pytest.mark.parametrize("function", [expand_nargs_list, remove_dups_from_multiple_nargs_list])
def test_one_argument_by_position_or_keyword(function):
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function([], [])
    name = "nargs_list" if function is expand_nargs_list else "multiple_nargs_list"
    assert function(**{name: [["a"]] if name.startswith("multiple") else ["a"]}) in (["a"], [["a"]])
