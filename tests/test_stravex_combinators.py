"""zelvo.utils.stravex: the conjunction and alternative schemas, And and Or."""
import pytest

from zelvo.utils.exceptions import (
    SchemaError,
    SchemaMissingKeyError,
    SchemaTypeError,
    SchemaValueError,
)
from zelvo.utils.locations import Location, LocSafeLoader
from zelvo.utils.stravex import And, Any, Default, Or, Schema, Use


def make_location(file, line, column):
    location = Location()
    location.file, location.line, location.column = file, line, column
    return location


def load(text, tree, file_name):
    loader = LocSafeLoader(text, locations=tree, file_name=file_name)
    try:
        return loader.get_single_data()
    finally:
        loader.dispose()


def raiser(error):
    def convert(data):
        raise error

    return convert


class Exploding(Schema):
    """A schema object whose validation fails outside the schema-error family."""

    def validate(self, data, top=False, locations=None, advanced_datatypes=True):
        raise RuntimeError("exploded")


class LookupFails(dict):
    """A locations tree whose every look-up raises `error`."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def __getitem__(self, key):
        raise self.error


class Unprintable:
    """A tree entry whose text cannot be made."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


def type_failure(head, data, error, where=None):
    """One failure text of Or: the alternative's schema object, the data, its position, the error."""
    text = f"{head} does not match {data}"
    if where is not None:
        text += f"({where})"
    return f"{text}\n{error}"


# ---- construction and text forms -----------------------------------------------------------------


@pytest.mark.parametrize("cls", [And, Or])
def test_holds_its_schemas_and_path_only(cls):
    inner = {"k": str}
    combined = cls(int, "a", inner)
    assert isinstance(combined, Schema)
    assert combined.schemas == (int, "a", inner) and type(combined.schemas) is tuple
    assert combined.schemas[2] is inner
    assert combined.path == []
    for name in ("schema", "schemaType", "missed"):
        assert not hasattr(combined, name), name
    assert cls().schemas == ()


@pytest.mark.parametrize("cls", [And, Or])
def test_path_is_a_copy_of_the_keyword(cls):
    given = ["a", 0]
    combined = cls(int, path=given)
    assert combined.path == ["a", 0] and combined.path is not given
    given.append("later")
    assert combined.path == ["a", 0]
    for empty in (None, []):
        first, second = cls(path=empty), cls(path=empty)
        assert first.path == [] and first.path is not second.path and first.path is not empty


@pytest.mark.parametrize("cls", [And, Or])
def test_path_is_keyword_only(cls):
    combined = cls(int, ["a"])
    assert combined.schemas == (int, ["a"]) and combined.path == []


@pytest.mark.parametrize("cls", [And, Or])
def test_a_path_without_copy_is_refused(cls):
    with pytest.raises(AttributeError):
        cls(int, path=("a",))


@pytest.mark.parametrize(
    ("combined", "text"),
    [
        (And(int), "And (<class 'int'>,)"),
        (Or(), "Or ()"),
        (And(), "And ()"),
        (Or(And(int), str), "Or (And (<class 'int'>,), <class 'str'>)"),
        (And("a", 1, None), "And ('a', 1, None)"),
        (Or(Schema(5, path=["x"])), "Or (Schema x (int) 5,)"),
        (And(int, path=["p", 1]), "And (<class 'int'>,)"),
    ],
)
def test_text_forms(combined, text):
    assert str(combined) == text
    assert repr(combined) == text


def test_subclasses_print_their_own_name():
    class Either(Or):
        pass

    class Both(And):
        pass

    assert str(Either(int)) == "Either (<class 'int'>,)"
    assert repr(Both(int, str)) == "Both (<class 'int'>, <class 'str'>)"


