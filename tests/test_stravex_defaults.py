"""zelvo.utils.stravex: defaults and fall-backs, applied by the outermost validation."""
import collections
import copy
import threading

import pytest

from zelvo.utils.exceptions import (
    SchemaError,
    SchemaFallbackError,
    SchemaFallbackLoopError,
    SchemaMissingKeyError,
    SchemaTypeError,
)
from zelvo.datastructures import ListDict
from zelvo.utils import stravex
from zelvo.utils.stravex import Any, Default, Fallback, ListOf, Optional, Or, Schema


def plain_keys(data):
    """Every key of nested dicts, at every depth."""
    if not isinstance(data, dict):
        return []
    return [key for key, value in data.items() for key in [key, *plain_keys(value)]]


# ---- Default --------------------------------------------------------------------------------------


def test_default_is_an_optional_schema_with_a_value():
    default = Default(int, 1)
    assert isinstance(default, Optional) and isinstance(default, Schema)
    assert (default.default, default.schema, default.schemaType, default.path) == (1, int, type, [])
    assert Schema.priority(default) == 2
    given = ["a"]
    assert Default(str, "x", given).path == ["a"] and Default(str, "x", given).path is not given
    assert Default(schema=str, default="x", path=["b"]).path == ["b"]


@pytest.mark.parametrize(
    ("default", "data", "result"),
    [
        (Default(int, 1), None, 1),
        (Default(int, 1), 7, 7),
        (Default(int, 1), True, True),
        (Default(str, "v"), "w", "w"),
        (Default({"a": int}, {"a": 0}), {"a": 3}, {"a": 3}),
    ],
)
def test_default_validate_fills_none_and_checks_the_rest(default, data, result):
    assert default.validate(data) == result


def test_default_validate_of_a_wrong_value_fails_at_its_path():
    with pytest.raises(SchemaTypeError) as excinfo:
        Default(int, 1, ["k"]).validate("x")
    assert excinfo.value.args == (["k"], int, "x")


def test_default_validate_does_not_apply_defaults_of_its_schema_unless_top():
    default = Default({"a": Default(int, 1)}, {})
    with pytest.raises(SchemaMissingKeyError):
        default.validate({})
    assert default.validate({}, True) == {"a": 1}


# A default placed into validated data is a new copy each time.
def test_default_validate_gives_a_fresh_copy_each_time():
    default = Default(list, [[0]])
    first, second = default.validate(None), default.validate(None)
    assert first == [[0]] and second == [[0]]
    assert first is not default.default and second is not first
    first[0].append(1)
    assert default.default == [[0]] and default.validate(None) == [[0]]


# ---- collect_defaults -----------------------------------------------------------------------------


def test_collect_defaults_of_a_dict_schema():
    schema = Schema({"a": Default(int, 1), "b": {"c": Default(str, "x"), "d": int}, "e": int, "f": {}})
    assert schema.collect_defaults() == {"a": 1, "b": {"c": "x"}}


@pytest.mark.parametrize(
    ("schema", "collected"),
    [
        (Schema({"a": int}), {}),
        (Schema({}), {}),
        (Schema(Default(int, 5)), 5),
        (Schema(Default(dict, {"a": 1})), {"a": 1}),
        (Schema(int), None),
        (Schema([Default(int, 1)]), None),
        (Schema(Optional({"a": Default(int, 1)})), None),
    ],
)
def test_collect_defaults_of_other_schemas(schema, collected):
    assert schema.collect_defaults() == collected


def test_collect_defaults_skips_defaults_inside_schema_objects():
    schema = Schema({"a": Schema({"b": Default(int, 1)}), "c": Or({"d": Default(int, 2)}), "e": ListOf(Default(int, 3))})
    assert schema.collect_defaults() == {}


# ---- apply_defaults -------------------------------------------------------------------------------


S = Schema({"a": Default(int, 1)})


@pytest.mark.parametrize(
    ("data", "result"),
    [(None, {"a": 1}), ({}, {"a": 1}), ({"a": 5}, {"a": 5}), ({"a": None}, {"a": None}), ({"b": 2}, {"b": 2, "a": 1})],
)
def test_apply_defaults_adds_what_the_data_lacks(data, result):
    before = copy.deepcopy(data)
    applied = S.apply_defaults(data)
    assert applied == result
    assert type(applied) is dict and applied is not data
    assert data == before


