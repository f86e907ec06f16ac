"""zelvo.utils.stravex: the module, Schema objects, their text forms and the dispatch of validate."""
import collections
import inspect
import re

import pytest

from conftest import run_python
from zelvo.utils import exceptions, locations, utils
from zelvo.utils import stravex
from zelvo.utils.exceptions import (
    SchemaClassError,
    SchemaError,
    SchemaMissingKeyError,
    SchemaTypeError,
    SchemaValueError,
)
from zelvo.utils.stravex import Any, Optional, Schema

ERROR_NAMES = [
    "SchemaClassError", "SchemaEmptyParserError", "SchemaError", "SchemaFallbackError", "SchemaFallbackLoopError",
    "SchemaMissingKeyError", "SchemaTypeError", "SchemaUnsupportedKeyError", "SchemaValueError",
]
# Every name the module binds, in the order of its body, once all its classes are there.
MODULE_NAMES = [
    "re", "OrderedDict", "ListDict", *ERROR_NAMES, "Location", "chainget",
    "Schema", "Optional", "Any", "And", "Or", "Default", "Fallback", "Use", "ListOf", "PathAwareUse", "Path",
]
# The names this module has from its first version on.
FIRST_NAMES = [n for n in MODULE_NAMES if n not in {"ListDict", "And", "Or", "Default", "Fallback", "Use", "ListOf",
                                                    "PathAwareUse"}]

TREE = {"a": {}}  # stands for a caller's locations tree: the engine only hands it on


# ---- The module ------------------------------------------------------------------------------------


def test_namespace_in_order():
    names = [n for n in vars(stravex) if not n.startswith("__")]
    assert set(FIRST_NAMES) <= set(names) <= set(MODULE_NAMES)
    assert names == [n for n in MODULE_NAMES if n in names]
    keys = list(vars(stravex))
    assert keys.index("chainget") < keys.index("__all__") < keys.index("Schema")


def test_all_lists_the_public_classes():
    assert stravex.__all__ == ["Schema", "Optional", "Any", "Or", "ListOf", "Default", "Fallback", "Use", "And"]
    assert type(stravex.__all__) is list


def test_imported_names_are_the_objects_of_their_modules():
    assert stravex.re is re
    assert stravex.OrderedDict is collections.OrderedDict
    for name in ERROR_NAMES:
        assert getattr(stravex, name) is getattr(exceptions, name), name
    assert stravex.Location is locations.Location
    assert stravex.chainget is utils.chainget


def test_importing_the_module_imports_its_chain():
    run_python(
        """
        import sys
        chain = ["zelvo.utils.locations", "zelvo.utils.dicts", "zelvo.utils.strings", "zelvo.utils.exceptions",
                 "zelvo.utils.utils"]
        assert not any(name in sys.modules for name in chain)
        import zelvo.utils.stravex
        missing = [name for name in chain if name not in sys.modules]
        assert not missing, missing
        """
    )


@pytest.mark.parametrize(
    "cls, bases",
    [("Schema", (object,)), ("Optional", ("Schema",)), ("Any", ("Optional",)), ("Path", (tuple,))],
)
def test_classes_and_their_bases(cls, bases):
    cls = getattr(stravex, cls)
    assert cls.__bases__ == tuple(getattr(stravex, b) if isinstance(b, str) else b for b in bases)
    assert cls.__module__ == "zelvo.utils.stravex"
    assert isinstance(cls, type)


def test_schema_methods_in_order_and_identity_semantics():
    own = [n for n in vars(Schema) if not n.startswith("__")]
    later = ["collect_defaults", "collect_fallbacks", "apply_defaults", "apply_fallback"]
    assert own == [n for n in ["priority", *later, "validate"] if n in own]
    assert {"priority", "validate"} <= set(own)
    dunders = [n for n in vars(Schema) if n in {"__init__", "__str__", "__repr__"}]
    assert dunders == ["__init__", "__str__", "__repr__"]
    assert list(vars(Schema)).index("__repr__") < list(vars(Schema)).index("priority")
    assert "__eq__" not in vars(Schema) and "__hash__" not in vars(Schema)
    assert isinstance(vars(Schema)["priority"], classmethod)
    a, b = Schema(1), Schema(1)
    assert a != b and a == a and len({a, b}) == 2