# ---- And ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("combined", "data", "kwargs", "result"),
    [
        (And(str, Use(int)), "12", {}, 12),
        (And(Use(int), Use(lambda n: n * 2)), "4", {}, 8),
        (And(int, lambda n: n + 1), 1, {}, 2),
        (And(int, lambda n: n + 1), 1, {"advanced_datatypes": False}, 1),
        (And(int, Any()), 3, {}, 3),
        (And(And(str, Use(len)), Or(3, 4)), "abc", {}, 3),
    ],
)
def test_and_feeds_each_result_to_the_next(combined, data, kwargs, result):
    assert combined.validate(data, **kwargs) == result


def test_and_without_schemas_returns_the_data_itself():
    data = ["x"]
    assert And().validate(data) is data


def test_and_stops_at_the_first_failure():
    seen = []
    with pytest.raises(SchemaTypeError) as excinfo:
        And(str, Use(seen.append)).validate(5)
    assert excinfo.value.args == ([], str, 5)
    assert seen == []


def test_and_passes_every_exception_through_unchanged():
    error = SchemaValueError(["q"], 1, 2)
    with pytest.raises(SchemaValueError) as excinfo:
        And(int, Use(raiser(error))).validate(1)
    assert excinfo.value is error
    with pytest.raises(RuntimeError, match="exploded"):
        And(int, Exploding(None), str).validate(1)


def test_and_validates_at_its_own_path():
    with pytest.raises(SchemaTypeError) as excinfo:
        And(str, int, path=["k", 0]).validate("x")
    assert excinfo.value.args == (["k", 0], int, "x")


def test_and_in_a_dict_schema_takes_the_key_path():
    conjunction = And(int)
    with pytest.raises(SchemaTypeError) as excinfo:
        Schema({"a": {"b": conjunction}}).validate({"a": {"b": "x"}})
    assert excinfo.value.args == (["a", "b"], int, "x")
    assert conjunction.path == ["a", "b"]


@pytest.mark.parametrize("cls", [And, Or])
def test_top_defaults_to_false_and_is_handed_on(cls):
    combined = cls({"a": Default(int, 1)})
    with pytest.raises(SchemaError):
        combined.validate({})
    assert combined.validate({}, True) == {"a": 1}
    assert combined.validate({}, top=True) == {"a": 1}


def test_and_hands_the_locations_on():
    where = make_location("conf/app.yaml", 3, 8)
    with pytest.raises(SchemaError) as excinfo:
        And(str, Use(int)).validate("x", locations={"x": where})
    assert str(excinfo.value).startswith("app.yaml line:4 column:9\n  int('x') raised ValueError(")
    assert len(excinfo.value.locations) == 1 and excinfo.value.locations[0] is where


# ---- Or: success ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("alternatives", "data", "result"),
    [
        ((int, str), "x", "x"),
        ((Use(int), str), "12", 12),
        ((str, Use(int)), "12", "12"),
        (("left", "right"), "right", "right"),
        ((None, int), None, None),
        ((int,), True, True),
        ((Or(1, 2), And(str, Use(str.upper))), "ab", "AB"),
    ],
)
def test_or_returns_the_first_passing_result(alternatives, data, result):
    assert Or(*alternatives).validate(data) == result


def test_or_tries_nothing_after_a_pass():
    seen = []
    assert Or(int, Use(seen.append)).validate(1) == 1
    assert seen == []


def test_or_path_follows_its_latest_use():
    alternative = Or(int)
    Schema({"a": {"b": alternative}}).validate({"a": {"b": 1}})
    assert alternative.path == ["a", "b"]
    Schema({"c": alternative}).validate({"c": 2})
    assert alternative.path == ["c"]


# ---- Or: gathered failures ------------------------------------------------------------------------


def test_or_without_alternatives_fails_with_an_empty_text():
    with pytest.raises(SchemaError) as excinfo:
        Or().validate(1)
    assert type(excinfo.value) is SchemaError
    assert str(excinfo.value) == ""
    assert excinfo.value.locations == []


