"""zelvo.utils.stravex: the converter schemas Use and PathAwareUse, and the list schema ListOf."""
import functools

import pytest

from zelvo.utils.exceptions import SchemaError, SchemaMissingKeyError, SchemaTypeError, SchemaValueError
from zelvo.utils.locations import Location, LocSafeLoader
from zelvo.utils.stravex import And, Default, ListOf, Or, PathAwareUse, Schema, Use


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
    def convert(*args):
        raise error

    return convert


def error_of(call, *args):
    """The exception that `call(*args)` raises."""
    try:
        call(*args)
    except Exception as error:  # noqa: BLE001 - any error is the answer
        return error
    raise AssertionError("no error")


class Halt(BaseException):
    """Outside the Exception family, like KeyboardInterrupt."""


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


def check_port(data):
    raise ValueError("port out of range")


def check_path(path, data):
    raise ValueError("bad value")


def bad_elements(*errors):
    return "Bad elements in list:\n" + "\n".join(str(error) for error in errors)


# ---- Use ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("converter", "data", "kwargs", "result"),
    [
        (Use(int), "12", {}, 12),
        (Use(str.split), "a b", {}, ["a", "b"]),
        (Use(lambda data: None), 1, {}, None),
        # The converter's result is kept whatever the keyword arguments say.
        (Use(int), "7", {"advanced_datatypes": False}, 7),
        (Use(int), "7", {"top": True, "locations": None, "anything": 1}, 7),
    ],
)
def test_use_returns_the_converted_value(converter, data, kwargs, result):
    assert converter.validate(data, **kwargs) == result


@pytest.mark.parametrize("locations", [None, {}, {"other": {}}])
def test_use_failure_names_the_callable_the_data_and_the_error(locations):
    with pytest.raises(SchemaError) as excinfo:
        Use(check_port).validate(70000, locations=locations)
    error = excinfo.value
    assert type(error) is SchemaError
    assert str(error) == "check_port(70000) raised ValueError('port out of range')"
    assert error.locations == []
    assert type(error.__cause__) is ValueError and error.__cause__.args == ("port out of range",)


def test_use_failure_keeps_the_callables_exception_as_cause():
    cause = ValueError("x")
    with pytest.raises(SchemaError) as excinfo:
        Use(raiser(cause)).validate("a")
    assert excinfo.value.__cause__ is cause
    assert str(excinfo.value) == "convert('a') raised ValueError('x')"


def test_use_failure_with_the_int_converter():
    with pytest.raises(SchemaError) as excinfo:
        Use(int).validate("x", locations={})
    assert str(excinfo.value) == "int('x') raised " + repr(error_of(int, "x"))
    assert isinstance(excinfo.value.__cause__, ValueError)


def test_use_failure_names_the_position_of_the_value():
    tree = {}
    data = load("name: lab\nport: x\n", tree, "lab.yaml")
    with pytest.raises(SchemaError) as excinfo:
        Schema({"name": str, "port": Use(int)}).validate(data, locations=tree)
    error = excinfo.value
    assert str(error) == "lab.yaml line:2 column:7\n  int('x') raised " + repr(error_of(int, "x"))
    assert len(error.locations) == 1 and error.locations[0] is tree["port"]["x"]
    assert isinstance(error.__cause__, ValueError)


def test_use_looks_up_its_own_path_followed_by_the_data():
    where = make_location("/etc/lab/devices.yaml", 9, 4)
    with pytest.raises(SchemaError) as excinfo:
        Use(check_port, ["r1", 0]).validate("p", locations={"r1": {0: {"p": where}}})
    assert str(excinfo.value) == "devices.yaml line:10 column:5\n  check_port('p') raised ValueError('port out of range')"
    assert excinfo.value.locations[0] is where


def test_use_prints_whatever_entry_it_finds():
    with pytest.raises(SchemaError) as excinfo:
        Use(check_port).validate("p", locations={"p": "somewhere"})
    assert str(excinfo.value) == "somewhere\n  check_port('p') raised ValueError('port out of range')"
    assert excinfo.value.locations == ["somewhere"]


@pytest.mark.parametrize(
    "tree",
    [
        LookupFails(KeyError("k")),
        LookupFails(AttributeError("a")),
        LookupFails(TypeError("t")),
        LookupFails(type("MissingKey", (KeyError,), {})("k")),
        {"p": Unprintable(TypeError("s"))},
        {"p": Unprintable(KeyError("s"))},
        {"p": Unprintable(AttributeError("s"))},
    ],
    ids=["key", "attribute", "type", "key-subclass", "text-type", "text-key", "text-attribute"],
)
def test_use_leaves_out_a_position_it_cannot_find(tree):
    with pytest.raises(SchemaError) as excinfo:
        Use(check_port).validate("p", locations=tree)
    assert str(excinfo.value) == "check_port('p') raised ValueError('port out of range')"
    assert excinfo.value.locations == []


