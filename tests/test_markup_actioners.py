"""The markup processor's %ENC, %CLI, %CALLABLE, %INCLUDE and %ASK markups, and how its string loop ends."""
import functools
import io
import logging
import os
import types

import pytest
import yaml

from zelvo.utils.cryptal import SecretString
from zelvo.utils.locations import LocSafeLoader
from zelvo.utils.yaml import markup
from zelvo.utils.yaml.exceptions import MarkupError
from zelvo.utils.yaml.markup import Processor

HERE = __name__  # callables below are imported by dotted name through this module


def resolve(data, locations=None, **options):
    return Processor(**options)(data, locations=locations)


def caught_message(index, markup_text):
    return f"Caught error while processing markups: \nIndex:  {index}\nMarkup: {markup_text}\n"


def failure(data, **options):
    with pytest.raises(MarkupError) as info:
        resolve(data, **options)
    return info.value


# ---- %ENC ---------------------------------------------------------------------------------------

def stored(plaintext):
    return SecretString.from_plaintext(plaintext).data


@pytest.fixture
def fresh_warning(monkeypatch):
    """The once-per-class warning flag as a new process has it, for every representer class."""
    for cls in type(SecretString.from_plaintext("x").representer).__mro__:
        if "LOGGED_KEY_WARNING" in vars(cls):
            monkeypatch.setattr(cls, "LOGGED_KEY_WARNING", False)


@pytest.mark.parametrize("plaintext", ["s3cret", "pa%{x}ss", "%ENV{HOME}", "%ENC{abc}", "%CALLABLE{os.getcwd}"])
def test_secrets_decode_and_are_never_scanned_again(plaintext, fresh_warning, monkeypatch):
    monkeypatch.delenv("MK_NOPE", raising=False)
    enc = "%ENC{" + stored(plaintext) + "}"
    data = {"x": 1, "whole": enc, "inside": f"u:{enc}@h %ENV{{MK_NOPE}}", enc: "key"}
    assert resolve(data) == {"x": 1, "whole": plaintext, "inside": f"u:{plaintext}@h ", plaintext: "key"}


def test_the_same_secret_twice_decodes_once(monkeypatch, fresh_warning):
    made = []

    class Spy(SecretString):
        def __init__(self, *args, **kwargs):
            made.append(kwargs)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(markup, "SecretString", Spy)
    text = stored("pw")
    assert resolve(f"%ENC{{{text}}}-%ENC{{{text}}}") == "pw-pw"
    assert made == [{"secret_string": text}]
    made.clear()
    assert resolve(f"%ENC{{{text}}}-%ENC{{ {text} , prefix = string }}") == "pw-pw"
    assert made == [{"secret_string": text}, {"secret_string": text, "prefix": "string"}]


def test_default_key_warning_once_per_representer_class(monkeypatch, caplog):
    class Representer:
        DEFAULT_KEY = "k0"
        LOGGED_KEY_WARNING = False

        def __init__(self, key):
            self.key = key

    class Other(Representer):
        pass

    class Fake:
        def __init__(self, secret_string, prefix="string"):
            kind, key = secret_string.split(":")
            self.representer = {"a": Representer, "b": Other}[kind](key)
            self.plaintext = "plain-" + kind

    monkeypatch.setattr(markup, "SecretString", Fake)
    caplog.set_level(logging.WARNING, logger="zelvo.utils.yaml.markup")
    assert resolve(["%ENC{a:k1}"]) == ["plain-a"]
    assert caplog.records == [] and Representer.LOGGED_KEY_WARNING is False
    resolve(["%ENC{a:k0}", "%ENC{a:k0} "])
    resolve(["%ENC{a:k0}"])
    assert len(caplog.records) == 1 and Representer.LOGGED_KEY_WARNING is True
    assert caplog.records[0].getMessage() == (
        "Using the default YAML encoding key since no key was specified in configuration.\n"
        "THIS IS A SHARED KEY AND IS NOT SECURE, PLEASE RUN `zelvo secret keygen` AND ADD TO YOUR zelvo.conf FILE "
        "BEFORE ENCODING ANY VALUES.")
    # A subclass reads the base's flag until it is set on the subclass itself.
    Representer.LOGGED_KEY_WARNING = False
    resolve(["%ENC{b:k0}"])
    assert len(caplog.records) == 2 and vars(Other)["LOGGED_KEY_WARNING"] is True
    assert Representer.LOGGED_KEY_WARNING is False