def test_apply_defaults_keeps_the_data_values_and_adds_after_them():
    leaf = [1, 2]
    schema = Schema({"a": Default(int, 1), "b": Default(int, 2), Optional("z"): list})
    applied = schema.apply_defaults({"z": leaf})
    assert applied == {"z": leaf, "a": 1, "b": 2}
    assert list(applied) == ["z", "a", "b"]
    assert applied["z"] is leaf


def test_apply_defaults_without_defaults():
    data = {"a": 1}
    assert Schema({"a": int}).apply_defaults(None) == {}
    assert Schema({"a": int}).apply_defaults(data) is data
    assert Schema(int).apply_defaults(None) is None
    assert Schema(int).apply_defaults(data) is data


def test_apply_defaults_below_nested_keys():
    schema = Schema({"x": {"y": Default(str, "v"), "w": {"u": Default(int, 0)}}})
    data = {"x": {"z": 1}}
    assert schema.apply_defaults(data) == {"x": {"z": 1, "y": "v", "w": {"u": 0}}}
    assert data == {"x": {"z": 1}}
    assert schema.apply_defaults(None) == {"x": {"y": "v", "w": {"u": 0}}}


def test_apply_defaults_fills_an_empty_section():
    schema = Schema({"x": {"y": Default(int, 1)}})
    for data in ({"x": {}}, {"x": None}):
        assert schema.apply_defaults(data) == {"x": {"y": 1}}
    assert schema.validate({"x": None}) == {"x": {"y": 1}}


# Key presence is no prefix match: "timeout" is absent although the data hold "timeout_seconds".
def test_a_key_that_only_starts_like_the_default_key_is_no_match():
    schema = Schema({"timeout": Default(int, 10), Optional("timeout_seconds"): int})
    assert schema.apply_defaults({"timeout_seconds": 5}) == {"timeout_seconds": 5, "timeout": 10}
    assert schema.validate({"timeout_seconds": 5}) == {"timeout_seconds": 5, "timeout": 10}
    other = Schema({"timeout_seconds": Default(int, 10), Optional("timeout"): int})
    assert other.validate({"timeout": 5}) == {"timeout": 5, "timeout_seconds": 10}


# Data keys are literal text: a default key with pattern characters is present when the data hold it.
@pytest.mark.parametrize("key", ["a+b", "x(", "a.c", "[r1]", "*"])
def test_a_data_key_equal_to_the_default_key_is_present(key):
    schema = Schema({key: Default(int, 1)})
    assert schema.apply_defaults({key: 7}) == {key: 7}
    assert schema.validate({key: 7}) == {key: 7}
    assert schema.validate({}) == {key: 1}


# A text key of the schema is a pattern that must match the whole data key.
@pytest.mark.parametrize(
    ("key", "data", "result"),
    [
        ("a.c", {"abc": 2}, {"abc": 2}),
        ("a.c", {"abcd": 2}, {"abcd": 2, "a.c": 1}),
        ("a+b", {"aab": 2}, {"aab": 2}),
        ("a+b", {"aabc": 2}, {"aabc": 2, "a+b": 1}),
        ("r1", {"r10": 2}, {"r10": 2, "r1": 1}),
    ],
)
def test_a_default_key_pattern_matches_whole_data_keys(key, data, result):
    assert Schema({key: Default(int, 1), Optional(str): int}).apply_defaults(data) == result


# A default is present when its key already holds a mapping in the data.
@pytest.mark.parametrize(
    ("schema", "data"),
    [
        (Schema({"a": Default(int, 5)}), {"a": {"b": 1}}),
        (Schema({"a": Default(int, 5)}), {"a": {}}),
        (Schema({"a": Default(int, 5)}), {"a": {"b": {"c": 1}}}),
        (Schema({"x": {"a": Default(int, 5)}}), {"x": {"a": {"b": 1}}}),
        (Schema({Any(): {"a": Default(int, 5)}}), {"h": {"a": {"b": 1}}}),
    ],
)
def test_a_mapping_in_the_data_is_never_replaced_by_a_default(schema, data):
    before = copy.deepcopy(data)
    assert schema.apply_defaults(data) == before
    with pytest.raises(SchemaError):
        schema.validate(data)


