"""Functions and methods written in C++ behave and introspect like Python `def`s of the same signature."""
import copy
import functools
import importlib
import inspect
import os
import pickle
import signal
import sys
import weakref

import pytest

from conftest import extension_modules, run_python
from zelvo.utils import cryptal, dicts, locations, strings
from zelvo.utils.dicts import create_extended_dict, recursive_update
from zelvo.utils.locations import Location, LocSafeLoader
from zelvo.utils.strings import TypeGuesser, typecast_str, wrap_split


# ---- The Python twins: the same signatures written as `def`s ------------------------------------

def twin_wrap_split(str_to_wrap, sep=".", width=80):
    pass


def twin_recursive_update(a, b, *, list_extend=False):
    pass


def twin_set_dict_by_key_path(d, keys, val, *, append_list=False):
    pass


def twin_create_extended_dict(source_dict, dest_dict={}, rename_keys=True):  # noqa: B006 - as specified
    pass


def twin_generate_unique_key_name(key, value, dictionary, allow_match=False) -> "str":
    pass


def twin_load_dict_from_list(loadable, unique_keys=True) -> "dict":
    pass


def twin_recursive_location_update(data, new_data, locations, new_locations, list_extend=False):
    pass


def twin_is_type(self, value, type_):
    pass


def twin_location_init(self, /, *args, **kwargs):
    pass


def twin_loader_init(self, stream, *, locations=None, file_name=None):
    pass


def twin_construct_object(self, node, deep=False):
    pass


TWINS = [
    (wrap_split, twin_wrap_split),
    (recursive_update, twin_recursive_update),
    (dicts.set_dict_by_key_path, twin_set_dict_by_key_path),
    (create_extended_dict, twin_create_extended_dict),
    (dicts.generate_unique_key_name, twin_generate_unique_key_name),
    (dicts.load_dict_from_list, twin_load_dict_from_list),
    (locations.recursive_location_update, twin_recursive_location_update),
    (TypeGuesser.is_type, twin_is_type),
    (Location.__init__, twin_location_init),
    (LocSafeLoader.__init__, twin_loader_init),
    (LocSafeLoader.construct_object, twin_construct_object),
]
IDS = [ours.__qualname__ for ours, _ in TWINS]


@pytest.fixture(params=TWINS, ids=IDS)
def pair(request):
    ours, twin = request.param
    twin.__qualname__ = ours.__qualname__
    twin.__name__ = ours.__name__
    return ours, twin


def test_signature_reads_as_the_def(pair):
    ours, twin = pair
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    assert inspect.getfullargspec(ours) == inspect.getfullargspec(twin)


def test_defaults_and_annotations_read_as_the_def(pair):
    ours, twin = pair
    assert ours.__defaults__ == twin.__defaults__
    assert ours.__kwdefaults__ == twin.__kwdefaults__
    assert ours.__annotations__ == twin.__annotations__


# Calls that a `def` refuses or accepts; for every refused one, ours must refuse it in the very words of
# the running interpreter (3.13 adds "Did you mean ...?" to a mistyped keyword).
def bad_calls(twin):
    names = list(inspect.signature(twin).parameters)
    first = names[0]
    return [
        ((), {}),
        ((1,) * (len(names) + 2), {}),
        ((1,), {"nope": 2}),
        ((1,), {first[:-1] + "x" + first[-1]: 2}),
        ((1,), {first: 2}),
        ((1, 2), {names[-1]: 3}),
        ((), {name: 1 for name in names}),
    ]


def test_argument_errors_are_the_interpreters_own(pair):
    ours, twin = pair
    refused = 0
    for args, kwargs in bad_calls(twin):
        try:
            twin(*args, **kwargs)
        except TypeError as expected:
            refused += 1
            with pytest.raises(TypeError) as info:
                ours(*args, **kwargs)
            assert str(info.value) == str(expected), (args, kwargs)
    assert refused >= 1


def test_keyword_only_and_positional_only_binding():
    assert recursive_update({"a": [1]}, {"%EXTEND_LIST{a}": [2]}, list_extend=True) == {"a": [1, 2]}
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        recursive_update({}, {}, True)
    # self is positional-only, so "self" as a keyword lands in **kwargs, as for the def
    location = Location.__new__(Location)
    Location.__init__(location, self=1)
    assert location == {"self": 1} and location.line == -1