def test_empty_secret_text_ends_without_making_a_secret(monkeypatch):
    class Refused:
        def __init__(self, **kwargs):
            pytest.fail("no secret from empty text")

    monkeypatch.setattr(markup, "SecretString", Refused)
    error = failure({"s": "%ENC{ }"})
    assert str(error) == caught_message(["s"], "%ENC{ }")
    assert isinstance(error.__cause__, RecursionError)


def test_messages_show_the_secret_markup_as_written(monkeypatch, fresh_warning):
    monkeypatch.setattr(Processor, "argv", ["--loop", "%CLI{loop}"])
    enc = "%ENC{" + stored("TOPSECRET") + "}"
    error = failure({"s": f"{enc} %CLI{{loop}}"})
    text = str(error) + str(error.__cause__)
    assert "TOPSECRET" not in text and enc in str(error.__cause__)
    assert all(ord(c) < 0xF0000 for c in text)


def test_a_secret_handed_to_a_callable_is_its_data(fresh_warning):
    enc = "%ENC{" + stored("pa ss") + "}"
    assert resolve(f"%CALLABLE{{builtins.len({enc})}}") == 5


def test_undecodable_secret_fails_wrapped():
    error = failure({"s": "%ENC{not base64 !}"})
    assert str(error) == caught_message(["s"], "%ENC{not base64 !}")
    assert type(error.__cause__) is Exception


# ---- %CLI ---------------------------------------------------------------------------------------

@pytest.fixture
def argv(monkeypatch):
    monkeypatch.setattr(Processor, "argv", ["--n", "42", "--f", "2.5", "--name", "r1", "--lst", "[1, 2.5, x]",
                                             "--empty", "[]", "--gaps", "[a,, ,b] tail", "--dry", "--text", "x[1]"])


@pytest.mark.parametrize("text, expected", [
    ("%CLI{n}", 42),
    ("port %CLI{n}", "port 42"),
    ("%CLI{ n }0", 420),
    ("%CLI{f}", 2.5),
    ("%CLI{name}", "r1"),
    ("host-%CLI{name}", "host-r1"),
    ("%CLI{lst}", [1, 2.5, "x"]),
    ("before %CLI{lst} after", [1, 2.5, "x"]),
    ("%CLI{empty}", []),
    ("%CLI{gaps}", ["a", "", "b"]),
    ("%CLI{text}", "x[1]"),
    ("a %CLI{dry}", True),
    ("%CLI{missing}", ""),
    ("a%CLI{missing}b", "ab"),
    ("%CLI{missing, default=7}", 7),
    ("%CLI{missing, default=[3, y]}", [3, "y"]),
    ("%CLI{missing, default= v }", "v "),
    ("x %CLI{missing,default=}", "x "),
    ("%CLI{missing, default=%ENV{MK_CLI}}", "from-env"),
])
def test_cli(argv, monkeypatch, text, expected):
    monkeypatch.setenv("MK_CLI", "from-env")
    result = resolve([text])[0]
    assert result == expected and type(result) is type(expected)


def test_cli_values_are_scanned_again(monkeypatch):
    monkeypatch.setattr(Processor, "argv", ["--ref", "%{a}", "--env", "%ENV{MK_CLI}"])
    monkeypatch.setenv("MK_CLI", "e")
    assert resolve({"a": "1", "s": "%CLI{ref}/%CLI{env}"})["s"] == "1/e"


def test_cli_reads_the_arguments_made_at_construction(monkeypatch):
    monkeypatch.setattr(Processor, "argv", ["--a", "1"])
    p = Processor()
    monkeypatch.setattr(Processor, "argv", ["--a", "2"])
    assert p("%CLI{a}") == 1
    with pytest.raises(AttributeError):
        Processor(cli_var=False).p_cli_markup(markup.CLI_PATTERN.search("%CLI{a}"), "%CLI{a}", [])