def test_use_leaves_out_the_position_of_data_that_cannot_be_a_key():
    with pytest.raises(SchemaError) as excinfo:
        Use(int).validate([1], locations={"x": make_location("a.yaml", 0, 0)})
    assert str(excinfo.value) == "int([1]) raised " + repr(error_of(int, [1]))
    assert excinfo.value.locations == []


def test_use_lets_other_lookup_failures_through():
    with pytest.raises(RuntimeError, match="tree is broken"):
        Use(check_port).validate("p", locations=LookupFails(RuntimeError("tree is broken")))


def test_use_passes_schema_errors_through_unchanged():
    error = SchemaValueError(["a"], 1, 2)
    tree = {"p": make_location("a.yaml", 0, 0)}
    with pytest.raises(SchemaValueError) as excinfo:
        Use(raiser(error)).validate("p", locations=tree)
    assert excinfo.value is error
    assert str(excinfo.value) == str(SchemaValueError(["a"], 1, 2))


def test_use_passes_exceptions_outside_the_exception_family_through():
    halt = Halt()
    with pytest.raises(Halt) as excinfo:
        Use(raiser(halt)).validate(1)
    assert excinfo.value is halt


# A failing callable without __name__ fails like any other converter, named by its repr.
@pytest.mark.parametrize(
    "converter",
    [functools.partial(int, base=2), type("Checker", (), {"__call__": lambda self, data: int(data, 2)})()],
    ids=["partial", "callable-object"],
)
def test_use_names_a_callable_without_a_name_by_its_repr(converter):
    assert not hasattr(converter, "__name__")
    assert Use(converter).validate("101") == 5
    with pytest.raises(SchemaError) as excinfo:
        Use(converter).validate("2", locations={})
    cause = error_of(int, "2", 2)
    assert type(excinfo.value) is SchemaError
    assert str(excinfo.value) == f"{converter!r}('2') raised {cause!r}"
    assert type(excinfo.value.__cause__) is ValueError


def test_use_keeps_no_state():
    converter = Use(int, ["a"])
    for data in ("1", "x", "2"):
        try:
            converter.validate(data, locations={})
        except SchemaError:
            pass
    assert converter.path == ["a"]


# ---- PathAwareUse ---------------------------------------------------------------------------------


def test_path_aware_use_hands_over_its_path_first():
    calls = []

    def port(path, data):
        calls.append((path, data))
        return data + 1

    converter = PathAwareUse(port)
    assert Schema({"port": converter}).validate({"port": 5}) == {"port": 6}
    assert calls == [(["port"], 5)]
    assert calls[0][0] is converter.path


def test_path_aware_use_called_directly():
    calls = []
    converter = PathAwareUse(lambda path, data: calls.append((path, data)) or "done", ["x", 1])
    assert converter.validate("d", advanced_datatypes=False) == "done"
    assert calls == [(["x", 1], "d")]


@pytest.mark.parametrize("locations", [None, {}])
def test_path_aware_use_failure_names_the_callable_but_not_the_path(locations):
    with pytest.raises(SchemaError) as excinfo:
        PathAwareUse(check_path, ["a"]).validate("v", locations=locations)
    assert type(excinfo.value) is SchemaError
    assert str(excinfo.value) == "check_path('v') raised ValueError('bad value')"
    assert excinfo.value.locations == []
    assert type(excinfo.value.__cause__) is ValueError


def test_path_aware_use_failure_names_the_position_of_the_value():
    tree = {}
    data = load("hosts:\n  h1: bad\n", tree, "hosts.yaml")
    with pytest.raises(SchemaError) as excinfo:
        Schema({"hosts": {"h1": PathAwareUse(check_path)}}).validate(data, locations=tree)
    assert str(excinfo.value) == "hosts.yaml line:2 column:7\n  check_path('bad') raised ValueError('bad value')"
    assert excinfo.value.locations[0] is tree["hosts"]["h1"]["bad"]


@pytest.mark.parametrize(
    "tree",
    [LookupFails(KeyError("k")), LookupFails(AttributeError("a")), {"v": Unprintable(AttributeError("s"))}],
    ids=["key", "attribute", "text-attribute"],
)
def test_path_aware_use_leaves_out_a_position_it_cannot_find(tree):
    with pytest.raises(SchemaError) as excinfo:
        PathAwareUse(check_path).validate("v", locations=tree)
    assert str(excinfo.value) == "check_path('v') raised ValueError('bad value')"
    assert excinfo.value.locations == []


def test_path_aware_use_lets_other_lookup_failures_through():
    with pytest.raises(RuntimeError, match="tree is broken"):
        PathAwareUse(check_path).validate("v", locations=LookupFails(RuntimeError("tree is broken")))


