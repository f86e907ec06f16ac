"""zelvo.utils.stravex: validation against dict schemas (literal, optional, wildcard and key-schema keys)."""
import collections
import types

import pytest

from conftest import run_python
from zelvo.utils import stravex
from zelvo.utils.exceptions import (
    SchemaClassError,
    SchemaMissingKeyError,
    SchemaTypeError,
    SchemaUnsupportedKeyError,
    SchemaValueError,
)
from zelvo.utils.stravex import Any, Optional, Schema

TREE = {"a": {}}  # stands for a caller's locations tree: the engine only hands it on


def check(schema, data, **kwargs):
    """Validates below the outermost call, so that no default or fall-back is applied."""
    return Schema(schema).validate(data, False, **kwargs)


def missing(schema, data, **kwargs):
    """The SchemaMissingKeyError of a validation, with its (path, key) pairs."""
    with pytest.raises(SchemaMissingKeyError) as info:
        check(schema, data, **kwargs)
    error = info.value
    assert type(error) is SchemaMissingKeyError
    assert type(error.path) is list and type(error.keys) is list
    assert len(error.path) == len(error.keys)
    assert all(type(p) is list for p in error.path)
    return error


def pairs(error):
    """The missing keys as a sorted list of (key path, key), for results whose order a set decides."""
    return sorted(((tuple(path), key) for path, key in zip(error.path, error.keys)), key=repr)


# ---- Accepted data ----------------------------------------------------------------------------------


class Upper:
    """A callable key schema that upper-cases text and refuses anything else."""

    def __call__(self, key):
        return key.upper()


def digits(key):
    if not key.isdigit():
        raise ValueError(key)
    return int(key)


ACCEPTED = [
    ({"a": int, Optional("b"): str}, {"a": 1}),
    ({"a": int, Optional("b"): str}, {"a": 1, "b": "x"}),
    ({str: int}, {"x": 1, "y": 2}),
    ({Any(): int}, {}),
    ({Any(): int}, {"x": 1, 2: 3}),
    ({Optional(int): str, Any(): int}, {"k": 5}),
    ({Optional("a"): {"x": int}}, {}),
    ({"a": {"b": {"c": int}}}, {"a": {"b": {"c": 1}}}),
    ({"a": Optional(int), "b": Any()}, {"a": 1, "b": object}),
    ({1: "one", (1, 2): int, None: bool}, {1: "one", (1, 2): 3, None: False}),
    ({"a": [1, 2]}, {"a": [1, 2]}),
    ({"a": int, str: str}, {"a": 1, "b": "x"}),          # the literal key takes 'a', the key schema 'b'
    ({Optional("a"): int, Any(): str}, {"a": 1, "z": "q"}),
    ({Any(): {"x": int, Optional("y"): str}}, {"r1": {"x": 1}, "r2": {"x": 2, "y": "v"}}),
    ({Any(): str, Optional(str): int}, {"k": 1}),        # the optional key schema is tried before the wildcard
    ({Optional(str): int, str: str}, {"k": "v"}),        # mandatory key schemas before optional ones
    ({Optional(lambda k: k): str, Optional(str): int}, {"k": "v"}),  # the schema's order within a priority
    ({int: str}, {True: "bool is an int"}),
    ({"a": dict}, {"a": {"anything": [1]}}),
    ({"a": {}}, {"a": {}}),
    ({}, {}),
]


@pytest.mark.parametrize("schema, data", ACCEPTED)
def test_accepted_data_gives_an_equal_new_dict(schema, data):
    result = check(schema, data)
    assert result == data and result is not data
    assert type(result) is dict
    assert list(result) == list(data)


@pytest.mark.parametrize("schema, data", ACCEPTED[:3])
def test_outermost_call_gives_the_same(schema, data):
    assert Schema(schema).validate(data) == data


def test_values_are_the_objects_the_nested_validations_return():
    value = [1]
    result = check({"a": list, "b": lambda x: ("converted", x)}, {"a": value, "b": 2})
    assert result["a"] is value and result["b"] == ("converted", 2)
    assert check({"b": lambda x: ("converted", x)}, {"b": 2}, advanced_datatypes=False) == {"b": 2}


def test_nested_dicts_are_rebuilt():
    inner = {"x": 1}
    result = check({"a": {"x": int}}, {"a": inner})
    assert result == {"a": {"x": 1}} and result["a"] is not inner


def test_schema_order_within_a_priority_decides():
    # The same two key schemas in the other order: the first one takes the key and its value fails.
    with pytest.raises(SchemaTypeError) as info:
        check({Optional(str): int, Optional(lambda k: k): str}, {"k": "v"})
    assert (info.value.path, info.value.expected, info.value.data) == (["k"], int, "v")


