"""The stand-ins that the schema engine calls: `chainget` and the SchemaError family."""
from collections import OrderedDict

import pytest

from zelvo.utils import exceptions
from zelvo.utils.exceptions import (
    SchemaClassError,
    SchemaEmptyParserError,
    SchemaError,
    SchemaFallbackError,
    SchemaFallbackLoopError,
    SchemaMissingKeyError,
    SchemaTypeError,
    SchemaUnsupportedKeyError,
    SchemaValueError,
)
from zelvo.utils.locations import Location
from zelvo.utils.stravex import Or, Schema, Use
from zelvo.utils.utils import chainget

# ---- chainget -------------------------------------------------------------------------------------

NESTED = {"a": {"b": [10, {"c": "deep"}], "0": "text zero"}, "n": None}


@pytest.mark.parametrize(
    "path, expected",
    [
        ("a", NESTED["a"]),
        ("a.b", [10, {"c": "deep"}]),
        ("a.0", "text zero"),                # every step of a dotted text is a text key
        (["a", "b", 0], 10),
        (["a", "b", 1, "c"], "deep"),
        (["a", "b", -1, "c"], "deep"),
        (("a", "b", 1), {"c": "deep"}),
        ([], NESTED),
        ("n", None),
    ],
)
def test_chainget_follows_the_key_path(path, expected):
    assert chainget(NESTED, path) == expected


def test_chainget_returns_the_stored_object():
    assert chainget(NESTED, "a.b") is NESTED["a"]["b"]
    assert chainget(OrderedDict(x=NESTED), ["x", "a"]) is NESTED["a"]


@pytest.mark.parametrize(
    "container, path",
    [
        (None, "a"),
        (None, ["a"]),
        (NESTED, "n.x"),                     # None in place of a container
        (NESTED, "missing"),
        (NESTED, "a.missing"),
        (NESTED, ["a", "b", 2]),             # index out of range
        (NESTED, ["a", "b", -3]),
        ([], [0]),
    ],
)
def test_chainget_raises_key_error_when_a_step_finds_nothing(container, path):
    with pytest.raises(KeyError):
        chainget(container, path)


def test_chainget_passes_other_failures_on():
    with pytest.raises(TypeError):
        chainget(NESTED, "a.b.0")            # a list indexed by the text "0"
    with pytest.raises(TypeError):
        chainget({"a": 5}, ["a", "b"])       # an int cannot be indexed


# ---- the SchemaError family -----------------------------------------------------------------------

ALL_CLASSES = [
    SchemaClassError, SchemaEmptyParserError, SchemaFallbackError, SchemaFallbackLoopError,
    SchemaMissingKeyError, SchemaTypeError, SchemaUnsupportedKeyError, SchemaValueError,
]


def test_error_classes_derive_from_schema_error():
    assert SchemaError.__bases__ == (Exception,)
    for cls in ALL_CLASSES:
        assert issubclass(cls, SchemaError) and cls.__module__ == "zelvo.utils.exceptions", cls
    assert set(exceptions.__all__) == {cls.__name__ for cls in ALL_CLASSES} | {"SchemaError"}


TREE = {"alpha": {}}

# (class, positional arguments, attribute names for them, accepts locations=)
CONSTRUCTIONS = [
    (SchemaTypeError, (["alpha", 0], int, "beta"), ("path", "expected", "data"), True),
    (SchemaTypeError, (["alpha"], {"k": int}, 5), ("path", "expected", "data"), True),
    (SchemaTypeError, ([], "list", 5), ("path", "expected", "data"), True),
    (SchemaValueError, (["alpha"], "a", "beta"), ("path", "schema", "data"), True),
    (SchemaClassError, (["alpha"], bytes, "beta", TypeError("no")), ("path", "schema", "data", "error"), False),
    (SchemaMissingKeyError, ([["alpha"], []], ["beta", "gamma"]), ("path", "keys"), True),
    (SchemaUnsupportedKeyError, (["alpha"], {"beta", 3}), ("path", "keys"), True),
    (SchemaFallbackError, (("alpha", "beta"), {"alpha": {}}), ("fallback", "data"), False),
    (SchemaFallbackLoopError, (("alpha",), ("beta",)), ("fallback", "path"), False),
]


@pytest.mark.parametrize(
    "cls, args, names, takes_locations", CONSTRUCTIONS, ids=[c[0].__name__ for c in CONSTRUCTIONS]
)
def test_errors_keep_their_arguments(cls, args, names, takes_locations):
    error = cls(*args)
    for name, arg in zip(names, args):
        assert getattr(error, name) is arg, name
    assert error.args == args
    if takes_locations:
        assert error.locations is None
        assert cls(*args, locations=TREE).locations is TREE
    text = str(error)
    assert isinstance(text, str) and text


def test_schema_error_takes_a_message_and_locations():
    found = ["file.yaml line:1 column:2"]
    error = SchemaError("alternatives failed", locations=found)
    assert str(error) == "alternatives failed" and error.locations is found
    assert SchemaError("x").locations is None