def test_optional_defines_nothing_and_any_only_its_constructor():
    assert [n for n in vars(Optional) if not n.startswith("__")] == []
    assert "__init__" not in vars(Optional) and "validate" not in vars(Optional)
    assert [n for n in vars(Any) if not n.startswith("__")] == []
    assert "__init__" in vars(Any) and "validate" not in vars(Any)


@pytest.mark.parametrize(
    "function, signature",
    [
        (Schema.__init__, "(self, schema, path=None)"),
        (Schema.validate, "(self, data, top=True, locations=None, advanced_datatypes=True)"),
        (Schema.priority, "(obj)"),
        (Schema.__str__, "(self)"),
        (Schema.__repr__, "(self)"),
        (Any.__init__, "(self, path=None)"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_priority_names_its_class_parameter_self():
    assert list(inspect.signature(vars(Schema)["priority"].__func__).parameters) == ["self", "obj"]


def test_docstrings():
    assert Optional.__doc__ == "Optional Class (Schema)\n\n    Marks an optional part of the schema.\n    "
    assert Any.__doc__ == (
        "Any Class (Optional, Schema)\n\n    Marks a section of a schema that matches anything. This is effectively a\n"
        "    wildcard (*).\n\n    Note that Any is also Optional.\n    "
    )
    doc = Schema.__doc__
    assert doc.splitlines()[0] == "Schema class"
    assert "Schema(str).validate('a string')" in doc
    assert "Schema({'a': str}).validate({'a': 'some string'})" in doc


def test_documented_uses():
    text = "a string"
    assert Schema(str).validate(text) is text
    data = {"a": "some string"}
    assert Schema({"a": str}).validate(data) == data


# ---- Construction ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "schema, schema_type",
    [(5, int), ("a", str), (str, type), ({"a": int}, dict), (None, type(None)), ([int], list),
     (len, type(len)), (collections.OrderedDict(), collections.OrderedDict)],
)
def test_constructor_sets_four_attributes(schema, schema_type):
    obj = Schema(schema)
    assert obj.schema is schema
    assert obj.schemaType is schema_type
    assert obj.missed == [] and type(obj.missed) is list
    assert obj.path == [] and type(obj.path) is list
    assert set(vars(obj)) == {"schema", "schemaType", "missed", "path"}


def test_wrapped_schema_object_gives_its_class_as_schema_type():
    inner = Optional(int)
    assert Schema(inner).schemaType is Optional and Schema(inner).schema is inner
    assert Schema(Any()).schemaType is Any


def test_each_object_gets_its_own_lists():
    a, b = Schema(1), Schema(1)
    assert a.missed is not b.missed and a.path is not b.path


@pytest.mark.parametrize("path", [None, [], (), "", 0, False])
def test_false_path_gives_a_new_empty_list(path):
    obj = Schema("a", path)
    assert obj.path == [] and type(obj.path) is list and obj.path is not path


def test_path_is_a_copy_of_the_callers_list():
    given = ["k", 0]
    obj = Schema("a", path=given)
    assert obj.path == ["k", 0] and obj.path is not given
    given.append("later")
    assert obj.path == ["k", 0]
    obj2 = Schema(schema="a", path=given)
    assert obj2.path == ["k", 0, "later"]


@pytest.mark.parametrize("path", [("k",), "k", 3, object()])
def test_true_path_without_copy_raises_attribute_error(path):
    with pytest.raises(AttributeError):
        Schema("a", path)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, [], 3), {}), ((1,), {"paths": []}), ((), {"path": []})])
def test_wrong_argument_lists_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        Schema(*args, **kwargs)


def test_optional_is_built_by_the_schema_constructor():
    given = ["a", "b"]
    opt = Optional(int, given)
    assert (opt.schema, opt.schemaType, opt.missed, opt.path) == (int, type, [], ["a", "b"])
    assert opt.path is not given
    assert Optional(schema="x", path=None).path == []


def test_any_holds_the_wildcard_text():
    wildcard = Any()
    assert wildcard.schema == "*" and wildcard.schemaType is str
    assert wildcard.path == [] and wildcard.missed == []
    given = ["a"]
    assert Any(given).path == ["a"] and Any(given).path is not given
    assert Any(path=given).path == ["a"]