def test_dict_subclass_as_schema_takes_the_dict_branch():
    class MySchemaDict(dict):
        pass

    assert check(MySchemaDict(a=int), {"a": 1}) == {"a": 1}
    with pytest.raises(SchemaMissingKeyError):
        check(MySchemaDict(a=int), {})


# ---- The type of the result -------------------------------------------------------------------------


class MyDict(dict):
    pass


class MyOrderedDict(collections.OrderedDict):
    pass


@pytest.mark.parametrize(
    "data, result_type",
    [
        (collections.OrderedDict([("b", 1), ("a", 2)]), collections.OrderedDict),
        (MyOrderedDict([("b", 1), ("a", 2)]), collections.OrderedDict),
        ({"b": 1, "a": 2}, dict),
        (MyDict(b=1, a=2), dict),
        (collections.defaultdict(int, b=1, a=2), dict),
    ],
)
def test_result_type_follows_the_data(data, result_type):
    result = check({"a": int, "b": int}, data)
    assert type(result) is result_type
    assert list(result.items()) == [("b", 1), ("a", 2)]


def test_nested_ordered_dicts_stay_ordered():
    data = {"outer": collections.OrderedDict([("y", 1), ("x", 2)])}
    result = check({"outer": {str: int}}, data)
    assert type(result) is dict and type(result["outer"]) is collections.OrderedDict
    assert list(result["outer"]) == ["y", "x"]


def test_ordered_dict_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.setattr(stravex, "OrderedDict", MyOrderedDict)
    assert type(check({"a": int}, MyOrderedDict(a=1))) is MyOrderedDict
    assert type(check({"a": int}, collections.OrderedDict(a=1))) is dict


@pytest.mark.parametrize("data", [[], None, "a", 5, types.MappingProxyType({"a": 1}), [("a", 1)]])
def test_data_that_is_no_dict_raises_schema_type_error(data):
    schema = {"a": int}
    obj = Schema(schema, ["root"])
    with pytest.raises(SchemaTypeError) as info:
        obj.validate(data, False, locations=TREE)
    error = info.value
    assert error.path is obj.path and error.expected is schema and error.data is data
    assert error.locations is TREE


def test_nested_value_that_is_no_dict():
    inner = {"b": int}
    with pytest.raises(SchemaTypeError) as info:
        check({"a": inner}, {"a": 5}, locations=TREE)
    assert info.value.path == ["a"] and info.value.expected is inner and info.value.data == 5
    assert info.value.locations is TREE


# ---- Key paths, and how nested validations are called ----------------------------------------------


class Recorder(stravex.Schema):
    """Records how it is called and its path at that moment."""

    def __init__(self, schema, path=None):
        super().__init__(schema, path)
        self.calls = []

    def validate(self, *args, **kwargs):
        self.calls.append((args, kwargs, list(self.path)))
        return super().validate(*args, **kwargs)


@pytest.mark.parametrize("flag", [True, False])
def test_keys_and_values_are_validated_with_the_calling_convention(flag):
    key, value = Recorder(str), Recorder(int)
    result = Schema({key: value}, ["r"]).validate({"k": 1}, False, locations=TREE, advanced_datatypes=flag)
    assert result == {"k": 1}
    assert key.calls == [(("k", False), {"locations": TREE, "advanced_datatypes": flag}, ["r"])]
    assert value.calls == [((1, False), {"locations": TREE, "advanced_datatypes": flag}, ["r", "k"])]
    assert key.calls[0][1]["locations"] is TREE


def test_literal_keys_are_not_tried_as_key_schemas():
    key = Recorder(str)
    assert check({"a": int, key: int}, {"a": 1, "b": 2}) == {"a": 1, "b": 2}
    assert [call[0][0] for call in key.calls] == ["b"]


def test_error_paths_name_the_failing_key():
    with pytest.raises(SchemaTypeError) as info:
        Schema({1: {2: {"three": int}}}, ["root"]).validate({1: {2: {"three": "x"}}}, False)
    assert info.value.path == ["root", 1, 2, "three"]


def test_a_shared_value_schema_object_is_rebound_per_key():
    inner = Optional({"x": int})
    error = missing({"a": inner, "b": inner}, {"a": {}, "b": {}})
    assert (error.path, error.keys) == ([["a"], ["b"]], ["x", "x"])
    assert inner.path == ["b"]


# ---- Key schemas ----------------------------------------------------------------------------------


def test_key_schema_may_change_the_key():
    assert check({Upper(): int}, {"ab": 1, "c": 2}) == {"AB": 1, "C": 2}
    assert check({Upper(): int}, {"ab": 1}, advanced_datatypes=False) == {"ab": 1}


def test_failing_key_test_moves_on_to_the_next_key_schema():
    result = check({digits: str, Any(): int}, {"12": "a", "x": 5})
    assert result == {12: "a", "x": 5}