@pytest.mark.parametrize("locations", [None, {}, {"other": {}}])
def test_or_joins_every_failure_without_a_position(locations):
    with pytest.raises(SchemaError) as excinfo:
        Or(int, float).validate("abc", locations=locations)
    error = excinfo.value
    assert type(error) is SchemaError
    assert str(error) == (
        type_failure("Schema  (type) <class 'int'>", "abc", SchemaTypeError([], int, "abc"))
        + "\nAND\n"
        + type_failure("Schema  (type) <class 'float'>", "abc", SchemaTypeError([], float, "abc"))
    )
    assert error.locations == []
    assert error.__cause__ is None


def test_or_names_the_position_of_the_value():
    tree = {}
    data = load("# settings\nname: x\nport: abc\n", tree, "app.yaml")
    with pytest.raises(SchemaError) as excinfo:
        Schema({"name": str, "port": Or(int, float)}).validate(data, locations=tree)
    error = excinfo.value
    assert type(error) is SchemaError
    first, second = str(error).split("\nAND\n")
    assert first.split("\n")[0] == "Schema port (type) <class 'int'> does not match abc(app.yaml line:3 column:7)"
    # The alternative's own error names the position too.
    where = "app.yaml line:3 column:7"
    assert first == type_failure(
        "Schema port (type) <class 'int'>", "abc", f"{where}\n  port: expected <class 'int'>, got 'abc' (str)", where
    )
    assert second == type_failure(
        "Schema port (type) <class 'float'>", "abc", f"{where}\n  port: expected <class 'float'>, got 'abc' (str)",
        where,
    )
    found = tree["port"]["abc"]
    assert len(error.locations) == 2
    assert error.locations[0] is found and error.locations[1] is found


def test_or_failure_texts_name_the_alternative_and_its_path():
    where = make_location("/srv/lab.yaml", 4, 2)
    tree = {"a": {0: {3: where}}}
    with pytest.raises(SchemaError) as excinfo:
        Or(1, 2, path=["a", 0]).validate(3, locations=tree)
    assert str(excinfo.value) == "\nAND\n".join(
        type_failure(f"Schema a.0 (int) {n}", 3, f"lab.yaml line:5 column:3\n  a.0: expected {n}, got 3",
                     "lab.yaml line:5 column:3")
        for n in (1, 2)
    )
    assert excinfo.value.locations == [where, where]


def test_or_failure_texts_of_schema_objects_and_dict_schemas():
    inner = {"k": int}
    try:
        int("x")
    except ValueError as error:
        int_error = repr(error)
    with pytest.raises(SchemaError) as excinfo:
        Or(Use(int), inner).validate("x")
    assert str(excinfo.value) == (
        "Schema  (Use) Use  (type) <class 'int'> does not match x\n"
        f"int('x') raised {int_error}"
        "\nAND\n"
        + type_failure("Schema  (dict) {'k': <class 'int'>}", "x", SchemaTypeError([], inner, "x"))
    )


def test_or_prints_the_data_with_str():
    with pytest.raises(SchemaError) as excinfo:
        Or(int).validate(None)
    assert str(excinfo.value) == type_failure("Schema  (type) <class 'int'>", None, SchemaTypeError([], int, None))


def test_or_prints_whatever_entry_it_finds():
    entry = {}
    with pytest.raises(SchemaError) as excinfo:
        Or(int).validate("x", locations={"x": entry})
    assert str(excinfo.value) == type_failure(
        "Schema  (type) <class 'int'>", "x", SchemaTypeError([], int, "x"), "{}"
    )
    assert excinfo.value.locations == [entry] and excinfo.value.locations[0] is entry


def test_or_failure_inside_a_dict_is_a_plain_schema_error():
    with pytest.raises(SchemaError) as excinfo:
        Schema({"a": Or({"x": int}, int)}).validate({"a": {}})
    assert type(excinfo.value) is SchemaError
    assert not isinstance(excinfo.value, SchemaMissingKeyError)