# A secret in a default is the markup's data: read as plain text for the list form and the numbers,
# never scanned for markup wherever it lands.
@pytest.mark.parametrize("plaintext, text, expected", [
    ("p%{a.b}w", "%CLI{opt, default=%ENC{S}}", "p%{a.b}w"),
    ("p%{a.b}w", "x %CLI{opt, default=%ENC{S}} %{a.b}", "x p%{a.b}w X"),
    ("%{missing}", "%CLI{opt, default=%ENC{S}}", "%{missing}"),
    ("p%{a.b}w", "%CLI{opt, default=[%ENC{S}, 1]}", ["p%{a.b}w", 1]),
    ("p%{a.b}w", "%CLI{opt, default=[ x%ENC{S} ,%ENC{S}]}", ["xp%{a.b}w", "p%{a.b}w"]),
    ("%ENV{MK_S}, %{a.b} ", "%CLI{opt, default=[%ENC{S}]}", ["%ENV{MK_S}", "%{a.b}"]),
    ("[%{a.b}, 2]", "%CLI{opt, default=%ENC{S}}", ["%{a.b}", 2]),
    ("42", "%CLI{opt, default=%ENC{S}}", 42),
    ("4", "%CLI{opt, default=%ENC{S}}2", 42),
    ("l", "%EXTEND_LIST{%ENC{S}}", [1, 2]),
])
def test_a_secret_in_a_default_is_data(fresh_warning, monkeypatch, plaintext, text, expected):
    monkeypatch.setattr(Processor, "argv", [])
    monkeypatch.setenv("MK_S", "env")
    text = text.replace("%ENC{S}", "%ENC{" + stored(plaintext) + "}")
    out = resolve({"a": {"b": "X"}, "l": [1, 2], "s": text})
    assert out["s"] == expected and type(out["s"]) is type(expected)


@pytest.mark.parametrize("text", [
    "%CLI{opt, default=%ENC{S}} %CLI{loop}",        # a loop that never ends
    "%CLI{opt, default=%ENC{S}} %CLI{k}",           # a later markup that fails
    "%EXTEND_LIST{l, %ENC{S}}",                     # a name that is absent
])
def test_a_secret_in_a_default_is_never_shown(fresh_warning, monkeypatch, text):
    monkeypatch.setattr(Processor, "argv", ["--loop", "%CLI{loop}", "--k", "%{nope}"])
    enc = "%ENC{" + stored("TOPSECRET") + "}"
    p = Processor()
    with pytest.raises(MarkupError) as info:
        p({"l": [1], "s": text.replace("%ENC{S}", enc)})
    error, chain = info.value, []
    while error is not None:
        chain.append(error)
        error = error.__cause__
    shown = "".join(map(str, chain)) + repr(p.markup_already_seen) + repr(p.original)
    assert "TOPSECRET" not in shown and all(ord(c) < 0xF0000 for c in shown)


# ---- %CALLABLE ----------------------------------------------------------------------------------

calls = []


def record(*args, **kwargs):
    calls.append((args, kwargs))
    return args[0] if len(args) == 1 and not kwargs else (args, kwargs)


def always_fails(*args):
    calls.append(args)
    raise ValueError("bad " + repr(args))


def key_error(*args):
    raise KeyError("k")


def returns(value):
    return lambda *args: value


def counted():
    calls.append(())
    return "r"


def stateful():
    calls.append(())
    return ["x%CALLABLE{" + HERE + ".stateful}", "done"][len(calls) > 2]


none_result = returns(None)
list_result = returns(["%ENV{MK_CALL}", {"k": "%{a}"}])
markup_result = returns("%ENV{MK_CALL}!")


@pytest.fixture(autouse=True)
def clear_calls():
    calls.clear()