@pytest.mark.parametrize("arg", [int, "name", ("a",)])
def test_any_takes_no_schema(arg):
    with pytest.raises(AttributeError):
        Any(arg)  # bound to `path`, which has no copy()


def test_any_rejects_a_schema_keyword():
    with pytest.raises(TypeError):
        Any(schema=int)


def test_classes_can_be_subclassed():
    class Mine(Schema):
        extra = 1

    obj = Mine(int, ["p"])
    assert isinstance(obj, Schema) and obj.path == ["p"] and obj.extra == 1
    obj.note = "kept"
    assert obj.note == "kept"

    class MyAny(Any):
        pass

    assert MyAny().schema == "*"


# ---- Text forms -----------------------------------------------------------------------------------


class Formatted:
    def __format__(self, format_spec):
        return f"formatted[{format_spec}]"

    def __str__(self):
        return "plain"


class Mine(Schema):
    pass


@pytest.mark.parametrize(
    "obj, text",
    [
        (Schema(5, path=["x", 0]), "Schema x.0 (int) 5"),
        (Schema(5), "Schema  (int) 5"),
        (Schema(str), "Schema  (type) <class 'str'>"),
        (Any(), "Any  (str) *"),
        (Optional(int, ["a", "b"]), "Optional a.b (type) <class 'int'>"),
        (Schema({"a": 1}, ["r"]), "Schema r (dict) {'a': 1}"),
        (Schema("text", [None, 1.5]), "Schema None.1.5 (str) text"),
        (Schema(None), "Schema  (NoneType) None"),
        (Mine(3), "Mine  (int) 3"),
        (Schema(Formatted()), "Schema  (Formatted) formatted[]"),
    ],
)
def test_text_forms(obj, text):
    assert str(obj) == text
    assert repr(obj) == text


def test_text_form_shows_a_wrapped_object():
    inner = Optional(int, ["k"])
    assert str(Schema(inner)) == "Schema  (Optional) Optional k (type) <class 'int'>"


def test_repr_calls_str_through_the_instance():
    class Custom(Schema):
        def __str__(self):
            return "custom text"

    assert repr(Custom(1)) == "custom text"


def test_text_form_follows_a_rebound_path():
    inner = Schema(5)
    Schema(inner, ["a", "b"]).validate(5, False)
    assert str(inner) == "Schema a.b (int) 5"


# ---- priority ---------------------------------------------------------------------------------------


class MyOptional(Optional):
    pass


class MyAny(Any):
    pass


@pytest.mark.parametrize(
    "obj, rank",
    [
        (Any(), 3), (MyAny(), 3), (Optional("a"), 2), (MyOptional("a"), 2), ("a", 1), (Schema("a"), 1),
        (int, 1), (None, 1), (Optional, 1), (Any, 1),
    ],
)
def test_priority(obj, rank):
    assert Schema.priority(obj) == rank and type(Schema.priority(obj)) is int
    assert Schema.priority(obj=obj) == rank
    assert Schema(1).priority(obj) == rank
    assert Optional.priority(obj) == rank


def test_priority_looks_the_marker_classes_up_at_each_call(monkeypatch):
    wildcard = Any()
    monkeypatch.setattr(stravex, "Any", MyAny)
    assert Schema.priority(wildcard) == 2      # still an Optional
    assert Schema.priority(MyAny()) == 3
    monkeypatch.setattr(stravex, "Optional", MyOptional)
    assert Schema.priority(Optional("a")) == 1
    assert Schema.priority(MyOptional("a")) == 2


# ---- validate: types --------------------------------------------------------------------------------


class MyList(list):
    pass


class MyStr(str):
    pass


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "schema, data",
    [
        (list, []), (list, MyList([1])), (set, {1}), (set, type("MySet", (set,), {})()), (int, 5), (int, True),
        (int, -(2 ** 80)), (float, 1.5), (float, float("nan")), (str, ""), (str, MyStr("x")), (tuple, ()),
        (tuple, Point(1, 2)), (bool, False), (dict, {}), (dict, collections.OrderedDict(a=1)),
        (dict, collections.defaultdict(list)),
    ],
)
def test_type_schemas_return_the_data_itself(schema, data):
    assert Schema(schema).validate(data, False) is data
    assert Schema(schema).validate(data, False, advanced_datatypes=False) is data


