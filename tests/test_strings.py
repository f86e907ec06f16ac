"""zelvo.utils.strings: case-folded strings, wrap_split, TypeGuesser and decode_cli_string."""
import base64
import inspect
import logging
import math
import textwrap
import types
import urllib.parse

import pytest

from conftest import run_python
from zelvo.utils import strings
from zelvo.utils.strings import (
    TypeGuesser,
    decode_cli_string,
    force_lower_str,
    force_upper_str,
    typecast_str,
    wrap_split,
)


def test_namespace_in_order():
    names = [name for name in vars(strings) if not name.startswith("__")]
    assert names == [
        "re", "base64", "parse", "logging", "logger", "force_lower_str", "force_upper_str",
        "wrap_split", "TypeGuesser", "typecast_str", "decode_cli_string",
    ]
    assert strings.parse.__name__ == "urllib.parse"
    assert strings.logger is logging.getLogger("zelvo.utils.strings")
    assert type(typecast_str) is TypeGuesser


# ---- force_lower_str / force_upper_str --------------------------------------------------------------

def test_force_lower_str_folds_and_stays_a_str():
    s = force_lower_str("MiXeD")
    assert s == "mixed" and isinstance(s, force_lower_str) and isinstance(s, str)
    assert hash(s) == hash("mixed") and len(s) == 5
    assert type(s + "x") is str and type(s[1:]) is str and type(s.lower()) is str


def test_force_upper_str_results_of_str_operations_are_plain():
    assert force_upper_str("abc") + "d" == "ABCd"
    assert type(force_upper_str("abc") + "d") is str


@pytest.mark.parametrize(
    "cls, arg, expected",
    [
        (force_upper_str, b"ab", "b'AB'"),   # str() of the folded bytes
        (force_lower_str, "ÀÉ", "àé"),
        (force_upper_str, "straße", "STRASSE"),
    ],
)
def test_folding_uses_the_arguments_own_method(cls, arg, expected):
    assert cls(arg) == expected


@pytest.mark.parametrize("cls", [force_lower_str, force_upper_str])
def test_argument_without_the_method_raises_attribute_error(cls):
    with pytest.raises(AttributeError):
        cls(5)


def test_force_str_docstrings_and_signature():
    assert force_lower_str.__doc__ == " This class behaves like string, but forces itself to lowercase. "
    assert force_upper_str.__doc__ == " This class behaves like string, but forces itself to UPPERCASE. "
    assert inspect.signature(force_lower_str.__new__) == inspect.signature(lambda cls, arg: None)
    with pytest.raises(TypeError, match=r"^force_lower_str\.__new__\(\) missing 1 required positional argument: 'arg'$"):
        force_lower_str()


def test_force_str_subclass():
    class Tag(force_lower_str):
        suffix = "!"

        def shout(self):
            return self.upper() + self.suffix

    t = Tag("ABC")
    assert t == "abc" and type(t) is Tag and t.shout() == "ABC!"
    t.note = "kept"                     # instances have a __dict__
    assert vars(t) == {"note": "kept"}


# ---- wrap_split -------------------------------------------------------------------------------------

TEXT = "one.two.three.4.5.six"


@pytest.mark.parametrize(
    "args, kwargs, lines",
    [
        ((TEXT,), {"width": 8}, ["one.two.", "three.4.", "5.six"]),
        ((TEXT,), {"width": 15}, ["one.two.three.", "4.5.six"]),
        ((TEXT,), {"width": 4}, ["one.", "two.", "thre", "e.4.", "5.", "six"]),
        (("",), {}, []),
        (("abc",), {}, ["abc"]),
        (("a.b.",), {}, ["a.b."]),
        (("abcdefgh",), {"width": 4}, ["abcd", "efgh"]),
        (("abcdefghij",), {"width": 4}, ["abcd", "efgh", "ij"]),
        (("abc.",), {"width": 4}, ["abc."]),
        (("a..b",), {"width": 2}, ["a.", ".", "b"]),
        (("a::b",), {"sep": "::"}, ["a::b:"]),
        (("abc",), {"width": 1}, ["a", "b", "c"]),
        (("a.b",), {"width": 1}, ["a", ".", "b"]),
        ((TEXT, ".", 80), {}, [TEXT]),
    ],
)
def test_wrap_split_lines(args, kwargs, lines):
    assert list(wrap_split(*args, **kwargs)) == lines