@pytest.mark.parametrize("text, expected", [
    ("%CALLABLE{os.getcwd}", os.getcwd()),
    ("%CALLABLE{os.getcwd()}", os.getcwd()),
    ("%CALLABLE{builtins.len([1, 2, 3])}", 3),
    ("n=%CALLABLE{builtins.len([1, 2, 3])}", "n=3"),
    ("%CALLABLE{builtins.dict(a=1, b='x')}", {"a": 1, "b": "x"}),
    ("%CALLABLE{builtins.str(hello)}", "hello"),
    ("%CALLABLE{builtins.abs(-3)}", 3),
    ("%CALLABLE{builtins.sorted({'b': 1, 'a': 2})}", ["a", "b"]),
    ("%CALLABLE{builtins.str(os.sep)}", "os.sep"),
    ("%CALLABLE{" + HERE + ".none_result}", None),
    ("x %CALLABLE{" + HERE + ".none_result}", "x None"),
    ("%CALLABLE{" + HERE + ".list_result}", ["env!", {"k": 1}]),
    ("%CALLABLE{" + HERE + ".markup_result}", "env!!"),
])
def test_callable(monkeypatch, text, expected):
    monkeypatch.setenv("MK_CALL", "env!")
    assert resolve({"a": 1, "s": text})["s"] == expected


@pytest.mark.parametrize("arguments, expected_args", [
    ("1, 'a', [1, 2]", (1, "a", [1, 2])),          # read as an expression
    ("1, a b", (1, "a b")),                       # by the comma tokenizer
    ("-3, x.y", (-3, "x.y")),                     # no literal in the expression: tokenizer
    ("1, key=x.y", (1, "key=x.y")),               # a keyword with no literal value
])
def test_callable_is_called_once_with_the_first_reading_that_works(arguments, expected_args):
    resolve("%CALLABLE{" + HERE + ".record(" + arguments + ")}")
    assert [args for args, _ in calls] == [expected_args]


def test_callable_keywords():
    assert resolve("%CALLABLE{" + HERE + ".record(1, k=2, j=name)}") == [[1], {"k": 2, "j": "name"}]  # a tuple result is walked into a list


def test_a_failing_callable_runs_once_and_its_error_is_reported(monkeypatch):
    error = failure({"s": ["%CALLABLE{" + HERE + ".always_fails(1, 2)}"]})
    assert calls == [(1, 2)]
    assert str(error) == caught_message(["s", 0], "%CALLABLE{" + HERE + ".always_fails(1, 2)}")
    assert isinstance(error.__cause__, ValueError) and str(error.__cause__) == "bad (1, 2)"


def test_a_key_error_of_the_callable_names_the_markup():
    text = "x %CALLABLE{" + HERE + ".key_error(1)}"
    error = failure({"s": [text]})
    assert str(error) == caught_message(["s", 0], text)
    inner = error.__cause__
    assert type(inner) is MarkupError and str(inner) == caught_message("s.0", "%CALLABLE{" + HERE + ".key_error(1)}")
    assert isinstance(inner.__cause__, KeyError)


def test_an_unimportable_name_fails_before_its_arguments_are_read():
    error = failure(["%CALLABLE{nosuch.f(1, 2 3)}"])
    assert type(error.__cause__) is ImportError and str(error.__cause__) == "Failed to import 'nosuch.f'"


def test_the_import_is_looked_up_at_each_resolution(monkeypatch):
    monkeypatch.setattr(markup, "import_utils", types.SimpleNamespace(import_from_name=lambda name: len))
    assert resolve("%CALLABLE{anything([1])}") == 1


def test_one_result_for_every_occurrence():
    assert resolve("x %CALLABLE{" + HERE + ".counted} y %CALLABLE{" + HERE + ".counted}") == "x r y r"
    assert len(calls) == 1


@pytest.mark.parametrize("arguments, expected", [
    ("${l}", [([1, 2],)]),                                # whole argument text
    ("${l}, ${m}", [([1, 2], [3])]),                       # tokenizer: the second reference ends the text
    ("${l}, ${m} ", [([1, 2], [3])]),                      # expression: both rewritten
    ("x=${l} ", [((), {"x": "${l}"})]),                  # keyword values stay text
])
def test_stored_references_come_back_as_their_values(arguments, expected):
    # References to lists inside longer text leave stored references: ${l} for %{l}.
    resolve({"l": [1, 2], "m": [3], "s": "%CALLABLE{" + HERE + ".record(" + arguments.replace("${", "%{") + ")}"})
    got = [(args, kwargs) if kwargs else args for args, kwargs in calls]
    assert got == expected