@pytest.mark.parametrize(
    "schema, data",
    [
        (bool, 1), (int, 1.0), (int, "5"), (int, None), (float, 1), (str, b"x"), (str, None), (list, ()),
        (tuple, []), (set, frozenset()), (dict, []), (dict, None), (list, "abc"),
    ],
)
def test_type_mismatch_raises_schema_type_error(schema, data):
    obj = Schema(schema, ["a", 0])
    with pytest.raises(SchemaTypeError) as info:
        obj.validate(data, False, locations=TREE)
    error = info.value
    assert type(error) is SchemaTypeError
    assert error.path is obj.path and error.path == ["a", 0]
    assert error.expected is schema and error.data is data
    assert error.locations is TREE
    assert error.__cause__ is None


def test_type_mismatch_at_the_top_carries_no_locations_by_default():
    with pytest.raises(SchemaTypeError) as info:
        Schema(bool).validate(1)
    assert (info.value.path, info.value.expected, info.value.data, info.value.locations) == ([], bool, 1, None)
    assert type(info.value.path) is list


@pytest.mark.parametrize(
    "schema, data, expected",
    [
        (bytes, 3, b"\x00\x00\x00"),          # not one of the eight types: a callable that converts
        (frozenset, [1, 1], frozenset({1})),
        (chr, 65, "A"),                       # a built-in function, whatever the type list once held
    ],
)
def test_types_outside_the_list_are_callables(schema, data, expected):
    assert Schema(schema).validate(data, False) == expected
    assert Schema(schema).validate(data, False, advanced_datatypes=False) is data


def test_a_callers_class_converts():
    class Port(int):
        pass

    result = Schema(Port).validate("22", False)
    assert result == 22 and type(result) is Port


@pytest.mark.parametrize("schema, data, cause", [(bytes, "abc", TypeError), (chr, "x", TypeError),
                                                 (int.from_bytes, 5, TypeError)])
def test_callables_that_refuse_raise_schema_class_error(schema, data, cause):
    obj = Schema(schema, ["p"])
    with pytest.raises(SchemaClassError) as info:
        obj.validate(data, False)
    assert type(info.value.__cause__) is cause
    assert info.value.error is info.value.__cause__
    assert info.value.path is obj.path and info.value.schema is schema and info.value.data is data


# ---- validate: callables ----------------------------------------------------------------------------


class Counter:
    """A callable schema that counts its calls and returns a new result each time."""

    def __init__(self, fails_on=()):
        self.calls = []
        self.fails_on = fails_on

    def __call__(self, data):
        self.calls.append(data)
        if len(self.calls) in self.fails_on:
            raise ValueError(f"call {len(self.calls)}")
        return ("result", len(self.calls))


def test_callable_schema_converts():
    assert Schema(lambda x: x * 2).validate(3) == 6
    assert Schema(lambda x: x * 2).validate(3, advanced_datatypes=False) == 3


@pytest.mark.parametrize("flag, converts", [(True, True), (1, True), ("yes", True), (False, False), (0, False),
                                            (None, False), ("", False)])
def test_callable_is_called_twice_when_converting_else_once(flag, converts):
    counter = Counter()
    data = object()
    result = Schema(counter).validate(data, False, advanced_datatypes=flag)
    if converts:
        assert result == ("result", 2)          # the second call's result; the first one's is dropped
        assert counter.calls == [data, data]
    else:
        assert result is data
        assert counter.calls == [data]


@pytest.mark.parametrize("raised", [ValueError("bad"), KeyError("k"), SchemaValueError([], 1, 2),
                                    SchemaMissingKeyError([[]], ["x"]), RecursionError("deep")])
def test_failing_first_call_raises_schema_class_error_from_it(raised):
    def check(data):
        raise raised

    obj = Schema(check, ["a", "b"])
    with pytest.raises(SchemaClassError) as info:
        obj.validate("d", False, locations=TREE)
    error = info.value
    assert type(error) is SchemaClassError
    assert error.__cause__ is raised and error.error is raised
    assert error.path is obj.path and error.path == ["a", "b"]
    assert error.schema is check and error.data == "d"
    assert error.locations is None               # no locations for this error


class Halt(BaseException):
    pass