# ---- Keyword names of str subclasses ----------------------------------------------------------------
# The interpreter binds a keyword to a parameter by identity first, then by `keyword == name`, which for
# a subclass of str is the subclass's own __eq__, whatever it answers.

class EqualsAll(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class EqualsNothing(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class EqualsRaises(str):
    def __eq__(self, other):
        raise LookupError(f"no comparing {str.__str__(self)}")

    __hash__ = str.__hash__


class EqualsDefers(str):  # str's own == answers
    def __eq__(self, other):
        return NotImplemented

    __hash__ = str.__hash__


class EqualsListExtend(str):
    def __eq__(self, other):
        return other == "list_extend"

    __hash__ = str.__hash__


class PlainSubclass(str):
    pass


# Pure-Python defs of the same signatures, each giving what ours gives once its arguments are bound.
def recursive_update_as_def(a, b, *, list_extend=False):
    return recursive_update(a, b, list_extend=list_extend)


def location_init_as_def(self, /, *args, **kwargs):
    return dict(*args, **kwargs)


recursive_update_as_def.__qualname__ = "recursive_update"


def build_location(*args, **kwargs):
    return dict(Location(*args, **kwargs))


def build_location_as_def(*args, **kwargs):
    return location_init_as_def(None, *args, **kwargs)


def fresh_str(text):
    return "".join(list(text))  # equal to the interned name, not the same object


# (ours, its def, the call's arguments): made afresh for each call, since the calls change them.
KEYWORD_CALLS = {
    "equals-all binds the first name": (
        recursive_update, recursive_update_as_def, lambda: ((), {"b": {"x": 1}, EqualsAll("zzz"): {"y": 2}})),
    "equals-all on a name bound by position": (
        recursive_update, recursive_update_as_def, lambda: (({},), {EqualsAll("zzz"): {}, "b": {}})),
    "equals-all twice": (
        recursive_update, recursive_update_as_def, lambda: ((), {EqualsAll("p"): {}, EqualsAll("q"): {"y": 1}})),
    "equals-nothing with the text of a name": (
        recursive_update, recursive_update_as_def, lambda: (({},), {EqualsNothing("b"): {}})),
    "eq raises": (recursive_update, recursive_update_as_def, lambda: (({},), {EqualsRaises("b"): {}})),
    "eq raises after too many positional": (
        recursive_update, recursive_update_as_def, lambda: (({}, {}, {}), {EqualsRaises("b"): {}})),
    "eq defers to str": (
        recursive_update, recursive_update_as_def, lambda: (({"k": [1]},), {EqualsDefers("b"): {"k": [2]}})),
    "eq matches a keyword-only name": (
        recursive_update, recursive_update_as_def,
        lambda: (({"k": [1]}, {"%EXTEND_LIST{k}": [2]}), {EqualsListExtend("zzz"): True})),
    "plain subclass, keyword-only": (
        recursive_update, recursive_update_as_def,
        lambda: (({"k": [1]}, {"%EXTEND_LIST{k}": [2]}), {PlainSubclass("list_extend"): True})),
    "plain subclass, bound twice": (
        recursive_update, recursive_update_as_def, lambda: (({}, {}), {PlainSubclass("b"): {}})),
    "plain subclass, unknown name": (
        recursive_update, recursive_update_as_def, lambda: (({}, {}), {PlainSubclass("c"): {}})),
    "equal text, another object": (
        recursive_update, recursive_update_as_def, lambda: (({"k": 1},), {fresh_str("b"): {"k": 2}})),
    "positional-only name by keyword": (
        build_location, build_location_as_def, lambda: ((), {PlainSubclass("self"): 1})),
    "positional-only name, equals-all": (
        build_location, build_location_as_def, lambda: (([("a", 1)],), {EqualsAll("self"): 2, "b": 3})),
}


def outcome(function, args, kwargs):
    """What the call gives: its result with every key's class and text spelled out, or its error."""
    def plain(value):
        if isinstance(value, dict):
            return [(type(k).__name__, str.__str__(k), plain(v)) for k, v in value.items()]
        return value

    try:
        return "result", plain(function(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome compared
        return "raised", type(exc), str(exc)


@pytest.mark.parametrize("case", KEYWORD_CALLS.values(), ids=KEYWORD_CALLS.keys())
def test_keyword_names_bind_as_for_the_def(case):
    ours, twin, make_call = case
    assert outcome(ours, *make_call()) == outcome(twin, *make_call())


def test_a_str_subclass_keyword_binds_by_its_own_eq():
    assert recursive_update(b={"x": 1}, **{EqualsAll("zzz"): {"y": 2}}) == {"y": 2, "x": 1}
    with pytest.raises(TypeError, match=r"^recursive_update\(\) got multiple values for argument 'zzz'$"):
        recursive_update({}, **{EqualsAll("zzz"): {}, "b": {}})
    with pytest.raises(LookupError, match="no comparing b"):
        recursive_update({}, **{EqualsRaises("b"): {}})


def test_keyword_defaults_held_while_a_keyword_compares():
    # A key of __kwdefaults__ whose == replaces __kwdefaults__ while the binder looks it up: the
    # dict being read must stay alive until the look-up ends.
    run_python("""
        from zelvo.utils.dicts import recursive_update

        class Replaces(str):
            def __eq__(self, other):
                recursive_update.__kwdefaults__ = {"list_extend": False}
                return str.__eq__(self, other)
            __hash__ = str.__hash__

        recursive_update.__kwdefaults__ = {Replaces("list_extend"): True}
        assert recursive_update({"k": [1]}, {"%EXTEND_LIST{k}": [2]}) == {"k": [1, 2]}
        assert recursive_update.__kwdefaults__ == {"list_extend": False}
    """, env={**os.environ, "PYTHONMALLOC": "debug"})


def test_a_keyword_name_that_is_no_str_from_c():
    # Only a caller in C can pass one; the interpreter refuses it for a def, in its own words.
    proc = run_python("""
        import ctypes, types
        from zelvo.utils.dicts import recursive_update

        def twin(a, b, *, list_extend=False):
            pass
        twin.__qualname__ = "recursive_update"

        call = ctypes.pythonapi.PyObject_VectorcallMethod
        call.restype = ctypes.py_object
        call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
        for function in (twin, recursive_update):
            holder = types.SimpleNamespace(f=function)
            args = (ctypes.py_object * 4)(holder, {"k": 1}, {"k": 2}, True)
            for kwnames in [(1,), (b"list_extend",)]:
                try:
                    call("f", args, 3, kwnames)
                except TypeError as exc:
                    print(type(exc).__name__, exc)
    """, env={**os.environ, "PYTHONMALLOC": "debug"})
    lines = proc.stdout.splitlines()
    assert lines == lines[:2] * 2 and lines[0] == "TypeError recursive_update() keywords must be strings", lines


def test_star_args_and_star_kwargs_arrive_whole():
    assert Location([("a", 1)], b=2) == {"a": 1, "b": 2}
    with pytest.raises(TypeError, match="dict expected at most 1 argument, got 2"):
        Location({}, {})


def test_defaults_are_read_from_the_object_at_each_call():
    assert list(wrap_split("abcdefgh.ij")) == ["abcdefgh.ij"]
    saved = wrap_split.__defaults__
    try:
        wrap_split.__defaults__ = (".", 4)
        assert list(wrap_split("abcdefgh.ij")) == ["abcd", "efgh", ".ij"]
        wrap_split.__defaults__ = None
        with pytest.raises(TypeError, match="missing 2 required positional arguments: 'sep' and 'width'"):
            wrap_split("x")
    finally:
        wrap_split.__defaults__ = saved


def test_defaults_of_a_tuple_subclass_are_read_as_stored():
    # The interpreter reads a def's defaults from the tuple's storage, whatever its class overrides.
    class Shuffled(tuple):
        def __getitem__(self, index):
            return "wrong"

        def __len__(self):
            return 0

    def twin(str_to_wrap, sep=".", width=80):
        return sep, width

    twin.__defaults__ = Shuffled(("-", 3))
    saved = wrap_split.__defaults__
    try:
        wrap_split.__defaults__ = Shuffled(("-", 3))
        assert type(wrap_split.__defaults__) is Shuffled
        assert twin("ab-cd") == ("-", 3)
        assert list(wrap_split("ab-cd")) == ["ab-", "cd"]
        assert list(wrap_split("ab-cd", "-")) == ["ab-", "cd"]
        assert list(wrap_split(str_to_wrap="ab-cd")) == ["ab-", "cd"]
    finally:
        wrap_split.__defaults__ = saved


def test_mutable_default_is_one_shared_object():
    shared = create_extended_dict.__defaults__[0]
    assert shared == {} and type(shared) is dict
    assert create_extended_dict({"a": 1}) == {"a": 1} and shared == {}
    shared["x"] = 0  # as with a def, the one default object is what every call starts from
    try:
        assert create_extended_dict({"a": 1}) == {"x": 0, "a": 1}
    finally:
        shared.clear()


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (1,), "__kwdefaults__ must be set to a dict object"),
        ("__annotations__", 1, "__annotations__ must be set to a dict object"),
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
    ],
)
def test_attribute_types_are_checked(attribute, value, message):
    with pytest.raises(TypeError, match=message):
        setattr(wrap_split, attribute, value)


@pytest.mark.parametrize(
    "obj, name, qualname, module",
    [
        (wrap_split, "wrap_split", "wrap_split", "zelvo.utils.strings"),
        (TypeGuesser.is_type, "is_type", "TypeGuesser.is_type", "zelvo.utils.strings"),
        (TypeGuesser.__call__, "__call__", "TypeGuesser.__call__", "zelvo.utils.strings"),
        (strings.force_lower_str.__new__, "__new__", "force_lower_str.__new__", "zelvo.utils.strings"),
        (Location.extract, "extract", "Location.extract", "zelvo.utils.locations"),
        (LocSafeLoader.construct_document, "construct_document", "LocSafeLoader.construct_document",
         "zelvo.utils.locations"),
        (TypeGuesser, "TypeGuesser", "TypeGuesser", "zelvo.utils.strings"),
    ],
)
def test_names_come_from_the_declaration_and_the_class(obj, name, qualname, module):
    assert (obj.__name__, obj.__qualname__, obj.__module__) == (name, qualname, module)


# ---- Code objects' names ------------------------------------------------------------------------------

def functions_of_class(cls, qualname):
    """(where, function) for each function that the class `cls` (and the classes nested in it) defines:
    its methods, static and class methods, and property accessors."""
    for name, value in vars(cls).items():
        where = f"{qualname}.{name}"
        if isinstance(value, (staticmethod, classmethod)):
            yield where, value.__func__
        elif isinstance(value, property):
            for accessor in (value.fget, value.fset, value.fdel):
                if accessor is not None:
                    yield f"{where} ({accessor.__name__})", accessor
        elif isinstance(value, type) and value.__qualname__ == where:
            yield from functions_of_class(value, where)
        elif hasattr(value, "__code__"):
            yield where, value


def functions_of_module(module):
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue  # imported, or made by the stand-ins of the framework
        if isinstance(value, type):
            yield from functions_of_class(value, value.__qualname__)
        elif hasattr(value, "__code__"):
            yield name, value


@pytest.mark.parametrize("name", extension_modules())
def test_code_objects_carry_the_functions_names(name):
    found = list(functions_of_module(importlib.import_module(name)))
    assert found
    wrong = [(where, f.__name__, f.__code__.co_name, f.__qualname__, getattr(f.__code__, "co_qualname", None))
             for where, f in found
             if f.__code__.co_name != f.__name__
             or (sys.version_info >= (3, 11) and f.__code__.co_qualname != f.__qualname__)]
    assert wrong == []


def nested_sigint_handler():
    from zelvo.utils import nimbal

    saved = signal.getsignal(signal.SIGINT)
    try:
        nimbal.enable_double_ctrl_c()
        return signal.getsignal(signal.SIGINT)
    finally:
        signal.signal(signal.SIGINT, saved)


def qualname_examples():
    from zelvo.utils import stravex

    return {
        "method": (stravex.Schema.validate, "Schema.validate"),
        "static method": (vars(cryptal.SecretString)["_get_cls"].__func__, "SecretString._get_cls"),
        "class method": (cryptal.SecretString.from_plaintext.__func__, "SecretString.from_plaintext"),
        "property getter": (cryptal.SecretString.plaintext.fget, "SecretString.plaintext"),
        "method under another name": (cryptal.SecretString.__repr__, "SecretString.__str__"),
        "nested": (nested_sigint_handler(), "enable_double_ctrl_c.<locals>.sigint_handler"),
        "module level": (recursive_update, "recursive_update"),
    }


@pytest.mark.parametrize("kind", qualname_examples())
def test_qualified_names_of_code_objects(kind):
    function, qualname = qualname_examples()[kind]
    assert function.__qualname__ == qualname
    if sys.version_info >= (3, 11):
        assert function.__code__.co_qualname == qualname


@pytest.mark.skipif(sys.version_info < (3, 11), reason="code objects have qualified names from 3.11")
def test_a_qualname_set_later_leaves_the_code_object_as_for_a_def():
    def twin():
        pass

    for function in (twin, TypeGuesser.is_type):
        saved = function.__qualname__, function.__code__.co_qualname
        try:
            function.__qualname__ = "renamed"
            assert function.__code__.co_qualname == saved[1]
        finally:
            function.__qualname__ = saved[0]


def test_repr_and_docstring_read_as_for_a_def():
    assert repr(TypeGuesser.is_type).startswith("<function TypeGuesser.is_type at 0x")
    assert TypeGuesser.is_type.__doc__ == "Return True if type_(value) succeeds, else False."
    assert Location.extract.__doc__ is None
    assert not hasattr(wrap_split, "__text_signature__") or wrap_split.__text_signature__ is None


def test_binding_to_an_instance_is_the_defs():
    bound = typecast_str.is_type
    assert inspect.ismethod(bound)
    assert bound.__func__ is TypeGuesser.is_type and bound.__self__ is typecast_str
    assert str(inspect.signature(bound)) == "(value, type_)"
    assert TypeGuesser.__dict__["is_type"].__get__(None, TypeGuesser) is TypeGuesser.is_type

    class Host:  # a module function placed in a class binds as a def would
        merge = dicts.recursive_setdefault

    host = Host()
    assert host.merge({}) is host


def test_methods_take_any_self_as_a_def_does():
    assert TypeGuesser.is_type(object(), "1", int) is True
    with pytest.raises(TypeError, match="obj must be an instance or subtype of type"):
        Location.__init__({}, a=1)  # super() inside refuses, as a def's super() would


def test_functools_wraps_and_attribute_dict():
    @functools.wraps(recursive_update)
    def wrapper(*args, **kwargs):
        return recursive_update(*args, **kwargs)

    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (
        "recursive_update", "recursive_update", "zelvo.utils.dicts")
    assert wrapper.__doc__ == recursive_update.__doc__ and wrapper.__wrapped__ is recursive_update
    assert str(inspect.signature(wrapper)) == "(a, b, *, list_extend=False)"

    recursive_update.marker = "seen"
    try:
        assert vars(recursive_update) == {"marker": "seen"}
        assert functools.wraps(recursive_update)(lambda: None).marker == "seen"
    finally:
        del recursive_update.marker
    assert vars(recursive_update) == {}


@pytest.mark.parametrize("obj", [wrap_split, recursive_update, TypeGuesser.is_type, Location.extract,
                                 strings.force_lower_str.__new__])
def test_pickle_and_copy_by_reference(obj):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(obj, protocol)) is obj
    assert copy.copy(obj) is obj and copy.deepcopy(obj) is obj