@pytest.mark.parametrize("text", ["", "a", "a.b.c", "..", "x" * 30, "ab.cdefgh.i.jklmnop."])
@pytest.mark.parametrize("width", [1, 2, 3, 5, 80])
@pytest.mark.parametrize("sep", [".", "::"])
def test_wrap_split_loses_only_the_last_character(text, width, sep):
    lines = list(wrap_split(text, sep, width))
    assert "".join(lines) == (text + sep)[:-1]
    assert all(len(line) <= width for line in lines)
    assert all(lines)


def test_wrap_split_is_lazy_and_named_like_a_generator():
    gen = wrap_split(None, "", "not a width")      # nothing is checked yet
    assert gen.__name__ == gen.__qualname__ == "wrap_split"
    assert iter(gen) is gen
    assert "wrap_split" in repr(gen)
    with pytest.raises(AttributeError):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)                                  # one that raised is exhausted


@pytest.mark.parametrize(
    "args, error",
    [
        (("a.b", ""), ValueError),          # str.split's empty separator
        (("a.b", 1), TypeError),
        (("a.b", ".", "8"), TypeError),
        (("a.b", ".", 0), ValueError),      # no progress possible
        (("a.b", ".", -3), ValueError),
        (("a.b", ".", 0.5), ValueError),
    ],
)
def test_wrap_split_errors_at_first_step(args, error):
    gen = wrap_split(*args)
    with pytest.raises(error):
        next(gen)


def test_wrap_split_introspection():
    assert wrap_split.__name__ == wrap_split.__qualname__ == "wrap_split"
    assert wrap_split.__module__ == "zelvo.utils.strings"
    assert str(inspect.signature(wrap_split)) == "(str_to_wrap, sep='.', width=80)"
    for example in ("['one.two.', 'three.4.', '5.six']", "['one.two.three.', '4.5.six']",
                    "['one.', 'two.', 'thre', 'e.4.', '5.', 'six']"):
        assert example in wrap_split.__doc__


# ---- TypeGuesser ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, expected",
    [
        ("12", 12), (" 7 ", 7), ("1_000", 1000), ("-3", -3), ("١٢", 12),
        ("1.5", 1.5), ("1e3", 1000.0), ("1.0", 1.0), ("-inf", -math.inf), ("Infinity", math.inf),
        ("True", True), ("YES", True), ("on", True),
        ("off", False), ("No", False), ("FALSE", False),
        ("None", None), ("NONE", None), ("none", None),
        ("1", 1), ("0", 0),
    ],
)
def test_typecast_str_guesses(text, expected):
    result = typecast_str(text)
    assert result == expected and type(result) is type(expected)


def test_typecast_str_nan():
    result = typecast_str("nan")
    assert type(result) is float and math.isnan(result)


@pytest.mark.parametrize("value", ["", "null", " yes", "0x10", "1.2.3", "yes please", 7, None, b"12", [1]])
def test_typecast_str_returns_the_same_object(value):
    assert typecast_str(value) is value


def test_typecast_str_guard_swallows_only_the_exception_family():
    class Broken(TypeGuesser):
        def is_int(self, value):
            raise RuntimeError("boom")

    class Interrupted(TypeGuesser):
        def is_int(self, value):
            raise KeyboardInterrupt

    text = "12"
    assert Broken()(text) is text
    with pytest.raises(KeyboardInterrupt):
        Interrupted()(text)