# A default placed into validated data is a new copy each time.
def test_apply_defaults_gives_fresh_copies():
    default = Default(list, [])
    schema = Schema({"a": default})
    first = schema.apply_defaults(None)
    first["a"].append(1)
    second = schema.apply_defaults({})
    assert second == {"a": []} and second["a"] is not first["a"] and second["a"] is not default.default
    assert default.default == []
    third = schema.validate({})
    third["a"].append(2)
    fourth = schema.validate({"a": None})
    assert fourth == {"a": []} and fourth["a"] is not third["a"]
    assert schema.validate(None) == {"a": []}
    assert default.default == []


# A default placed into validated data is a new copy each time.
def test_a_default_dict_is_split_into_its_leaves():
    default = Default(dict, {"x": [1]})
    schema = Schema({"a": default})
    assert schema.apply_defaults({"a": {"y": 2}}) == {"a": {"y": 2, "x": [1]}}
    for data in ({}, None):
        applied = schema.apply_defaults(data)
        assert applied == {"a": {"x": [1]}}
        assert applied["a"] is not default.default and applied["a"]["x"] is not default.default["x"]
    assert schema.apply_defaults({"a": {"x": [2]}}) == {"a": {"x": [2]}}


def test_a_present_none_is_turned_into_the_default():
    assert S.validate({"a": None}) == {"a": 1}
    assert S.validate({"a": 3}) == {"a": 3}
    assert S.validate({}) == {"a": 1}
    assert S.validate(None) == {"a": 1}
    with pytest.raises(SchemaTypeError) as excinfo:
        S.validate({"a": "x"})
    assert excinfo.value.args == (["a"], int, "x")


def test_validating_none_against_a_dict_schema_reports_missing_keys():
    with pytest.raises(SchemaMissingKeyError):
        Schema({"a": int}).validate(None)


def test_defaults_inside_schema_objects_are_not_collected():
    assert Schema({"a": Schema({"b": Default(int, 1)})}).apply_defaults({"a": {}}) == {"a": {}}
    assert Schema({"a": Or({"b": Default(int, 1)})}).apply_defaults({"a": {}}) == {"a": {}}
    assert Schema({"a": ListOf(Default(int, 0))}).validate({"a": [None, 5]}) == {"a": [0, 5]}


# ---- defaults below wildcards and optional keys ---------------------------------------------------

PORTS = Schema({Any(): {"port": Default(int, 22), Optional("user"): str}})


def test_defaults_below_a_wildcard_go_to_every_key_of_the_data():
    data = {"h1": {"user": "u"}, "h2": {"port": 23}, "h3": {}}
    assert PORTS.apply_defaults(data) == {"h1": {"user": "u", "port": 22}, "h2": {"port": 23}, "h3": {"port": 22}}
    assert PORTS.validate(data) == {"h1": {"user": "u", "port": 22}, "h2": {"port": 23}, "h3": {"port": 22}}
    assert data == {"h1": {"user": "u"}, "h2": {"port": 23}, "h3": {}}


def test_wildcard_keys_are_literal_text():
    # A data key is never a pattern: "h1" does not stand for "h10", nor "h.1" for "hx1".
    data = {"h1": {"port": 1}, "h10": {}, "h.1": {"port": 2}, "hx1": {}}
    assert PORTS.apply_defaults(data) == {"h1": {"port": 1}, "h10": {"port": 22}, "h.1": {"port": 2}, "hx1": {"port": 22}}
    assert PORTS.apply_defaults({"(": {}}) == {"(": {"port": 22}}


# An Any key with no data key to stand for adds nothing; no schema object becomes a data key.
@pytest.mark.parametrize("data", [None, {}])
def test_a_wildcard_without_data_keys_adds_nothing(data):
    applied = PORTS.apply_defaults(data)
    assert applied == {} and type(applied) is dict and applied is not data
    assert PORTS.validate(data) == {}


def test_defaults_below_two_wildcards_follow_the_data():
    schema = Schema({Any(): {Any(): {"t": Default(int, 0)}}})
    data = {"a": {"x": {}}, "b": {"y": {"u": 1}}}
    assert schema.apply_defaults(data) == {"a": {"x": {"t": 0}}, "b": {"y": {"u": 1, "t": 0}}}