def test_bound_methods_pickle_with_their_instance():
    method = pickle.loads(pickle.dumps(typecast_str.is_int))
    assert method("3") is True and type(method.__self__) is TypeGuesser


def test_weak_references():
    assert weakref.ref(wrap_split)() is wrap_split


def test_the_function_type_cannot_be_instantiated():
    with pytest.raises(TypeError):
        type(wrap_split)()


def test_the_code_object_is_made_once_under_the_declared_name():
    # In a fresh interpreter nothing has read the code object yet: renaming the function first
    # must not rename its code, as for a def.
    run_python("""
        from zelvo.utils.strings import wrap_split
        wrap_split.__name__ = wrap_split.__qualname__ = "renamed"
        code = wrap_split.__code__
        assert code is wrap_split.__code__
        assert (code.co_name, code.co_filename) == ("wrap_split", "<zelvo.utils.strings>"), code
        assert code.co_varnames == ("str_to_wrap", "sep", "width") and code.co_argcount == 3
    """)


def test_argument_errors_before_the_code_object_is_read():
    run_python("""
        from zelvo.utils.dicts import recursive_update
        from zelvo.utils.locations import Location

        def recursive_update_twin(a, b, *, list_extend=False):
            pass

        def location_init_twin(self, /, *args, **kwargs):
            pass

        for ours, twin, args, kwargs in [(recursive_update, recursive_update_twin, (), {}),
                                         (recursive_update, recursive_update_twin, (1, 2), {"nope": 3}),
                                         (Location.__init__, location_init_twin, (), {})]:
            twin.__qualname__ = ours.__qualname__
            try:
                twin(*args, **kwargs)
            except TypeError as exc:
                expected = str(exc)
            try:
                ours(*args, **kwargs)
            except TypeError as exc:
                assert str(exc) == expected, (str(exc), expected)
            else:
                raise AssertionError("no TypeError")
    """)