def test_keys_that_collapse_into_one_leave_the_others_unsupported():
    with pytest.raises(SchemaUnsupportedKeyError) as info:
        check({Upper(): int}, {"a": 1, "A": 2})
    assert info.value.keys == {"a"}


def test_key_schema_that_is_no_optional_is_mandatory():
    assert check({Optional(int): str, Any(): int}, {"k": 5}) == {"k": 5}
    error = missing({int: str, Any(): int}, {"k": 5})
    assert (error.path, error.keys) == ([[]], [str(int)])
    error = missing({str: int}, {})
    assert (error.path, error.keys) == ([[]], [str(str)])


def test_data_keys_are_taken_in_priority_order():
    # A data key that is an Optional object ranks after the plain keys, so 'a' fails first.
    marker = Optional("m")
    with pytest.raises(SchemaTypeError) as info:
        check({Any(): int}, {marker: "bad", "a": "bad"})
    assert info.value.path == ["a"]


def test_exceptions_outside_the_schema_errors_propagate_from_key_tests():
    class Broken(Optional):
        def validate(self, *args, **kwargs):
            raise LookupError("broken key schema")

    with pytest.raises(LookupError):
        check({Broken(None): int, Any(): int}, {"k": 1})


def test_callable_key_schema_errors_only_move_on():
    def refuse(key):
        raise RuntimeError("never")

    assert check({Optional(refuse): int, Any(): int}, {"k": 1}) == {"k": 1}


# ---- Missing keys -----------------------------------------------------------------------------------


def test_missing_key_at_the_root():
    obj = Schema({"a": int, Optional("b"): str})
    with pytest.raises(SchemaMissingKeyError) as info:
        obj.validate({}, False, locations=TREE)
    error = info.value
    assert (error.path, error.keys) == ([[]], ["a"])
    assert error.path[0] is obj.path                      # the object's own path list, not a copy
    assert error.locations is TREE


def test_several_missing_keys_at_one_level():
    obj = Schema({"a": int, "b": int, 3: int}, ["r"])
    with pytest.raises(SchemaMissingKeyError) as info:
        obj.validate({"b": 1}, False)
    assert pairs(info.value) == sorted([(("r",), "a"), (("r",), "3")], key=repr)
    assert all(path is obj.path for path in info.value.path)


@pytest.mark.parametrize(
    "schema, data, paths, keys",
    [
        # every depth is gathered into one error; the walk goes on after a nested missing key
        ({"a": {"x": int}, "b": {"y": int}}, {"a": {}, "b": {}}, [["a"], ["b"]], ["x", "y"]),
        ({"a": {"b": {"c": {"d": int}}}, "e": int}, {"a": {"b": {"c": {}}}}, [[], ["a", "b", "c"]], ["e", "d"]),
        ({Any(): {"port": int}}, {"r1": {"port": 1}, "r2": {}}, [["r2"]], ["port"]),
        ({Optional("o"): {"x": int}}, {"o": {}}, [["o"]], ["x"]),
        ({str: {"x": int}}, {"k": {}}, [["k"]], ["x"]),
        # a missing key from one schema key's value: the next schema keys are still tried
        ({Optional(str): {"m": {"x": int}}, Any(): {"y": int}}, {"k": {"m": {}}}, [["k", "m"], ["k"]], ["x", "y"]),
        # the real key path, also where the missing key has the name of the dict that lacks it
        ({"a": {"a": int}}, {"a": {}}, [["a"]], ["a"]),
        ({"x": {"y": {"y": int}}}, {"x": {"y": {}}}, [["x", "y"]], ["y"]),
        ({"a": {"b": {"a": int}}}, {"a": {"b": {}}}, [["a", "b"]], ["a"]),
        ({1: {2: int}}, {1: {}}, [[1]], ["2"]),
        # missing and unsupported keys together: only the missing ones
        ({"a": int}, {"b": 1}, [[]], ["a"]),
        ({"a": {"x": int}}, {"a": {"z": 1}, "q": 2}, [["a"]], ["x"]),
    ],
)
def test_missing_keys_of_every_depth_in_one_error(schema, data, paths, keys):
    error = missing(schema, data, locations=TREE)
    assert (error.path, error.keys) == (paths, keys)
    assert error.locations is TREE


def test_several_missing_keys_in_a_dict_named_like_them():
    error = missing({"k": {"x": int, "k": int}}, {"k": {}})
    assert pairs(error) == sorted([(("k",), "x"), (("k",), "k")], key=repr)


def test_missing_keys_of_a_key_test_are_gathered():
    class KeyCheck(Optional):
        def validate(self, *args, **kwargs):
            raise SchemaMissingKeyError([["q"]], ["z"])

    error = missing({KeyCheck(None): int}, {"k": 1})
    assert (error.path, error.keys) == ([["q"]], ["z"])


