"""Functions, methods and classes defined in C++ behave and introspect like Python's own."""
import inspect
import pickle

import pytest

from zelvo.utils import strings
from zelvo.utils.strings import TypeGuesser, decode_cli_string, force_lower_str, typecast_str, wrap_split


# Pure-Python twins with the same signatures: the interpreter's own wording is the reference.
def py_wrap_split(str_to_wrap, sep=".", width=80):
    pass


class PyTypeGuesser:
    def is_type(self, value, type_):
        pass

    def __call__(self, value):
        pass


def error_of(func, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    return str(info.value).replace("py_", "").replace("PyTypeGuesser", "TypeGuesser")


CALLS = [
    ((), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4, 5), {}),
    ((1,), {"nope": 2}),
    ((1,), {"str_to_wrap": 2}),
    ((), {"sep": "."}),
    ((1, 2, 3), {"sep": 4}),
    ((1, 2, 3, 4), {"nope": 5}),
]


@pytest.mark.parametrize("args, kwargs", CALLS)
def test_wrong_argument_lists_read_like_python_for_functions(args, kwargs):
    assert error_of(wrap_split, *args, **kwargs) == error_of(py_wrap_split, *args, **kwargs)


METHOD_CALLS = [((), {}), ((1,), {}), ((1, 2, 3), {}), ((1,), {"value": 2}), ((), {"type_": 1}), ((1, 2), {"x": 3})]


@pytest.mark.parametrize("args, kwargs", METHOD_CALLS)
def test_wrong_argument_lists_read_like_python_for_methods(args, kwargs):
    assert error_of(typecast_str.is_type, *args, **kwargs) == error_of(PyTypeGuesser().is_type, *args, **kwargs)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"values": 1})])
def test_wrong_argument_lists_read_like_python_for_call(args, kwargs):
    assert error_of(typecast_str, *args, **kwargs) == error_of(PyTypeGuesser(), *args, **kwargs)


def test_arguments_bind_by_position_and_by_name():
    assert list(wrap_split(width=4, str_to_wrap="ab.cd", sep=".")) == ["ab.", "cd"]
    assert typecast_str.is_type(type_=int, value="3") is True
    assert TypeGuesser.is_type(typecast_str, "x", int) is False


@pytest.mark.parametrize(
    "obj, name, qualname",
    [
        (wrap_split, "wrap_split", "wrap_split"),
        (decode_cli_string, "decode_cli_string", "decode_cli_string"),
        (TypeGuesser.is_type, "is_type", "TypeGuesser.is_type"),
        (TypeGuesser.__call__, "__call__", "TypeGuesser.__call__"),
        (typecast_str.is_int, "is_int", "TypeGuesser.is_int"),
        (force_lower_str.__new__, "__new__", "force_lower_str.__new__"),
        (TypeGuesser, "TypeGuesser", "TypeGuesser"),
        (force_lower_str, "force_lower_str", "force_lower_str"),
    ],
)
def test_names(obj, name, qualname):
    assert obj.__name__ == name
    assert obj.__qualname__ == qualname


@pytest.mark.parametrize("obj", [wrap_split, decode_cli_string, TypeGuesser, force_lower_str])
def test_module_of_functions_and_classes(obj):
    assert obj.__module__ == "zelvo.utils.strings"


def test_functions_are_the_interpreters_own_objects():
    assert type(wrap_split) is type(len)                    # builtin_function_or_method
    assert wrap_split.__self__ is strings
    assert type(TypeGuesser.__dict__["is_type"]).__name__ == "method_descriptor"
    assert typecast_str.is_type.__self__ is typecast_str
    assert "PyCapsule" not in repr(wrap_split) and "PyCapsule" not in repr(TypeGuesser.is_type)


@pytest.mark.parametrize(
    "obj, signature",
    [
        (wrap_split, "(str_to_wrap, sep='.', width=80)"),
        (decode_cli_string, "(value)"),
        (TypeGuesser.is_type, "(self, /, value, type_)"),   # a descriptor takes self by position
        (typecast_str.is_type, "(value, type_)"),
        (typecast_str, "(value)"),
        (force_lower_str.__new__, "(cls, arg)"),
    ],
)
def test_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


def test_docstrings_have_no_signature_line():
    assert decode_cli_string.__doc__.startswith("Attempt to decode a command-line string")
    assert wrap_split.__text_signature__ == "($module, str_to_wrap, sep='.', width=80)"


class Guesser(TypeGuesser):
    """A user's subclass."""

    kind = "custom"

    def __init__(self, words):
        super().__init__()
        self.words = words

    def is_bool(self, value):
        return value in self.words or super().is_bool(value)

    def to_bool(self, value):
        return value == "aye" or super().to_bool(value)


def test_subclass_overrides_init_and_methods():
    guesser = Guesser({"aye", "nay"})
    assert guesser.kind == "custom" and guesser.words == {"aye", "nay"}
    assert guesser("aye") is True and guesser("nay") is False and guesser("on") is True
    assert guesser("12") == 12
    assert isinstance(guesser, TypeGuesser)
    assert Guesser.__mro__[1] is TypeGuesser


def test_class_has_dict_and_class_attributes():
    instance = TypeGuesser()
    instance.extra = 1
    assert vars(instance) == {"extra": 1}
    TypeGuesser.flag = True
    try:
        assert instance.flag is True
    finally:
        del TypeGuesser.flag


def test_method_called_on_a_foreign_object_is_refused():
    with pytest.raises(TypeError):
        TypeGuesser.is_type(object(), "1", int)


def test_classes_pickle_by_reference():
    assert pickle.loads(pickle.dumps(typecast_str)).__class__ is TypeGuesser
    assert pickle.loads(pickle.dumps(force_lower_str("AB"))) == "ab"