@pytest.mark.parametrize("raised", [Halt, SystemExit, KeyboardInterrupt, GeneratorExit])
def test_exceptions_outside_the_exception_family_pass_through(raised):
    def check(data):
        raise raised()

    with pytest.raises(raised):
        Schema(check).validate(1, False)


def test_failing_second_call_propagates_unchanged():
    counter = Counter(fails_on={2})
    with pytest.raises(ValueError, match="call 2"):
        Schema(counter).validate(1, False)
    assert len(counter.calls) == 2


def test_callable_objects_and_methods():
    assert Schema(str.upper).validate("ab", False) == "AB"
    assert Schema(Counter()).validate(1, False) == ("result", 2)
    assert Schema(len).validate([1, 2], False) == 2


# ---- validate: literals -----------------------------------------------------------------------------


class Agreeable:
    """Equal to everything but types."""

    def __eq__(self, other):
        return not isinstance(other, type)

    __hash__ = object.__hash__


class Stubborn:
    """Equal to nothing."""

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


class Explosive:
    def __eq__(self, other):
        raise LookupError("compared")

    __hash__ = object.__hash__


@pytest.mark.parametrize(
    "schema, data",
    [(5, 5.0), (0, False), ("a", "a"), (None, None), ([1, 2], [1, 2]), ((1,), (1,)),
     ({1, 2}, {2, 1}), (1.0, 1), (True, 1), (Agreeable(), Stubborn())],
)
def test_equal_literal_returns_the_data(schema, data):
    assert Schema(schema).validate(data, False) is data


@pytest.mark.parametrize(
    "schema, data",
    [("a", "b"), (5, "5"), (None, 0), ((1,), [1]), ([1, 2], [2, 1]), (Stubborn(), Agreeable()), ("*", "x")],
)
def test_unequal_literal_raises_schema_value_error(schema, data):
    obj = Schema(schema, ["k"])
    with pytest.raises(SchemaValueError) as info:
        obj.validate(data, False, locations=TREE)
    error = info.value
    assert type(error) is SchemaValueError
    assert error.path is obj.path and error.schema is schema and error.data is data
    assert error.locations is TREE


def test_literal_mismatch_at_the_root():
    with pytest.raises(SchemaValueError) as info:
        Schema("a").validate("b")
    assert (info.value.path, info.value.schema, info.value.data, info.value.locations) == ([], "a", "b", None)


def test_error_of_a_schemas_equality_propagates():
    with pytest.raises(LookupError):
        Schema(Explosive()).validate(1, False)


# ---- validate: wildcards and wrapped schema objects -------------------------------------------------


@pytest.mark.parametrize("data", [None, 0, "x", "*", [1], {"a": 1}, object()])
def test_wrapped_any_accepts_everything(data):
    wildcard = Any()
    assert Schema(wildcard).validate(data, False) is data
    assert Schema(wildcard, ["p"]).validate(data, False, advanced_datatypes=False) is data
    assert wildcard.path == []                  # a wildcard is not delegated to: its path stays


def test_wrapped_any_is_never_called():
    class Loud(Any):
        def validate(self, *args, **kwargs):
            raise AssertionError("called")

    assert Schema(Loud()).validate(5, False) == 5


def test_any_validated_directly_is_the_literal_star():
    assert Any().validate("*", False) == "*"
    with pytest.raises(SchemaValueError) as info:
        Any(["p"]).validate("x", False)
    assert (info.value.path, info.value.schema, info.value.data) == (["p"], "*", "x")


class Recorder(Schema):
    """Records how it is called and what its path is at that moment."""

    def __init__(self, schema, path=None):
        super().__init__(schema, path)
        self.calls = []

    def validate(self, *args, **kwargs):
        self.calls.append((args, kwargs, list(self.path), self.path))
        return super().validate(*args, **kwargs)


@pytest.mark.parametrize("flag", [True, False])
def test_wrapping_schema_delegates_with_the_calling_convention(flag):
    inner = Recorder(int)
    outer = Schema(inner, ["a", 1])
    assert outer.validate(7, locations=TREE, advanced_datatypes=flag) == 7
    ((args, kwargs, path, path_list),) = inner.calls
    assert args == (7, False)                      # data and top positionally, top false
    assert kwargs == {"locations": TREE, "advanced_datatypes": flag}
    assert kwargs["locations"] is TREE
    assert path == ["a", 1] and path_list is not outer.path
    assert inner.path == ["a", 1] and inner.path is not outer.path