def test_an_empty_stored_value_means_no_arguments():
    error = failure({"e": [], "s": "%CALLABLE{builtins.len(%{e})}"})
    assert isinstance(error.__cause__, TypeError)


def test_unreadable_arguments_are_passed_as_text_with_a_debug_line(caplog):
    class Strict(Processor):
        def _parse_callable_arguments(self, args_str):
            raise ValueError("no way")

    caplog.set_level(logging.DEBUG, logger="zelvo.utils.yaml.markup")
    assert Strict()("%CALLABLE{builtins.str(a b)}") == "a b"
    assert [r.getMessage() for r in caplog.records] == ["no way\nUnable to parse builtins.str(a b), using as-is"]


@pytest.mark.parametrize("text, expected", [
    ("1, 2", [1, 2]),
    ("[1, 2], 3", [[1, 2], 3]),
    ("'a,b', 3", ["a,b", 3]),
    ("a, b", ["a", "b"]),
    ("1,,2", [1, "", 2]),
    ("x=1", ["x=1"]),
    (",1", ["", 1]),
    ("${s}, 2", [[7], 2]),
])
def test_comma_tokenizer(text, expected):
    p = Processor()
    p.markup_already_seen = {"${s}": [7]}
    assert p._parse_callable_arguments(text) == expected


# ---- %INCLUDE -----------------------------------------------------------------------------------

class Loader:
    """A YAML loader class as the framework's: loads with positions and resolves with its processor."""

    made = []

    def __init__(self, markupprocessor):
        self.processor = markupprocessor
        Loader.made.append(self)

    def load(self, path, locations=None):
        self.locations = locations
        with open(path, "rb") as stream:
            data = yaml.load(stream, Loader=functools.partial(LocSafeLoader, locations=locations, file_name=path)) \
                if locations is not None else yaml.safe_load(stream)
        return self.processor(data, locations=locations)


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MK_INC", "env")
    (tmp_path / "map.yaml").write_text("a: 1\nb: '%ENV{MK_INC}'\n")
    (tmp_path / "list.yaml").write_text("- 1\n- 2\n")
    (tmp_path / "text.yaml").write_text("plain %ENV{MK_INC}\n")
    (tmp_path / "number.yaml").write_text("42\n")
    (tmp_path / "empty.yaml").write_text("")
    (tmp_path / "utf16.yaml").write_bytes("k: größe\n".encode("utf-16"))
    (tmp_path / "utf8bom.yaml").write_bytes("k: größe\n".encode("utf-8-sig"))
    Loader.made.clear()
    return tmp_path


@pytest.mark.parametrize("text, expected", [
    ("%INCLUDE{map.yaml}", {"a": 1, "b": "env"}),
    ("x %INCLUDE{ map.yaml }", {"a": 1, "b": "env"}),
    ("x %INCLUDE{list.yaml} y", [1, 2]),
    ("[%INCLUDE{text.yaml}]", "[plain env]"),
    ("n=%INCLUDE{number.yaml}", 42),
    ("%INCLUDE{empty.yaml}", None),
    ("%INCLUDE{utf16.yaml}", {"k": "größe"}),
    ("%INCLUDE{utf8bom.yaml}", {"k": "größe"}),
])
@pytest.mark.parametrize("loader", [None, Loader])
def test_include(files, loader, text, expected):
    assert resolve({"s": text}, yaml_loader_cls=loader)["s"] == expected


def test_a_missing_file_fails_wrapped(files):
    error = failure({"s": "%INCLUDE{nope.yaml}"})
    assert str(error) == caught_message(["s"], "%INCLUDE{nope.yaml}")
    assert isinstance(error.__cause__, FileNotFoundError)