def test_type_guesser_steps_go_through_the_instance():
    calls = []

    class Traced(TypeGuesser):
        def __init__(self, prefix):
            super().__init__()
            self.prefix = prefix

        def is_type(self, value, type_):
            calls.append((self.prefix, value, type_))
            return super().is_type(value, type_)

        def is_none(self, value):
            return value == "nil"

    guesser = Traced("t")
    assert guesser("nil") is None
    assert calls == [("t", "nil", int), ("t", "nil", float)]
    assert guesser.is_bool("ON") is True and guesser.to_bool("off") is False


@pytest.mark.parametrize(
    "method, value, expected",
    [
        ("is_bool", "Off", True), ("is_bool", " on", False), ("to_bool", "Yes", True),
        ("to_bool", "false", False), ("is_none", "None", True), ("is_none", "nothing", False),
        ("is_int", "3", True), ("is_int", "3.0", False), ("is_float", "3.0", True), ("is_float", "x", False),
    ],
)
def test_type_guesser_methods(method, value, expected):
    assert getattr(typecast_str, method)(value) is expected


@pytest.mark.parametrize("method", ["is_bool", "to_bool", "is_none"])
def test_type_guesser_word_tests_need_lower(method):
    with pytest.raises(AttributeError):
        getattr(typecast_str, method)(5)


def test_is_type_discards_the_result_and_catches_the_exception_family():
    assert typecast_str.is_type("x", lambda v: None) is True
    assert typecast_str.is_type("x", int) is False
    with pytest.raises(SystemExit):
        typecast_str.is_type("x", lambda v: exec("raise SystemExit"))


def test_type_guesser_docstring():
    doc = TypeGuesser.__doc__
    assert doc.startswith("Guesses string value into corresponding object types.")
    for item in ("Supports:", "- int", "- float", "- boolean (true/false/on/off/yes/no)", "- None (none or None)"):
        assert item in doc
    assert [name for name in vars(TypeGuesser) if not name.startswith("__") or name == "__call__"] == [
        "__call__", "is_type", "is_bool", "to_bool", "is_none", "is_float", "is_int",
    ]


# ---- decode_cli_string ------------------------------------------------------------------------------

JSON_TEXT = '{"a": 1, "b": [1, 2]}'
STD_B64 = base64.b64encode(b"\xfb\xff\xfe data").decode()          # holds "+" and "/"
URLSAFE_B64 = base64.urlsafe_b64encode(b"\xfb\xff\xfe data").decode()


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", b""),
        ("true", b"\xb6\xbb\x9e"),
        (URLSAFE_B64, b"\xfb\xff\xfe data"),
        (base64.urlsafe_b64encode(b"ab").decode(), b"ab"),         # with its "=" padding
        (JSON_TEXT, JSON_TEXT),
        ("%7B%22a%22%3A%201%7D", '{"a": 1}'),                       # unescaped, then not Base64
        ("key=value", "key=value"),
        ("a=b", "a=b"),
        ("a+b", "a+b"),
        ("hello", "hello"),                                         # five letters: no valid Base64
        (STD_B64, STD_B64),
        (base64.urlsafe_b64encode(b"ab").decode().rstrip("="), "YWI"),
        ("a%3Db", "a=b"),
        ("%ZZ", "%ZZ"),
        ("caf%C3%A9", "café"),
        ("%FF", "\ufffd"),
    ],
)
def test_decode_cli_string(value, expected):
    result = decode_cli_string(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [b"dHJ1ZQ==", None, 5, ["%41"], bytearray(b"x")])
def test_decode_cli_string_returns_non_text_unchanged(value):
    assert decode_cli_string(value) is value


def test_decode_cli_string_returns_undecodable_text_as_the_same_object():
    text = "key=value"
    assert decode_cli_string(text) is text