def test_missing_key_error_without_keys_leaves_its_key_unsupported():
    class Empty(Schema):
        def validate(self, *args, **kwargs):
            raise SchemaMissingKeyError([], [])

    with pytest.raises(SchemaUnsupportedKeyError) as info:
        check({"a": Empty(None)}, {"a": 1})
    assert info.value.keys == {"a"} and info.value.path == []


def test_missing_keys_do_not_outlive_their_validation():
    obj = Schema({"a": {"x": int}})
    error = missing_from_object(obj, {"a": {}})
    assert (error.path, error.keys) == ([["a"]], ["x"])
    assert obj.missed == [["a"]]                 # the run's entries, shortened by the key they named
    before = obj.missed
    assert obj.validate({"a": {"x": 1}}, False) == {"a": {"x": 1}}
    assert obj.missed == [] and obj.missed is not before


def missing_from_object(obj, data):
    with pytest.raises(SchemaMissingKeyError) as info:
        obj.validate(data, False)
    return info.value


# ---- Unsupported keys -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "schema, data, wrong",
    [
        ({"a": int}, {"a": 1, "c": 2}, {"c"}),
        ({"a": int, Optional("b"): str}, {"a": 1, "c": 2, 3: 4}, {"c", 3}),
        ({"a": int, Optional(str): str}, {"a": 1, 5: "x"}, {5}),
        ({Optional(int): int}, {"s": 1}, {"s"}),
    ],
)
def test_unsupported_keys(schema, data, wrong):
    obj = Schema(schema, ["r"])
    with pytest.raises(SchemaUnsupportedKeyError) as info:
        obj.validate(data, False, locations=TREE)
    error = info.value
    assert type(error) is SchemaUnsupportedKeyError
    assert error.keys == wrong and type(error.keys) is set
    assert error.path is obj.path and error.locations is TREE


def test_unsupported_nested_key_ends_the_walk():
    # 'a' lacks 'x', but the unsupported key under 'b' propagates at once and alone.
    with pytest.raises(SchemaUnsupportedKeyError) as info:
        check({"a": {"x": int}, "b": {"y": int}}, {"a": {}, "b": {"y": 1, "z": 2}})
    assert info.value.path == ["b"] and info.value.keys == {"z"}


# ---- Value errors end the walk --------------------------------------------------------------------


def test_value_error_ends_the_walk_before_later_key_schemas():
    with pytest.raises(SchemaTypeError) as info:
        check({str: int, Any(): str}, {"k": "v"}, locations=TREE)
    error = info.value
    assert (error.path, error.expected, error.data) == (["k"], int, "v")
    assert error.locations is TREE


@pytest.mark.parametrize(
    "data, failing",
    [({"a": "x", "b": "y"}, ["a"]), ({"b": "y", "a": "x"}, ["b"]), ({"a": 1, "b": "y", "c": {}}, ["b"])],
)
def test_first_failing_value_in_data_order_is_reported(data, failing):
    with pytest.raises(SchemaTypeError) as info:
        check({"a": int, "b": int, Optional("c"): {"m": int}}, data)
    assert info.value.path == failing


@pytest.mark.parametrize(
    "schema, data, error_type",
    [
        ({"a": "lit"}, {"a": "other"}, SchemaValueError),
        ({"a": bytes}, {"a": "text"}, SchemaClassError),
        ({Optional("a"): int}, {"a": "x"}, SchemaTypeError),
        ({"a": int}, {"a": 1, "b": {}, "c": "x"}, SchemaUnsupportedKeyError),
    ],
)
def test_errors_of_matched_values(schema, data, error_type):
    with pytest.raises(error_type):
        check(schema, data)


def test_value_error_is_raised_although_keys_are_missing():
    with pytest.raises(SchemaTypeError):
        check({"a": int, "b": int}, {"a": "x"})


def test_exceptions_of_values_propagate_unchanged():
    class Broken(Schema):
        def validate(self, *args, **kwargs):
            raise LookupError("value")

    with pytest.raises(LookupError):
        check({"a": Broken(None)}, {"a": 1})


# ---- Deep and self-containing structures ----------------------------------------------------------


def test_deep_or_self_containing_structures_end_in_recursion_error():
    proc = run_python(
        """
        from zelvo.utils.stravex import Any, Schema

        schema = {}
        schema["a"] = schema
        data = {}
        for _ in range(200000):
            data = {"a": data}
        for d in (data, None):
            if d is None:
                d = {}
                d["a"] = d
            try:
                Schema(schema).validate(d, False)
            except RecursionError:
                print("RecursionError")

        wild = {}
        wild[Any()] = wild
        try:
            Schema(wild).validate(data, False)
        except RecursionError:
            print("RecursionError")
        """
    )
    assert proc.stdout.split() == ["RecursionError"] * 3