def test_defaults_below_wildcards_mixed_with_plain_keys():
    schema = Schema({"devices": {Any(): {"interfaces": {Any(): {"mtu": Default(int, 1500)}}}}})
    data = {"devices": {"r1": {"interfaces": {"e0": {}, "e1": {"mtu": 9000}}}, "r10": {"interfaces": {"e5": {}}}}}
    assert schema.apply_defaults(data) == {
        "devices": {"r1": {"interfaces": {"e0": {"mtu": 1500}, "e1": {"mtu": 9000}}}, "r10": {"interfaces": {"e5": {"mtu": 1500}}}}
    }


# Optional keys on the way to a default become plain keys of the data.
@pytest.mark.parametrize(
    ("data", "result"),
    [
        (None, {"a": {"b": 1}}),
        ({}, {"a": {"b": 1}}),
        ({"a": {"b": 2}}, {"a": {"b": 2}}),
        ({"a": {"c": 3}}, {"a": {"c": 3, "b": 1}}),
        ({"a": {}}, {"a": {"b": 1}}),
    ],
)
def test_optional_keys_on_the_way_to_a_default_are_plain_keys(data, result):
    schema = Schema({Optional("a"): {"b": Default(int, 1)}})
    applied = schema.apply_defaults(data)
    assert applied == result
    assert all(type(key) is str for key in plain_keys(applied))


# Optional keys on the way to a default become plain keys of the data.
def test_optional_and_wildcard_keys_on_the_way_to_a_default():
    schema = Schema({Optional("a"): {Any(): {"t": Default(int, 1)}}})
    assert schema.apply_defaults({"a": {"k": {"z": 0}}}) == {"a": {"k": {"z": 0, "t": 1}}}
    assert schema.apply_defaults({}) == {}
    assert schema.validate({"a": {"k": {}}}) == {"a": {"k": {"t": 1}}}


# Assumption: a type key on the way to a default stands, like Any, for the data keys that pass it.
def test_a_type_key_on_the_way_to_a_default_stands_for_the_keys_that_pass_it():
    schema = Schema({Optional(int): {"n": Default(int, 0)}, str: {"port": Default(int, 22)}})
    data = {"h1": {}, 5: {"n": 1}, "h2": {"port": 23}}
    applied = schema.apply_defaults(data)
    assert applied == {"h1": {"port": 22}, 5: {"n": 1}, "h2": {"port": 23}}
    assert all(type(key) in (str, int) for key in plain_keys(applied))
    assert Schema({str: {"port": Default(int, 22)}}).apply_defaults(None) == {}


class CountingMapping(collections.abc.Mapping):
    """A mapping that counts the look-ups of its values, in every mapping of its class."""

    lookups = 0

    def __init__(self, items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        CountingMapping.lookups += 1
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


def nested_keys(depth, key, leaf, cls=dict):
    """`leaf` below `depth` levels of mappings of the class `cls` with the one key `key`."""
    for _ in range(depth):
        leaf = cls({key: leaf})
    return leaf


# Each level of the data below key schemas is looked up a few times, however deep the default lies
# (a walk from the top for each key schema would look each level up once per key schema below it).
@pytest.mark.parametrize("key", [Any(), str, Optional(str)], ids=["Any", "type", "Optional type"])
@pytest.mark.parametrize(
    ("method", "leaf", "value"), [("apply_defaults", Default(int, 1), 1), ("apply_fallback", Fallback(int, "top"), 5)]
)
def test_a_deep_default_below_key_schemas_walks_each_level_a_few_times(key, method, leaf, value):
    depth = 400
    schema = Schema({"top": int, **nested_keys(depth, key, {"x": leaf})})
    data = CountingMapping({"top": 5, "k": nested_keys(depth - 1, "k", CountingMapping({}), cls=CountingMapping)})
    CountingMapping.lookups = 0
    applied = getattr(schema, method)(data)
    assert CountingMapping.lookups <= 10 * depth
    assert applied == {"top": 5, **nested_keys(depth, "k", {"x": value})}


# ---- whole-schema defaults ------------------------------------------------------------------------


def test_a_default_as_the_whole_schema():
    assert Schema(Default(dict, {"a": 1})).apply_defaults({"b": 2}) == {"b": 2, "a": 1}
    assert Schema(Default(int, 5)).apply_defaults(None) == 5
    assert Schema(Default(int, 5)).apply_defaults(7) == 7
    assert Schema(Default(int, 5)).validate(None) == 5
    assert Schema(Default(int, 5)).validate(7) == 7
    assert Schema(Default(dict, {"a": 1})).validate({"b": 2}) == {"b": 2, "a": 1}


# A default placed into validated data is a new copy each time.
def test_a_whole_schema_default_is_a_fresh_copy():
    default = Default(dict, {"a": [1]})
    schema = Schema(default)
    first = schema.apply_defaults(None)
    assert first == {"a": [1]} and first is not default.default
    validated = schema.validate(None)
    assert validated == {"a": [1]} and validated is not default.default and validated["a"] is not default.default["a"]
    validated["a"].append(2)
    lists = Schema(Default(list, []))
    assert lists.validate(None) == [] and lists.validate(None) is not lists.validate(None)
    assert schema.validate(None) == {"a": [1]}


# ---- Fallback -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "target"),
    [("a.b.c", ("a", "b", "c")), ("x", ("x",)), ("a..b", ("a", "", "b")), ("", ("",))],
)
def test_fallback_target_is_the_text_split_at_dots(text, target):
    fallback = Fallback(str, text)
    assert fallback.fallback == target and type(fallback.fallback) is tuple
    assert isinstance(fallback, Optional) and fallback.schema is str and fallback.path == []