def test_decode_cli_string_logs_only_a_decoding(caplog):
    caplog.set_level(logging.DEBUG, logger="zelvo.utils.strings")
    decode_cli_string("")
    decode_cli_string("true")
    decode_cli_string("key=value")
    decode_cli_string("hello")
    assert [(r.name, r.levelno, r.getMessage(), r.args) for r in caplog.records] == [
        ("zelvo.utils.strings", logging.DEBUG, "base64 decoded value for  is b''", ()),
        ("zelvo.utils.strings", logging.DEBUG, "base64 decoded value for true is b'\\xb6\\xbb\\x9e'", ()),
    ]


def test_decode_cli_string_looks_module_names_up_at_each_call(monkeypatch):
    fake = types.SimpleNamespace(unquote=lambda value: "un quoted")
    monkeypatch.setattr(strings, "parse", fake)
    assert decode_cli_string("x") == "un quoted"
    monkeypatch.setattr(strings, "parse", urllib.parse)
    monkeypatch.setattr(strings, "base64", types.SimpleNamespace(urlsafe_b64decode=lambda v: b"fake"))
    assert decode_cli_string("abcd") == b"fake"


def test_decode_cli_string_guard_catches_only_the_exception_family(monkeypatch):
    def interrupted(value):
        raise KeyboardInterrupt

    monkeypatch.setattr(strings, "parse", types.SimpleNamespace(unquote=lambda value: value[:-1]))
    monkeypatch.setattr(strings, "logger", None)        # the debug call fails after the decoding
    assert decode_cli_string("abcde") == "abcd"          # unquoted text, not the bytes
    monkeypatch.setattr(strings, "parse", types.SimpleNamespace(unquote=interrupted))
    with pytest.raises(KeyboardInterrupt):
        decode_cli_string("x")


def test_decode_cli_string_argument_errors_are_raised():
    with pytest.raises(TypeError, match=r"^decode_cli_string\(\) missing 1 required positional argument: 'value'$"):
        decode_cli_string()
    with pytest.raises(TypeError, match=r"^decode_cli_string\(\) got an unexpected keyword argument 'x'$"):
        decode_cli_string("a", x=1)


# ---- Recursion through the module's own entries, on small stacks -----------------------------
# Each cycle passes through one of our functions, which measures the C stack: with the limit
# raised far beyond what a stack holds, the recursion ends in RecursionError (or in the result,
# where the guesser swallows it) on threads of 512 KiB and 1 MiB as on the main thread.

RECURSIONS = {
    # is_int asks the guesser again: the deepest level swallows RecursionError and gives the text
    # back, which every level above reads as an int.
    "TypeGuesser through self": ("""
        class Guesser(TypeGuesser):
            def is_int(self, value):
                return self(value)

        result = Guesser()("12")
    """, "12"),
    "force_lower_str through lower": ("""
        class Text:
            def lower(self):
                return force_lower_str(Text())

        try:
            result = force_lower_str(Text())
        except RecursionError:
            result = "RecursionError"
    """, "'RecursionError'"),
    "wrap_split through split": ("""
        class Text:
            def split(self, sep):
                return list(wrap_split(Text()))

        try:
            result = list(wrap_split(Text()))
        except RecursionError:
            result = "RecursionError"
    """, "'RecursionError'"),
}


@pytest.mark.parametrize("stack_size", [None, 512 * 1024, 1024 * 1024], ids=["main", "512 KiB", "1 MiB"])
@pytest.mark.parametrize("name", list(RECURSIONS))
def test_recursion_through_our_entries_ends_before_the_stack_does(name, stack_size):
    code, expected = RECURSIONS[name]
    proc = run_python(f"""
        import sys, threading
        from zelvo.utils.strings import TypeGuesser, force_lower_str, wrap_split

        def run():
{textwrap.indent(textwrap.dedent(code), " " * 12)}
            print(repr(result))

        sys.setrecursionlimit(10**8)
        if {stack_size!r} is None:
            run()
        else:
            threading.stack_size({stack_size!r})
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
    """)
    assert proc.stdout.strip() == expected