def test_nested_functions_share_their_prototypes_code():
    import gc

    from zelvo.utils.parser import ArgsPropagationParser, Zelvo_HelpFormatter

    ours = type(vars(ArgsPropagationParser)["parse_args"])
    seen = []

    class Prefix(str):
        def __len__(self):  # read by the nested get_lines while it is alive
            seen.extend(o for o in gc.get_objects() if type(o) is ours and "<locals>" in o.__qualname__)
            return str.__len__(self)

    parser = ArgsPropagationParser(prog="p")
    parser.add_argument("--option")
    prototypes = {id(o): o for o in gc.get_objects() if type(o) is ours and "<locals>" in o.__qualname__}
    for _ in range(2):
        Zelvo_HelpFormatter("p", width=30)._format_usage(None, parser._actions, [], Prefix("usage: "))
    nested = {id(function): function for function in seen if id(function) not in prototypes}
    assert len(nested) == 2 and len(prototypes) == 1
    first, second = nested.values()
    code = first.__code__
    assert second.__code__ is code and next(iter(prototypes.values())).__code__ is code
    assert code.co_name == "get_lines"
    if sys.version_info >= (3, 11):
        assert code.co_qualname == "Zelvo_HelpFormatter._format_usage.<locals>.get_lines"


def test_names_in_defaults_are_the_module_values_at_import():
    assert dicts.enforce_max_key_value_length.__defaults__ == (dicts.MAX_KEY_LENGTH, dicts.MAX_VALUE_LENGTH)
    assert cryptal.SecretString.keygen.__func__.__defaults__[-1] is cryptal.CNF_STR
    run_python("""
        from zelvo.configuration import configuration
        configuration.set("limits.dicts.max_key_length", 7)
        from zelvo.utils import dicts
        assert dicts.MAX_KEY_LENGTH == 7
        assert dicts.enforce_max_key_value_length.__defaults__[0] == 7
    """)


def test_annotations_of_a_function_without_any_are_made_when_read():
    def twin(str_to_wrap, sep=".", width=80):
        pass

    saved = wrap_split.__annotations__
    try:
        for function in (wrap_split, twin):
            assert function.__annotations__ == {} and function.__annotations__ is function.__annotations__
            del function.__annotations__
            fresh = function.__annotations__
            assert fresh == {} and fresh is function.__annotations__
    finally:
        wrap_split.__annotations__ = saved


# ---- Classes ----------------------------------------------------------------------------------------

def test_classes_have_dict_and_class_attributes():
    instance = TypeGuesser()
    instance.extra = 1
    assert vars(instance) == {"extra": 1}
    TypeGuesser.flag = True
    try:
        assert instance.flag is True
    finally:
        del TypeGuesser.flag


def test_class_namespace_in_definition_order():
    assert [name for name in vars(TypeGuesser) if not name.startswith("__") or name == "__call__"] == [
        "__call__", "is_type", "is_bool", "to_bool", "is_none", "is_float", "is_int"]


def test_classes_pickle_by_reference():
    assert pickle.loads(pickle.dumps(typecast_str)).__class__ is TypeGuesser
    assert pickle.loads(pickle.dumps(strings.force_lower_str("AB"))) == "ab"