def test_missing_key_error_keeps_the_lists_themselves():
    paths, keys = [["alpha"], ["alpha", "beta"]], ["gamma", "delta"]
    error = SchemaMissingKeyError(paths, keys, locations=TREE)
    assert error.path is paths and error.keys is keys
    assert error.path[1] is paths[1]
    # The engine shortens the lists inside `path` after building the error: the error sees the change.
    paths[1].pop()
    assert error.path == [["alpha"], ["alpha"]]


@pytest.mark.parametrize(
    "error, names",
    [
        (SchemaMissingKeyError([["alpha"], ["beta"]], ["gamma", "delta"]), ["alpha", "beta", "gamma", "delta"]),
        (SchemaMissingKeyError([[]], ["gamma"]), ["gamma"]),
        (SchemaUnsupportedKeyError(["alpha"], {"gamma", "delta"}), ["alpha", "gamma", "delta"]),
        (SchemaTypeError(["alpha", "beta"], int, "x"), ["alpha", "beta"]),
        (SchemaValueError(["alpha", "beta"], "a", "b"), ["alpha", "beta"]),
        (SchemaClassError(["alpha", "beta"], bytes, "b", TypeError("t")), ["alpha", "beta"]),
        (SchemaFallbackError(("alpha", "beta"), {}), ["alpha", "beta"]),
        (SchemaFallbackLoopError(("alpha",), ("beta",)), ["alpha", "beta"]),
    ],
)
def test_messages_name_the_keys(error, names):
    text = str(error)
    for name in names:
        assert name in text, (name, text)


def test_errors_can_be_raised_from_a_cause():
    cause = ValueError("bad")
    with pytest.raises(SchemaClassError) as info:
        raise SchemaClassError(["alpha"], int, "x", cause) from cause
    assert info.value.__cause__ is cause and info.value.error is cause


# ---- positions from a locations tree --------------------------------------------------------------


def located(line, column, children=(), file="/srv/lab.yaml"):
    location = Location(children)
    location.file, location.line, location.column = file, line, column
    return location


class Refuses(dict):
    """A tree node whose look-ups fail as no mapping should."""

    def __getitem__(self, key):
        raise RuntimeError("no look-up here")


def four_errors(locations):
    return [
        SchemaTypeError(["a", "b"], int, "x", locations=locations),
        SchemaValueError(["a", "b"], "y", "x", locations=locations),
        SchemaMissingKeyError([["a"], ["a", "b"]], ["k", "m"], locations=locations),
        SchemaUnsupportedKeyError(["a"], {"b", "c"}, locations=locations),
    ]


@pytest.mark.parametrize(
    "tree",
    [
        {},                                                       # no entries
        {"a": {"b": {"x": {}}, "c": {}}},                         # plain mappings carry no position
        Refuses(),                                                # a look-up that fails
        {"a": Refuses()},
        {"a": located(0, 0, {"b": located(1, 2, {"x": located(1, 5, file=None)}, file=3)}, file=None)},  # unprintable
        {"a": "text"},                                            # an entry that cannot be indexed
    ],
    ids=["empty", "plain mappings", "refusing root", "refusing node", "unprintable positions", "a text"],
)
def test_messages_without_a_position_stay_as_they_are(tree):
    for with_tree, without in zip(four_errors(tree), four_errors(None)):
        assert str(with_tree) == str(without)


def test_positions_come_from_the_entries_of_the_tree():
    tree = {"a": located(0, 0, {"b": located(1, 2, {"x": located(1, 5)}), "c": located(3, 2)})}
    type_error, value_error, missing, unsupported = four_errors(tree)
    assert str(type_error) == "lab.yaml line:2 column:6\n  a.b: expected <class 'int'>, got 'x' (str)"
    assert str(value_error) == "lab.yaml line:2 column:6\n  a.b: expected 'y', got 'x'"
    assert str(missing) == "missing keys: a.k(lab.yaml line:1 column:1), a.b.m(lab.yaml line:2 column:3)"
    assert str(unsupported) == "a: unsupported keys: 'b'(lab.yaml line:2 column:3), 'c'(lab.yaml line:4 column:3)"
    # A value without an entry of its own (a mapping, a list, a value the tree does not know) is
    # placed at its key.
    for data in ({"k": 1}, [1], "unknown"):
        assert str(SchemaTypeError(["a", "b"], int, data, locations=tree)).startswith("lab.yaml line:2 column:3\n  ")
    # Several keys missing from one mapping: its position leads the message.
    missing = SchemaMissingKeyError([["a"], ["a"]], ["k", "m"], locations=tree)
    assert str(missing) == "lab.yaml line:1 column:1\n  missing keys: a.k, a.m"
    # The message follows the key paths as they stand when it is asked for.
    missing.path[0].append("b")
    assert str(missing) == "missing keys: a.b.k(lab.yaml line:2 column:3), a.m(lab.yaml line:1 column:1)"