def test_fallback_constructor_arguments():
    assert Fallback(schema=int, fallback="a").fallback == ("a",)
    with pytest.raises(AttributeError):
        Fallback(str, 5)
    with pytest.raises(TypeError):
        Fallback(str)
    with pytest.raises(TypeError):
        Fallback(str, "a", ["p"])


FB = Schema({"a": Fallback(str, "b"), Optional("b"): str})


def test_a_missing_key_takes_the_value_of_its_target():
    data = {"b": "x"}
    assert FB.apply_fallback(data) == {"b": "x", "a": "x"}
    assert data == {"b": "x"}
    assert FB.validate({"b": "x"}) == {"b": "x", "a": "x"}


def test_a_present_key_keeps_its_value():
    data = {"a": "y", "b": "x"}
    applied = FB.apply_fallback(data)
    assert applied == data and applied is not data


# A fall-back's target is looked up only when its own key is missing.
def test_a_present_key_needs_no_target():
    assert FB.apply_fallback({"a": "y"}) == {"a": "y"}
    assert FB.validate({"a": "y"}) == {"a": "y"}


# A fall-back whose key holds a mapping in the data is present: the mapping is never replaced.
def test_a_mapping_in_the_data_is_never_replaced_by_a_fallback():
    schema = Schema({"a": Fallback(str, "b"), "b": str})
    assert schema.apply_fallback({"a": {"x": 1}, "b": "B"}) == {"a": {"x": 1}, "b": "B"}
    with pytest.raises(SchemaTypeError):
        schema.validate({"a": {"x": 1}, "b": "B"})


def test_a_missing_target_fails():
    with pytest.raises(SchemaFallbackError) as excinfo:
        FB.apply_fallback({"c": 1})
    assert excinfo.value.args == (("b",), {"c": 1})
    assert excinfo.value.__cause__ is None
    assert isinstance(excinfo.value.__context__, ValueError)


def test_validating_none_finds_no_target():
    with pytest.raises(SchemaFallbackError) as excinfo:
        FB.validate(None)
    assert excinfo.value.args == (("b",), {})


def test_a_present_none_is_validated_as_it_stands():
    with pytest.raises(SchemaTypeError) as excinfo:
        FB.validate({"a": None, "b": "x"})
    assert excinfo.value.args == (["a"], str, None)


def test_apply_fallback_without_fallbacks_returns_the_data_itself():
    data = {"a": 1}
    assert Schema({"a": int}).apply_fallback(data) is data
    assert Schema(int).apply_fallback(data) is data
    assert Schema({"a": int}).collect_fallbacks() == {}
    assert Schema(int).collect_fallbacks() is None


def test_collect_fallbacks_gives_the_fallback_objects():
    fallback = Fallback(str, "b")
    assert Schema({"x": {"a": fallback}, "b": str}).collect_fallbacks() == {"x": {"a": fallback}}
    assert Schema(fallback).collect_fallbacks() is fallback