def test_wrapped_object_keeps_its_latest_path():
    inner = Optional(int)
    Schema(inner, ["first"]).validate(1, False)
    assert inner.path == ["first"]
    Schema(inner, ["second", 2]).validate(1, False)
    assert inner.path == ["second", 2]
    Schema(inner).validate(1, False)
    assert inner.path == []


def test_wrapped_optional_validates_its_schema():
    outer = Schema(Optional(int), path=["a"])
    assert outer.validate(3) == 3
    assert outer.schema.path == ["a"] and outer.schema.path is not outer.path
    assert Optional(int).validate(3) == 3
    with pytest.raises(SchemaTypeError) as info:
        Schema(Optional(int), ["a"]).validate("x", False)
    assert info.value.path == ["a"] and info.value.expected is int


def test_errors_of_the_wrapped_object_propagate_unchanged():
    inner = Schema(str)
    outer = Schema(Schema(inner), ["x", "y"])
    with pytest.raises(SchemaTypeError) as info:
        outer.validate(5, False, locations=TREE)
    assert info.value.path is inner.path and inner.path == ["x", "y"]
    assert info.value.locations is TREE


def test_wrapped_result_is_returned_and_flags_are_passed_on():
    double = Schema(lambda x: x * 2)
    assert Schema(Schema(double)).validate(4, False) == 8
    assert Schema(Schema(double)).validate(4, False, advanced_datatypes=False) == 4


def test_wrapped_override_gets_top_false_even_from_the_top():
    inner = Recorder(Any())
    Schema(inner).validate("d")
    assert inner.calls[0][0] == ("d", False)


def test_optional_wrapping_any_is_a_wildcard():
    assert Schema(Optional(Any())).validate(object, False) is object


# ---- validate: the outermost call ---------------------------------------------------------------


@pytest.mark.parametrize("schema, data", [(str, "s"), (int, 5), (lambda x: x, 1.5), ("lit", "lit"), (Any(), [1]),
                                          (Optional(int), 2), ({"a": int}, {"a": 1})])
def test_outermost_call_without_defaults_validates_as_nested(schema, data):
    top = Schema(schema).validate(data)
    nested = Schema(schema).validate(data, False)
    assert top == nested
    assert Schema(schema).validate(data, top=True, locations=None, advanced_datatypes=True) == nested


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, True, None, True, 5), {}), ((1,), {"data": 1}),
                                          ((1,), {"flag": 1})])
def test_validate_refuses_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        Schema(int).validate(*args, **kwargs)


# ---- Names looked up at each call ---------------------------------------------------------------


def test_error_classes_are_looked_up_at_each_call(monkeypatch):
    class MyTypeError(SchemaTypeError):
        pass

    class MyValueError(SchemaValueError):
        pass

    monkeypatch.setattr(stravex, "SchemaTypeError", MyTypeError)
    monkeypatch.setattr(stravex, "SchemaValueError", MyValueError)
    with pytest.raises(MyTypeError):
        Schema(int).validate("x", False)
    with pytest.raises(MyValueError):
        Schema("a").validate("b", False)


class Tagging(Schema):
    """A user's subclass: tags every int it validates and records every call."""

    seen = []

    def validate(self, data, top=True, locations=None, advanced_datatypes=True):
        Tagging.seen.append((list(self.path), self.schema, data, top))
        result = super().validate(data, top, locations=locations, advanced_datatypes=advanced_datatypes)
        return ("int", result) if self.schema is int else result


@pytest.fixture
def tagging(monkeypatch):
    Tagging.seen = []
    monkeypatch.setattr(stravex, "Schema", Tagging)
    return Tagging


def test_subclass_bound_on_the_module_validates_nested_keys(tagging):
    inner = {"b": int}
    schema = {"a": inner}
    data = {"a": {"b": 1}}
    assert tagging(schema).validate(data, False) == {"a": {"b": ("int", 1)}}
    assert tagging.seen == [([], schema, data, False), (["a"], inner, {"b": 1}, False), (["a", "b"], int, 1, False)]