def test_path_aware_use_passes_schema_errors_and_base_exceptions_through():
    error = SchemaTypeError(["a"], int, "x")
    with pytest.raises(SchemaTypeError) as excinfo:
        PathAwareUse(raiser(error)).validate("x", locations={})
    assert excinfo.value is error
    with pytest.raises(Halt):
        PathAwareUse(raiser(Halt())).validate("x")


# A failing callable without __name__ fails like any other converter, named by its repr.
def test_path_aware_use_names_a_callable_without_a_name_by_its_repr():
    converter = functools.partial(check_path)
    with pytest.raises(SchemaError) as excinfo:
        PathAwareUse(converter).validate("v")
    assert str(excinfo.value) == f"{converter!r}('v') raised ValueError('bad value')"


# ---- ListOf: valid lists --------------------------------------------------------------------------


class Items(list):
    pass


@pytest.mark.parametrize(
    ("inner", "data", "kwargs", "result"),
    [
        (int, [1, 2], {}, [1, 2]),
        (int, [], {}, []),
        (str, Items(["a", "b"]), {}, ["a", "b"]),
        (Use(int), ["1", "2"], {}, [1, 2]),
        (lambda n: n * 2, [1, 2], {}, [2, 4]),
        (lambda n: n * 2, [1, 2], {"advanced_datatypes": False}, [1, 2]),
        (Default(int, 0), [None, 5], {}, [0, 5]),
        (Or(int, Use(int)), [1, "2"], {}, [1, 2]),
        ({"a": int}, [{"a": 1}], {}, [{"a": 1}]),
        (And(list, lambda items: items[0]), [[7, 8]], {}, [7]),
    ],
)
def test_listof_returns_a_new_list_of_the_validated_items(inner, data, kwargs, result):
    validated = ListOf(inner).validate(data, **kwargs)
    assert validated == result
    assert type(validated) is list and validated is not data


def test_listof_keeps_the_items_that_validation_returns():
    item = "text"
    assert ListOf(str).validate([item])[0] is item


@pytest.mark.parametrize("data", [(1, 2), "12", {"a": 1}, None, 5])
def test_listof_refuses_data_that_is_no_list(data):
    tree = {"x": {}}
    checker = ListOf(int, ["vlans"])
    with pytest.raises(SchemaTypeError) as excinfo:
        checker.validate(data, locations=tree)
    assert excinfo.value.args == (["vlans"], "list", data)
    assert excinfo.value.args[0] is checker.path
    assert excinfo.value.locations is tree


def test_listof_in_a_dict_refuses_data_that_is_no_list():
    with pytest.raises(SchemaTypeError) as excinfo:
        Schema({"hosts": ListOf(str)}).validate({"hosts": "h1"})
    assert excinfo.value.args == (["hosts"], "list", "h1")


# ---- ListOf: bad items ----------------------------------------------------------------------------


@pytest.mark.parametrize("locations", [None, {}])
def test_listof_reports_every_bad_item(locations):
    with pytest.raises(SchemaError) as excinfo:
        ListOf(int).validate([1, "a", 2, "b"], locations=locations)
    error = excinfo.value
    assert type(error) is SchemaError
    assert str(error) == bad_elements(SchemaTypeError([1], int, "a"), SchemaTypeError([3], int, "b"))
    assert error.locations == []
    assert error.__cause__ is None


def test_listof_bad_items_carry_their_key_paths():
    with pytest.raises(SchemaError) as excinfo:
        Schema({"r1": {"vlans": ListOf(int)}}).validate({"r1": {"vlans": ["x", 2]}})
    assert str(excinfo.value) == bad_elements(SchemaTypeError(["r1", "vlans", 0], int, "x"))


def test_listof_names_the_positions_of_the_bad_items():
    tree = {}
    data = load("vlans:\n  - 10\n  - x\n  - 30\n  - y\n", tree, "vlans.yaml")
    with pytest.raises(SchemaError) as excinfo:
        Schema({"vlans": ListOf(int)}).validate(data, locations=tree)
    error = excinfo.value
    # Each item's own error names the item's position.
    assert str(error) == bad_elements(
        "vlans.yaml line:3 column:5\n  vlans.1: expected <class 'int'>, got 'x' (str)",
        "vlans.yaml line:5 column:5\n  vlans.3: expected <class 'int'>, got 'y' (str)",
    )
    assert len(error.locations) == 2
    assert error.locations[0] is tree["vlans"][1] and error.locations[1] is tree["vlans"][3]
    assert [str(where) for where in error.locations] == ["vlans.yaml line:3 column:5", "vlans.yaml line:5 column:5"]