def test_a_nested_target_must_be_a_leaf_of_the_data():
    schema = Schema({"v": Fallback(int, "x.y"), Optional("x"): {Optional("y"): int}})
    assert schema.apply_fallback({"x": {"y": 1}}) == {"x": {"y": 1}, "v": 1}
    with pytest.raises(SchemaFallbackError) as excinfo:
        schema.apply_fallback({"x": {"y": {"z": 1}}})
    assert excinfo.value.args == (("x", "y"), {"x": {"y": {"z": 1}}})


def test_a_missing_target_reports_the_data_filled_so_far():
    schema = Schema({"a": Fallback(str, "c"), "b": Fallback(str, "missing"), Optional("c"): str})
    with pytest.raises(SchemaFallbackError) as excinfo:
        schema.apply_fallback({"c": "C"})
    assert excinfo.value.args == (("missing",), {"c": "C", "a": "C"})


def test_the_filled_key_shares_the_targets_value():
    data = {"b": ["x"]}
    applied = Schema({"a": Fallback(list, "b"), "b": list}).apply_fallback(data)
    assert applied["a"] is data["b"] and applied["b"] is data["b"]


def test_defaults_are_in_place_before_fallbacks():
    schema = Schema({"a": Fallback(int, "b"), "b": Default(int, 7)})
    assert schema.validate({}) == {"b": 7, "a": 7}
    assert schema.validate({"b": 1}) == {"b": 1, "a": 1}
    assert schema.validate({"a": 2}) == {"a": 2, "b": 7}


# Key presence is no prefix match: "timeout" is absent although the data hold "timeout_seconds".
def test_a_key_that_only_starts_like_the_fallback_key_is_no_match():
    schema = Schema({"timeout": Fallback(int, "default_timeout"), Optional("timeout_seconds"): int, "default_timeout": int})
    data = {"timeout_seconds": 5, "default_timeout": 30}
    assert schema.apply_fallback(data) == {"timeout_seconds": 5, "default_timeout": 30, "timeout": 30}
    assert schema.validate(data) == {"timeout_seconds": 5, "default_timeout": 30, "timeout": 30}


# Data keys are literal text: a fall-back key with pattern characters is present when the data hold it.
def test_a_data_key_equal_to_the_fallback_key_is_present():
    schema = Schema({"a+b": Fallback(int, "c"), "c": int})
    assert schema.apply_fallback({"a+b": 1, "c": 2}) == {"a+b": 1, "c": 2}
    assert schema.apply_fallback({"c": 2}) == {"c": 2, "a+b": 2}


def test_fallbacks_below_a_wildcard():
    schema = Schema({"defaults": {"user": str}, Any(): {"user": Fallback(str, "defaults.user"), Optional("host"): str}})
    data = {"defaults": {"user": "u"}, "r1": {"host": "h"}, "r2": {"user": "v"}}
    expected = {"defaults": {"user": "u"}, "r1": {"host": "h", "user": "u"}, "r2": {"user": "v"}}
    assert schema.apply_fallback(data) == expected
    assert schema.validate(data) == expected


# Optional keys on the way to a fall-back become plain keys of the data.
def test_optional_keys_on_the_way_to_a_fallback_are_plain_keys():
    schema = Schema({Optional("o"): {"a": Fallback(str, "b")}, "b": str})
    applied = schema.apply_fallback({"o": {}, "b": "x"})
    assert applied == {"o": {"a": "x"}, "b": "x"}
    assert all(type(key) is str for key in plain_keys(applied))


# ---- fall-back chains and loops -------------------------------------------------------------------


def chain():
    return Schema({"a": Fallback(str, "b"), "b": Fallback(str, "c"), "c": str})


@pytest.mark.parametrize(
    ("data", "result"),
    [
        ({"b": "B", "c": "C"}, {"b": "B", "c": "C", "a": "C"}),
        ({"c": "C"}, {"c": "C", "a": "C", "b": "C"}),
        ({"a": "A", "c": "C"}, {"a": "A", "c": "C", "b": "C"}),
    ],
)
def test_a_chain_is_followed_to_its_end(data, result):
    assert chain().apply_fallback(data) == result
    assert chain().validate(data) == result