def test_subclass_bound_on_the_module_validates_key_schemas(tagging):
    result = Schema({str: int}).validate({"k": 1}, False)    # the root is our own class
    assert result == {"k": ("int", 1)}
    assert tagging.seen == [([], str, "k", False), (["k"], int, 1, False)]


def test_rebinding_is_undone_by_the_fixture():
    assert stravex.Schema is Schema
    assert Schema({"a": {"b": int}}).validate({"a": {"b": 1}}, False) == {"a": {"b": 1}}


# ---- Recursion ----------------------------------------------------------------------------------


def test_self_wrapping_schema_ends_in_recursion_error():
    proc = run_python(
        """
        from zelvo.utils.stravex import Schema
        outer = Schema(1)
        outer.schema, outer.schemaType = Schema(outer), Schema
        try:
            outer.validate(1, False)
        except RecursionError:
            print("RecursionError")
        deep = Schema(int)
        for _ in range(200000):
            deep = Schema(deep)
        try:
            deep.validate(1, False)
        except RecursionError:
            print("RecursionError")
        """
    )
    assert proc.stdout.split() == ["RecursionError", "RecursionError"]


# ---- A wrapped object's own validate -------------------------------------------------------------


def patched_validate(calls):
    def validate(data, top=True, locations=None, advanced_datatypes=True):
        calls.append((data, top))
        return ("patched", data)

    return validate


def wrapped_objects():
    """Objects of every class that a schema may wrap, each with data it accepts."""
    from zelvo.utils.stravex import And, Default, ListOf, Or, PathAwareUse, Use

    return [(Schema(int), 5), (Optional(int), 5), (Use(int), 5), (PathAwareUse(lambda path, x: x), 5), (Or(int), 5),
            (And(int), 5), (ListOf(int), [5]), (Default(int, 1), 5)]


# An attribute set on the object itself is what `object.validate` finds: a wrapping schema calls it.
@pytest.mark.parametrize("inner, data", wrapped_objects(), ids=lambda obj: type(obj).__name__)
@pytest.mark.parametrize(
    "wrap, argument, unwrap",
    [
        (lambda inner: Schema(inner), lambda data: data, lambda result: result),
        (lambda inner: Schema({"a": inner}), lambda data: {"a": data}, lambda result: result["a"]),
        (lambda inner: stravex.Or(str, inner), lambda data: data, lambda result: result),
        (lambda inner: stravex.ListOf(inner), lambda data: [data], lambda result: result[0]),
        (lambda inner: stravex.And(inner), lambda data: data, lambda result: result),
    ],
    ids=["schema", "dict-value", "or", "listof", "and"],
)
def test_a_validate_set_on_the_wrapped_object_is_called(inner, data, wrap, argument, unwrap):
    from unittest import mock

    calls = []
    outer = wrap(inner)
    with mock.patch.object(inner, "validate", patched_validate(calls)):
        assert unwrap(outer.validate(argument(data), False)) == ("patched", data)
    assert calls == [(data, False)]
    # Without the attribute the class's method runs again.
    assert unwrap(outer.validate(argument(data), False)) == data


# ---- Module-level error classes decide what is caught ------------------------------------------------


class NarrowError(SchemaError):
    """A SchemaError of the caller's that the type and literal errors are no instances of."""


class Unrelated(Exception):
    """A type error of the caller's outside the SchemaError family."""

    def __init__(self, *args, locations=None):
        super().__init__(*args)


@pytest.mark.parametrize(
    "name, replacement",
    [("SchemaError", NarrowError), ("SchemaTypeError", Unrelated)],
)
@pytest.mark.parametrize(
    "schema, data",
    [
        (lambda: stravex.Or(int, str), "x"),                       # the int alternative fails first
        (lambda: stravex.ListOf(int), [1, "x"]),
        (lambda: Schema({Optional(int): str, Any(): str}), {"k": "v"}),  # the int key test fails
        (lambda: Schema({"a": stravex.Or(int, str)}), {"a": "x"}),
        (lambda: stravex.Or(stravex.Or(int, "a"), str), "x"),
    ],
    ids=["or", "listof", "key-test", "or-in-dict", "nested-or"],
)
def test_type_mismatches_propagate_when_the_module_names_say_so(monkeypatch, name, replacement, schema, data):
    compiled = schema()
    try:
        compiled.validate(data, False)      # with our own classes: a result, or one gathered SchemaError
    except SchemaError as caught:
        assert type(caught) is SchemaError
    monkeypatch.setattr(stravex, name, replacement)
    raised = SchemaTypeError if name == "SchemaError" else Unrelated
    with pytest.raises(raised):
        compiled.validate(data, False)