# A key 'b' at line 2 whose node holds, in turn: its scalar value "x"; the keys 1 and 2 of a
# mapping, each with its own value; the items 0 and 1 of a list; one key 1 with its own value; two
# keys 1 and 2 that hold empty mappings.
KEY_B = "lab.yaml line:2 column:3"
RECORDED = {
    "a scalar": ({"x": located(1, 5)}, "x", "lab.yaml line:2 column:6"),
    "a mapping": ({1: located(2, 4, {"p": located(2, 7)}), 2: located(3, 4, {"q": located(3, 7)})}, 2, KEY_B),
    "a list": ({0: located(2, 6, {"p": located(2, 6)}), 1: located(3, 6, {"q": located(3, 6)})}, 1, KEY_B),
    "one key with its value": ({1: located(2, 4, {"p": located(2, 7)})}, 1, KEY_B),
    "keys of empty mappings": ({1: located(2, 4), 2: located(3, 4)}, 2, KEY_B),
    "a scalar, asked for another value": ({"x": located(1, 5)}, "y", KEY_B),
}


@pytest.mark.parametrize("children, data, expected", RECORDED.values(), ids=RECORDED)
def test_a_value_is_placed_at_its_own_entry_never_at_an_equal_child(children, data, expected):
    tree = {"a": located(0, 0, {"b": located(1, 2, children)})}
    for error in (SchemaTypeError(["a", "b"], str, data, locations=tree),
                  SchemaValueError(["a", "b"], "z", data, locations=tree)):
        assert str(error).split("\n  ")[0] == expected


class Trap(str):
    """A text whose own methods all fail: only str's own code may read it."""


def _trap(name):
    def method(self, *args, **kwargs):
        raise RuntimeError(name)

    return method


for _name in ("__format__", "__hash__", "__eq__", "__ne__", "__len__", "__iter__", "__getitem__", "__add__",
              "__radd__", "__mod__", "__str__", "__repr__", "__contains__", "__lt__", "join", "format", "split",
              "encode", "startswith", "replace"):
    setattr(Trap, _name, _trap(_name))


class TrapLocation(Location):
    """A Location whose text is a Trap."""

    def __str__(self):
        return Trap(Location.__str__(self))


def trapped(line, column, children=()):
    location = TrapLocation(children)
    location.file, location.line, location.column = "/srv/lab.yaml", line, column
    return location


TRAP_TREE = {"a": trapped(0, 0, {"b": trapped(1, 2, {"y": trapped(1, 5)}), "c": trapped(2, 2, {"z": trapped(2, 5)})})}


@pytest.mark.parametrize(
    "error, expected",
    [
        (SchemaTypeError(["a", "c"], int, "z", locations=TRAP_TREE),
         "lab.yaml line:3 column:6\n  a.c: expected <class 'int'>, got 'z' (str)"),
        (SchemaValueError(["a", "b"], 1, "y", locations=TRAP_TREE),
         "lab.yaml line:2 column:6\n  a.b: expected 1, got 'y'"),
        (SchemaUnsupportedKeyError([], {"a"}, locations=TRAP_TREE),
         "lab.yaml line:1 column:1\n  <root>: unsupported keys: 'a'"),
        (SchemaUnsupportedKeyError(["a"], {"c", "b"}, locations=TRAP_TREE),
         "a: unsupported keys: 'b'(lab.yaml line:2 column:3), 'c'(lab.yaml line:3 column:3)"),
        (SchemaMissingKeyError([["a"], ["a"]], ["k", "m"], locations=TRAP_TREE),
         "lab.yaml line:1 column:1\n  missing keys: a.k, a.m"),
        (SchemaMissingKeyError([["a"], ["a", "b"], []], ["k", "m", "n"], locations=TRAP_TREE),
         "missing keys: a.k(lab.yaml line:1 column:1), a.b.m(lab.yaml line:2 column:3), n"),
    ],
    ids=["type", "value", "unsupported key", "unsupported keys", "missing keys, one mapping", "missing keys"],
)
def test_a_position_whose_text_has_failing_methods_still_prints(error, expected):
    text = str(error)
    assert text == expected and type(text) is str


@pytest.mark.parametrize(
    "schema, expected",
    [
        ({"b": Or(int), "c": str},
         "Schema a.b (type) <class 'int'> does not match y(lab.yaml line:2 column:6)"
         "\nlab.yaml line:2 column:6\n  a.b: expected <class 'int'>, got 'y' (str)"),
        ({"b": Use(int), "c": str},
         "lab.yaml line:2 column:6\n  int('y') raised ValueError(\"invalid literal for int() with base 10: 'y'\")"),
    ],
    ids=["alternatives", "converter"],
)
def test_the_engine_embeds_such_a_position_too(schema, expected):
    with pytest.raises(SchemaError) as excinfo:
        Schema({"a": schema}).validate({"a": {"b": "y", "c": "z"}}, locations=TRAP_TREE)
    assert str(excinfo.value) == expected