def test_a_resolved_chain_stays_resolved():
    schema = chain()
    first = schema.schema["a"]
    assert schema.collect_fallbacks() == {"a": first, "b": schema.schema["b"]}
    assert first.fallback == ("c",)
    assert schema.schema["b"].fallback == ("c",)
    assert schema.apply_fallback({"c": "C"}) == {"c": "C", "a": "C", "b": "C"}
    assert first.fallback == ("c",)
    # The rebound target goes wherever the object goes.
    assert Schema({"x": first, "c": str}).apply_fallback({"c": "z"}) == {"c": "z", "x": "z"}


def test_a_fallback_to_itself_is_a_loop():
    schema = Schema({"a": Fallback(str, "a")})
    for call in (schema.collect_fallbacks, lambda: schema.apply_fallback({"a": "x"}), lambda: schema.validate({"a": "x"})):
        with pytest.raises(SchemaFallbackLoopError) as excinfo:
            call()
        assert excinfo.value.args == (("a",), ("a",))


def test_a_nested_fallback_to_itself_is_a_loop():
    with pytest.raises(SchemaFallbackLoopError) as excinfo:
        Schema({"x": {"y": Fallback(str, "x.y")}}).validate({"x": {"y": "v"}})
    assert excinfo.value.args == (("x", "y"), ("x", "y"))


def test_two_fallbacks_in_a_loop():
    schema = Schema({"a": Fallback(str, "b"), "b": Fallback(str, "a")})
    with pytest.raises(SchemaFallbackLoopError) as excinfo:
        schema.validate({"a": "x", "b": "y"})
    assert excinfo.value.args == (("a",), ("b",))
    # The first attempt left "a" targeting itself.
    with pytest.raises(SchemaFallbackLoopError) as excinfo:
        schema.validate({"a": "x", "b": "y"})
    assert excinfo.value.args == (("a",), ("a",))


def test_three_fallbacks_in_a_loop():
    schema = Schema({"a": Fallback(str, "b"), "b": Fallback(str, "c"), "c": Fallback(str, "a")})
    with pytest.raises(SchemaFallbackLoopError) as excinfo:
        schema.apply_fallback({})
    assert excinfo.value.args == (("c",), ("a",))
    assert excinfo.value.__cause__ is None


# A value that is neither a mapping nor None on the way to a default or a fall-back is not replaced:
# the validation reports it instead of accepting the data with the value gone.
@pytest.mark.parametrize(
    "schema, data",
    [
        ({"x": {"y": Default(int, 1)}}, {"x": 5}),
        ({Any(): {"port": Default(int, 22)}}, {"h1": 5}),
        ({"x": {"y": Fallback(int, "z")}, "z": int}, {"x": "text", "z": 1}),
    ],
)
def test_a_scalar_on_the_way_is_kept_and_reported(schema, data):
    compiled = Schema(schema)
    assert compiled.apply_fallback(compiled.apply_defaults(data)) == data
    with pytest.raises(SchemaTypeError):
        compiled.validate(data)


class ListedElsewhere(ListDict):
    """A ListDict of the caller's: the engine then lists and rebuilds the data through it."""


@pytest.mark.parametrize(
    "schema, data",
    [
        ({"a": Default(int, 1), Optional("b"): {"c": int}}, {"b": {"c": 2}}),
        ({Any(): {"port": Default(int, 22)}}, {"h1": {"user": "u", "tags": {}}, "h2": {"port": 23}}),
        ({"x": {"y": Default(int, 1)}, Optional("z"): list}, {"x": None, "z": [1, {"k": 2}]}),
        ({"a": Fallback(str, "b.c"), "b": {"c": str}}, {"b": {"c": "v"}}),
    ],
)
def test_the_data_is_listed_and_rebuilt_as_listdict_does(schema, data, monkeypatch):
    compiled = Schema(schema)
    ours = compiled.apply_fallback(compiled.apply_defaults(copy.deepcopy(data)))
    monkeypatch.setattr(stravex, "ListDict", ListedElsewhere)
    theirs = compiled.apply_fallback(compiled.apply_defaults(copy.deepcopy(data)))
    assert ours == theirs


# ---- the keys inside a default's own value ---------------------------------------------------------

KEY_OBJECTS = [int, len, Optional("x"), Any(), "a.c", "(", 5]