def test_loader_gets_a_fresh_processor_and_records_locations(files):
    text = "host:\n  cfg: '%INCLUDE{map.yaml}'\n"
    tree = {}
    data = yaml.load(text, Loader=functools.partial(LocSafeLoader, locations=tree, file_name="main.yaml"))
    p = Processor(ask=0, yaml_loader_cls=Loader)
    assert p(data, locations=tree) == {"host": {"cfg": {"a": 1, "b": "env"}}}
    (loader,) = Loader.made
    assert type(loader.processor) is Processor and loader.processor is not p
    assert loader.processor.kwargs == p.kwargs
    included = tree["host"]["cfg"]["%INCLUDE{map.yaml}"]
    assert included is loader.locations
    assert str(included["b"]["%ENV{MK_INC}"]) == "map.yaml line:2 column:4"


def test_loader_without_a_tree_or_without_an_entry(files):
    assert resolve({"s": "%INCLUDE{map.yaml}"}, yaml_loader_cls=Loader) == {"s": {"a": 1, "b": "env"}}
    assert Loader.made[0].locations is None
    tree = {"other": {}}
    assert resolve({"s": "%INCLUDE{map.yaml}"}, locations=tree, yaml_loader_cls=Loader)["s"]["a"] == 1
    assert tree == {"other": {}}


def test_a_key_error_of_the_loader_names_the_markup(files):
    class Broken(Loader):
        def load(self, path, locations=None):
            raise KeyError(path)

    error = failure({"l": [{"x": "%INCLUDE{map.yaml}"}]}, yaml_loader_cls=Broken)
    assert str(error.__cause__) == caught_message("l.0.x", "%INCLUDE{map.yaml}")
    assert isinstance(error.__cause__.__cause__, KeyError)


# ---- %ASK ---------------------------------------------------------------------------------------

@pytest.fixture
def answers(monkeypatch):
    """Replaces the module's ask_for_input: records prompts, gives the queued answers."""
    queue, prompts = [], []

    def ask(prompt_text):
        prompts.append(prompt_text)
        return queue.pop(0)

    monkeypatch.setattr(markup, "ask_for_input", ask)
    return queue, prompts


@pytest.mark.parametrize("data, given, expected, prompts", [
    ({"devices": {"R1": {"password": "%ASK{Password for R1}"}}}, ["pw"],
     {"devices": {"R1": {"password": "pw"}}}, ["\nEnter value for devices.R1.password\nPassword for R1: "]),
    ({"a": {"b": "%ASK{}"}}, ["v"], {"a": {"b": "v"}}, ["\nEnter value for a.b: "]),
    ({"a": {"b": "%ASK{ }"}}, ["v"], {"a": {"b": "v"}}, ["\nEnter value for a.b: "]),
    ({"a": "x=%ASK{n}!"}, [""], {"a": "x=!"}, ["\nEnter value for a\nn: "]),
    ({"a": "%ASK{n}"}, ["5"], {"a": "5"}, ["\nEnter value for a\nn: "]),
    ({"a": "%ASK{n} %ASK{n}"}, ["1"], {"a": "1 1"}, ["\nEnter value for a\nn: "]),
    ({"a": "%ASK{n} %ASK{m}"}, ["1", "2"], {"a": "1 2"}, ["\nEnter value for a\nn: ", "\nEnter value for a\nm: "]),
    ({"hosts": [{"addr": "%ASK{}"}]}, ["h"], {"hosts": [{"addr": "h"}]}, ["\nEnter value for hosts.0.addr: "]),
    ("%ASK{}", ["top"], "top", ["\nEnter value for : "]),
    ("%ASK{t}", ["top"], "top", ["\nEnter value for \nt: "]),
    ({"k" * 50: {"j" * 40: "%ASK{}"}}, ["v"], {"k" * 50: {"j" * 40: "v"}},
     ["\nEnter value for " + "k" * 50 + ".\n" + "j" * 40 + ": "]),
    ({"k" * 100: "%ASK{}"}, ["v"], {"k" * 100: "v"}, ["\nEnter value for " + "k" * 80 + "\n" + "k" * 20 + ": "]),
    ({"a": "%ASK{n}"}, ["%ENV{MK_ASK}"], {"a": "asked"}, ["\nEnter value for a\nn: "]),
    ({"a": "%ASK{n}"}, ["%ASK{n}", "ok"], {"a": "ok"}, ["\nEnter value for a\nn: "] * 2),
])
def test_ask(answers, monkeypatch, data, given, expected, prompts):
    monkeypatch.setenv("MK_ASK", "asked")
    queue, seen = answers
    queue.extend(given)
    assert resolve(data) == expected
    assert seen == prompts and queue == []