def test_literal_mismatches_propagate_when_the_module_names_say_so(monkeypatch):
    monkeypatch.setattr(stravex, "SchemaError", NarrowError)
    with pytest.raises(SchemaValueError):
        stravex.Or("a", "b").validate("b", False)
    monkeypatch.setattr(stravex, "SchemaError", SchemaValueError)
    assert stravex.Or("a", "b").validate("b", False) == "b"   # caught as the module's SchemaError


# ---- Fast paths only while what they bypass is our own ------------------------------------------------


class Pretender:
    """An object whose `__class__` says it is an Optional."""

    __class__ = property(lambda self: Optional)


def test_an_instance_is_decided_by_its_class_attribute():
    assert Schema.priority(Pretender()) == 2
    with pytest.raises(SchemaMissingKeyError):          # its type is no Optional: a mandatory key
        Schema({Pretender(): int}).validate({}, False)


# The module-level names are read afresh whenever the module's namespace has changed, also right
# after a validation that used them.
@pytest.mark.parametrize("name", ["Any", "Optional"])
def test_a_rebound_marker_class_reaches_the_next_validation(monkeypatch, name):
    schema = Schema({Any(): int, Optional("o"): str})
    assert schema.validate({"k": 1}, False) == {"k": 1}
    monkeypatch.setattr(stravex, name, type("Other", (Schema,), {}))
    with pytest.raises(SchemaError):        # no wildcard any more, or "o" is now a mandatory key
        schema.validate({"k": 1}, False)
    monkeypatch.undo()
    assert schema.validate({"k": 1}, False) == {"k": 1}


# A method of Schema replaced on the class after a validation: the next one calls it.
@pytest.mark.parametrize(
    "method, replacement",
    [
        ("priority", classmethod(lambda cls, obj: -1 if obj == "b" else 1)),
        ("validate", lambda self, data, top=True, locations=None, advanced_datatypes=True: ("mine", data)),
        ("__init__", None),
    ],
)
def test_a_method_replaced_on_the_class_reaches_the_next_validation(monkeypatch, method, replacement):
    calls = []
    if method == "__init__":
        original = Schema.__init__

        def replacement(self, schema, path=None):
            calls.append(schema)
            original(self, schema, path)

    tried = []
    schema = Schema({Optional(lambda key: tried.append(key) or key): int})
    assert schema.validate({"a": 1, "b": 2}, False) == {"a": 1, "b": 2}
    assert tried == ["a", "a", "b", "b"]
    monkeypatch.setattr(Schema, method, replacement)
    tried.clear()
    result = schema.validate({"a": 1, "b": 2}, False) if method != "validate" else Schema.validate(schema, 0)
    if method == "priority":
        assert tried == ["b", "b", "a", "a"] and list(result) == ["b", "a"]
    elif method == "validate":
        assert result == ("mine", 0)
        assert stravex.Or(int).validate("x", False) == ("mine", "x")
    else:
        assert calls and result == {"a": 1, "b": 2}


# ---- help() ---------------------------------------------------------------------------------------

PUBLIC_CLASSES = ["Schema", "Optional", "Any", "And", "Or", "Default", "Fallback", "Use", "ListOf", "PathAwareUse",
                  "Path"]


def test_every_method_says_what_it_does():
    import doctest

    assert stravex.__doc__.startswith("The schema engine")
    assert doctest.testmod(stravex).failed == 0
    for name in PUBLIC_CLASSES:
        cls = getattr(stravex, name)
        for attribute, value in vars(cls).items():
            function = getattr(value, "__func__", value)
            if callable(function) and attribute not in ("__doc__",) and not isinstance(function, type):
                assert function.__doc__, f"{name}.{attribute}"


# Use, ListOf and PathAwareUse have no class docstring; their validate has one.
@pytest.mark.parametrize("name", ["Use", "ListOf", "PathAwareUse"])
def test_converter_and_list_classes_have_no_docstring(name):
    assert getattr(stravex, name).__doc__ is None
    assert getattr(stravex, name).validate.__doc__