@pytest.mark.parametrize(
    "tree",
    [
        LookupFails(KeyError("k")),
        LookupFails(AttributeError("a")),
        LookupFails(type("MissingKey", (KeyError,), {})("k")),
        {"x": Unprintable(KeyError("s"))},
        {"x": Unprintable(AttributeError("s"))},
    ],
    ids=["key-error", "attribute-error", "key-error-subclass", "text-key-error", "text-attribute-error"],
)
def test_or_leaves_out_a_position_it_cannot_find(tree):
    with pytest.raises(SchemaError) as excinfo:
        Or(int).validate("x", locations=tree)
    assert str(excinfo.value) == type_failure("Schema  (type) <class 'int'>", "x", SchemaTypeError([], int, "x"))
    assert excinfo.value.locations == []


def test_or_lets_other_lookup_failures_through():
    with pytest.raises(RuntimeError, match="tree is broken") as excinfo:
        Or(int, str).validate(5.0, locations=LookupFails(RuntimeError("tree is broken")))
    assert isinstance(excinfo.value.__context__, SchemaTypeError)


# Data that cannot be a key of the tree (a dict, a list) has no position: the next alternative is tried.
def test_or_goes_on_when_the_data_cannot_be_looked_up():
    where = make_location("lab.yaml", 0, 0)
    assert Or(int, {"k": int}).validate({"k": 1}, locations={"x": where}) == {"k": 1}
    assert Or(str, [1]).validate([1], locations={}) == [1]
    with pytest.raises(SchemaError) as excinfo:
        Or(int, str).validate([1], locations={"x": where})
    assert type(excinfo.value) is SchemaError
    assert str(excinfo.value) == (
        type_failure("Schema  (type) <class 'int'>", [1], SchemaTypeError([], int, [1]))
        + "\nAND\n"
        + type_failure("Schema  (type) <class 'str'>", [1], SchemaTypeError([], str, [1]))
    )
    assert excinfo.value.locations == []


def test_or_lets_exceptions_outside_the_family_through():
    with pytest.raises(RuntimeError, match="exploded"):
        Or(Exploding(None), int).validate(1)
    with pytest.raises(RuntimeError, match="exploded"):
        Or(str, Exploding(None), int).validate(1)


# ---- Or's failure texts and position look-up ------------------------------------------------------


def test_or_texts_come_from_the_objects_it_validated_with(monkeypatch):
    from zelvo.utils import stravex

    made = []

    class Counting(Schema):
        def __init__(self, schema, path=None):
            made.append(self)
            super().__init__(schema, path)

        def __str__(self):
            return f"object {made.index(self)}"

    monkeypatch.setattr(stravex, "Schema", Counting)
    with pytest.raises(SchemaError) as excinfo:
        Or(int, float).validate("x")
    assert len(made) == 2
    assert str(excinfo.value).split("\nAND\n")[0].startswith("object 0 does not match x\n")
    assert str(excinfo.value).split("\nAND\n")[1].startswith("object 1 does not match x\n")


class NotAMapping:
    """A tree entry that cannot be indexed."""


@pytest.mark.parametrize(
    "tree, failure",
    [
        ({"k": 5}, TypeError),                                    # the entry of the key is no mapping
        ({"k": NotAMapping()}, TypeError),
        ({"k": {"x": Unprintable(TypeError("no text"))}}, TypeError),
        ({"k": {"x": Unprintable(ValueError("no text"))}}, ValueError),
    ],
    ids=["int-entry", "object-entry", "text-type-error", "text-value-error"],
)
def test_or_lets_a_lookup_that_fails_otherwise_through(tree, failure):
    with pytest.raises(failure) as excinfo:
        Or(int, float, path=["k"]).validate("x", locations=tree)
    assert isinstance(excinfo.value.__context__, SchemaTypeError)
    with pytest.raises(failure):
        Schema({"k": Or(int, float)}).validate({"k": "x"}, locations=tree)


def test_or_without_a_position_for_data_that_cannot_be_hashed():
    with pytest.raises(SchemaError) as excinfo:
        Or(int, path=["k"]).validate({"a": 1}, locations={"k": {"x": make_location("a.yaml", 0, 0)}})
    assert excinfo.value.locations == []