def test_ask_for_input_writes_the_prompt_and_reads_one_line(monkeypatch, capsys):
    monkeypatch.setattr("sys.stdin", io.StringIO("answer\nnext\n"))
    assert markup.ask_for_input(prompt_text="\nEnter value for a: ") == "answer"
    assert capsys.readouterr().out == "\nEnter value for a: "
    assert resolve({"a": "%ASK{}"}) == {"a": "next"}


def test_end_of_input_fails_wrapped(monkeypatch, capsys):
    monkeypatch.setattr("sys.stdin", io.StringIO(""))
    error = failure({"a": "%ASK{}"})
    assert str(error) == caught_message(["a"], "%ASK{}") and isinstance(error.__cause__, EOFError)


# ---- How the string loop ends -------------------------------------------------------------------

@pytest.mark.parametrize("values, text", [
    ({"MK_L1": "%ENV{MK_L2}", "MK_L2": "x%ENV{MK_L1}"}, "%ENV{MK_L1}%ENV{MK_L2}"),   # grows in the middle
    ({"MK_L1": "(%ENV{MK_L1})"}, "a %ENV{MK_L1} b %CLI{z}"),                     # around the markup
    ({"MK_L1": "%CLI{loop}"}, "%ENV{MK_L1}"),                                     # through another kind
])
def test_expansions_that_never_end_are_refused(monkeypatch, values, text):
    monkeypatch.setattr(Processor, "argv", ["--loop", "<%ENV{MK_L1}>"])
    for name, value in values.items():
        monkeypatch.setenv(name, value)
    error = failure({"s": text})
    assert str(error) == caught_message(["s"], text) and isinstance(error.__cause__, RecursionError)


@pytest.mark.parametrize("values, text, expected", [
    ({"MK_L1": "x", "MK_L3": "%ENV{MK_L1}"}, "%ENV{MK_L1} %ENV{MK_L3}", "x x"),  # met twice, no cycle
    ({"MK_L1": "%ENV{MK_L2}%ENV{MK_L2}", "MK_L2": "ab"}, "%ENV{MK_L1}", "abab"),
])
def test_markups_resolved_again_without_a_cycle_end(monkeypatch, values, text, expected):
    for name, value in values.items():
        monkeypatch.setenv(name, value)
    assert resolve(text) == expected


def test_a_markup_that_comes_back_ends_when_an_earlier_kind_takes_the_string(files, monkeypatch):
    # %CLI{k} gives text that holds %CLI{k} again, but the include before it takes the whole string.
    monkeypatch.setattr(Processor, "argv", ["--k", "%INCLUDE{list.yaml} %CLI{k}"])
    assert resolve("%CLI{k}") == [1, 2]


def test_a_callable_may_bring_its_markup_back():
    assert resolve("%CALLABLE{" + HERE + ".stateful}") == "xxdone"


def test_the_document_keeps_a_secret_as_its_markup(monkeypatch, fresh_warning):
    # The reference that %CLI brings in is written back into the document after the secret decoded.
    monkeypatch.setattr(Processor, "argv", ["--r", "%{a}"])
    enc = "%ENC{" + stored("pw") + "}"
    doc = {"a": 1, "s": f"{enc} %CLI{{r}}", "t": "%{s}"}
    assert resolve(doc) == {"a": 1, "s": "pw 1", "t": "pw 1"}
    assert doc["s"] == f"{enc} 1"