def test_listof_keeps_only_positions_that_are_locations():
    first = make_location("a.yaml", 1, 2)
    tree = {0: first, 1: {"plain": "mapping"}, 3: make_location("a.yaml", 4, 2)}
    with pytest.raises(SchemaError) as excinfo:
        ListOf(int).validate(["a", "b", "c", 4], locations=tree)
    # Item 2 has no entry, item 1 an entry that is no Location.
    assert len(excinfo.value.locations) == 1 and excinfo.value.locations[0] is first


def test_listof_ignores_a_missing_position():
    with pytest.raises(SchemaError) as excinfo:
        ListOf(int).validate(["a"], locations=LookupFails(KeyError(0)))
    assert str(excinfo.value) == bad_elements(SchemaTypeError([0], int, "a"))
    assert excinfo.value.locations == []


@pytest.mark.parametrize("failure", [AttributeError("a"), TypeError("t"), RuntimeError("r")])
def test_listof_lets_other_lookup_failures_through(failure):
    with pytest.raises(type(failure)) as excinfo:
        ListOf(int).validate(["a"], locations=LookupFails(failure))
    assert excinfo.value is failure


def test_listof_stops_at_an_exception_outside_the_family():
    seen = []

    def record(data):
        seen.append(data)
        return data

    with pytest.raises(RuntimeError, match="exploded"):
        ListOf(And(Use(record), Or(str, Exploding(None)))).validate(["a", 5, "b"])
    assert seen == ["a", 5]


def test_listof_hands_top_on_to_the_items():
    checker = ListOf({"a": Default(int, 1)})
    assert checker.validate([{}], True) == [{"a": 1}]
    with pytest.raises(SchemaError) as excinfo:
        checker.validate([{}])
    assert type(excinfo.value) is SchemaError
    assert str(excinfo.value) == bad_elements(SchemaMissingKeyError([[0]], ["a"]))


def test_listof_of_lists_nests_the_messages_and_paths():
    with pytest.raises(SchemaError) as excinfo:
        ListOf(ListOf(int)).validate([[1], [1, "x"]])
    assert str(excinfo.value) == "Bad elements in list:\n" + bad_elements(SchemaTypeError([1, 1], int, "x"))


def test_listof_gathers_converter_failures_with_their_positions():
    tree = {}
    data = load("ports: [22, '8o', 443, x]\n", tree, "ports.yaml")
    with pytest.raises(SchemaError) as excinfo:
        Schema({"ports": ListOf(Use(int))}).validate(data, locations=tree)
    assert str(excinfo.value) == bad_elements(
        "ports.yaml line:1 column:13\n  int('8o') raised " + repr(error_of(int, "8o")),
        "ports.yaml line:1 column:24\n  int('x') raised " + repr(error_of(int, "x")),
    )
    assert [str(where) for where in excinfo.value.locations] == ["ports.yaml line:1 column:13", "ports.yaml line:1 column:24"]


# Validating twice through one ListOf gives the same key paths; its own path stays as built.
def test_listof_keeps_its_own_path():
    checker = ListOf(int, ["vlans"])
    expected = bad_elements(SchemaTypeError(["vlans", 1], int, "x"))
    for _ in range(2):
        with pytest.raises(SchemaError) as excinfo:
            checker.validate([1, "x"])
        assert str(excinfo.value) == expected
        assert checker.path == ["vlans"]
    assert checker.validate([]) == [] and checker.path == ["vlans"]
    assert checker.validate([1, 2]) == [1, 2] and checker.path == ["vlans"]
    with pytest.raises(SchemaTypeError):
        checker.validate("x")
    assert checker.path == ["vlans"]


def test_listof_shares_its_inner_schema_object_between_items():
    inner = Use(int)
    assert ListOf(inner, ["p"]).validate(["1", "2"]) == [1, 2]
    assert inner.path == ["p", 1]


# A look-up failure that propagates does so from within the handling of the callable's error.
@pytest.mark.parametrize("converter", [Use(check_port), PathAwareUse(check_path)], ids=["Use", "PathAwareUse"])
def test_a_failing_lookup_has_the_callables_error_as_context(converter):
    with pytest.raises(RuntimeError, match="tree is broken") as excinfo:
        converter.validate("p", locations=LookupFails(RuntimeError("tree is broken")))
    assert isinstance(excinfo.value.__context__, ValueError)


# Data that cannot be a key of the tree (a list, a dict) has no position: the converter's own
# failure is reported, as for Use.
@pytest.mark.parametrize("data", [[1], {"k": 1}], ids=["list", "dict"])
def test_path_aware_use_without_a_position_for_data_that_cannot_be_hashed(data):
    with pytest.raises(SchemaError) as excinfo:
        PathAwareUse(check_path).validate(data, locations={"x": make_location("a.yaml", 0, 0)})
    assert str(excinfo.value) == f"check_path({data!r}) raised ValueError('bad value')"
    assert excinfo.value.locations == []