# Keys inside a default's value are data: never key schemas, patterns or markers to unwrap.
@pytest.mark.parametrize("key", KEY_OBJECTS, ids=repr)
@pytest.mark.parametrize(
    "schema, data, result",
    [
        (lambda value: {"a": Default(dict, value)}, {}, lambda value: {"a": value}),
        (lambda value: {"a": Default(dict, value)}, None, lambda value: {"a": value}),
        (lambda value: {"a": Default(dict, value)}, {"a": {"y": 2}}, lambda value: {"a": {"y": 2, **value}}),
        (lambda value: {"a": Default(dict, value)}, {"a": {"abc": 2}}, lambda value: {"a": {"abc": 2, **value}}),
        (lambda value: {"n": {"a": Default(dict, value)}}, {"n": {}}, lambda value: {"n": {"a": value}}),
        (lambda value: {Any(): {"a": Default(dict, value)}}, {"h": {}}, lambda value: {"h": {"a": value}}),
        (lambda value: Default(dict, value), {"b": 2}, lambda value: {"b": 2, **value}),
        (lambda value: Default(dict, value), None, lambda value: value),
    ],
    ids=["absent", "none", "merged", "merged-beside-a-pattern-match", "nested", "below-any", "whole", "whole-none"],
)
def test_keys_inside_a_default_are_data(key, schema, data, result):
    value = {key: "v"}
    compiled = Schema(schema(value))
    assert comparable(compiled.apply_defaults(copy.deepcopy(data))) == comparable(result(value))
    assert comparable(compiled.validate(copy.deepcopy(data))) == comparable(result(value))


def comparable(data):
    """Nested dicts with every schema-object key (copied with its default) shown by its class and schema."""
    if not isinstance(data, dict):
        return data
    return {(type(key), key.schema) if isinstance(key, Schema) else key: comparable(value) for key, value in data.items()}


def test_a_default_value_key_present_in_the_data_is_kept():
    schema = Schema({"a": Default(dict, {int: "i", "k": "d"})})
    assert schema.validate({"a": {int: "mine"}}) == {"a": {int: "mine", "k": "d"}}


# A default keeps its own type: it is copied, never taken apart and rebuilt, where the data lacks it.
@pytest.mark.parametrize(
    "default",
    [collections.OrderedDict([("y", 1), ("x", 2)]), collections.defaultdict(list, {"x": [1]}),
     collections.Counter("aab"), type("Settings", (dict,), {})(x=1)],
    ids=lambda value: type(value).__name__,
)
@pytest.mark.parametrize("data", [None, {}], ids=["none", "empty"])
def test_a_default_mapping_keeps_its_type(default, data):
    for schema, pick in [(Schema({"a": Default(dict, default)}), lambda result: result["a"]),
                         (Schema({Optional("o"): {"a": Default(dict, default)}}), lambda result: result["o"]["a"])]:
        for result in (schema.apply_defaults(copy.copy(data)), schema.validate(copy.copy(data))):
            assert type(pick(result)) is type(default) and pick(result) == default
            assert pick(result) is not default
    whole = Schema(Default(dict, default)).validate(None)
    assert type(whole) is type(default) and whole == default and whole is not default


def numbers():
    yield 1


UNCOPYABLE = {
    "lock": lambda: threading.Lock(),
    "open file": lambda: open(__file__, encoding="utf-8"),
    "generator": numbers,
    "method of a lock": lambda: threading.Lock().acquire,
}


# A default that cannot be copied is handed out itself; all others are copied afresh each time.
@pytest.mark.parametrize("make", UNCOPYABLE.values(), ids=UNCOPYABLE.keys())
def test_a_default_that_cannot_be_copied_is_handed_out_itself(make):
    value = make()
    try:
        schema = Schema({"a": Default(object_schema, value), Optional("l"): list})
        for data in ({}, None, {"a": None}, {"l": []}):
            assert schema.validate(data)["a"] is value
        assert schema.apply_defaults({})["a"] is value
        assert Schema(Default(object_schema, value)).validate(None) is value
        assert Default(object_schema, value).validate(None) is value
        mixed = Schema({"a": Default(object_schema, value), "b": Default(list, [1])})
        first, second = mixed.validate({}), mixed.validate({})
        assert first["a"] is value and first["b"] == [1] and first["b"] is not second["b"]
    finally:
        getattr(value, "close", lambda: None)()


def object_schema(value):
    return value