def test_the_debug_line_shows_a_secret_as_its_markup(caplog, fresh_warning):
    class Strict(Processor):
        def _parse_callable_arguments(self, args_str):
            raise ValueError("no way")

    enc = "%ENC{" + stored("pw") + "}"
    caplog.set_level(logging.DEBUG, logger="zelvo.utils.yaml.markup")
    assert Strict()(f"%CALLABLE{{builtins.str({enc} b)}}") == "pw b"
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG] == [
        f"no way\nUnable to parse builtins.str({enc} b), using as-is"]


# A chain that brings a markup back ends when an earlier kind takes the whole string: only a text met
# again proves that a loop never ends.
@pytest.mark.parametrize("argv", [
    ["--k", "%CLI{n} %ENV{MK_V}", "--n", "[1, 2]"],
    ["--k", "%CLI{n} %ENV{MK_V}", "--n", "%INCLUDE{list.yaml}"],
    ["--k", "%INCLUDE{list.yaml} %ENV{MK_V}"],
])
def test_a_markup_brought_back_is_resolved_again(files, monkeypatch, argv):
    monkeypatch.setattr(Processor, "argv", argv)
    monkeypatch.setenv("MK_V", "%CLI{k}")
    assert resolve({"s": "%ENV{MK_V}"}) == {"s": [1, 2]}


class Changing(Loader):
    """Gives the included text with its own markup the first time, and plain text the next."""

    def load(self, path, locations=None):
        Loader.made.append(path)
        return "a%INCLUDE{x}" if Loader.made.count(path) == 1 else "b"


def test_an_include_is_loaded_again_at_each_resolution(files):
    assert resolve({"s": "%INCLUDE{x}"}, yaml_loader_cls=Changing) == {"s": "ab"}


def test_an_include_of_itself_ends_at_the_pass_limit(files):
    (files / "self.yaml").write_text("'%INCLUDE{self.yaml}'\n")
    error = failure({"s": "%INCLUDE{self.yaml}"})
    assert isinstance(error.__cause__, RecursionError)
    assert str(error.__cause__) == ("markup resolution does not end: more than 1000 passes over "
                                    "'%INCLUDE{self.yaml}'")


def the_same_twice():
    calls.append(())
    return "%CALLABLE{" + HERE + ".the_same_twice}" if len(calls) < 3 else "done"


class Late(Processor):
    """Gives the text back unchanged twice before it resolves the variable."""

    def p_environ_markup(self, match, data, index, locations=None):
        calls.append(())
        return data if len(calls) < 3 else super().p_environ_markup(match, data, index, locations=locations)


def test_a_pass_without_progress_is_taken_again_when_it_may_end():
    assert resolve("%CALLABLE{" + HERE + ".the_same_twice}") == "done" and len(calls) == 3
    calls.clear()
    assert Late()({"s": "%ENV{MK_UNSET_LATE}!"}) == {"s": "!"} and len(calls) == 3


@pytest.mark.parametrize("values, message", [
    ({"MK_L1": "x%ENV{MK_L1}"}, "markup resolution does not end: more than 1000 passes over "
                                "'" + "x" * 200 + "...'"),
    ({"MK_L1": "%ENV{MK_L1}%ENV{MK_L1}"}, "markup resolution does not end: the text grew by more than "
                                          "10000000 characters: '" + "%ENV{MK_L1}" * 18 + "%E...'"),
    ({"MK_L1": "%ENV{MK_L2}", "MK_L2": "%ENV{MK_L3}", "MK_L3": "%ENV{MK_L1}"},
     "markup resolves to itself again: '%ENV{MK_L1}'"),
])
def test_how_an_endless_expansion_is_told(monkeypatch, values, message):
    for name, value in values.items():
        monkeypatch.setenv(name, value)
    error = failure({"s": "%ENV{MK_L1}"})
    assert type(error.__cause__) is RecursionError and str(error.__cause__) == message


def test_a_string_of_many_markups_within_the_limit(monkeypatch):
    monkeypatch.setenv("MK_A", "a")
    text = "".join("%ENV{" + " " * i + "MK_A}" for i in range(1000))
    assert resolve(text) == "a" * 1000
