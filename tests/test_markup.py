"""The markup processor: patterns, the walk, the string loop, references, list extension, %ENV."""
import collections
import doctest
import sys
import types

import pytest

from conftest import run_python
from zelvo.topology.credentials import Credentials
from zelvo.utils import utils
from zelvo.utils.cryptal import SecretString
from zelvo.utils.yaml import markup
from zelvo.utils.yaml.exceptions import MarkupError
from zelvo.utils.yaml.markup import Processor

KINDS = dict(reference=True, callable=True, env_var=True, include_file=True, ask=True,
             encode=True, cli_var=True, extend_list=True)


@pytest.fixture
def env(monkeypatch):
    monkeypatch.setenv("MK_A", "alpha")
    monkeypatch.setenv("MK_EMPTY", "")
    monkeypatch.delenv("MK_UNSET", raising=False)
    return monkeypatch


def resolve(data, **options):
    return Processor(**options)(data)


def caught_message(index, markup_text):
    return f"Caught error while processing markups: \nIndex:  {index}\nMarkup: {markup_text}\n"


# ---- Module namespace and patterns ------------------------------------------------------------

def test_namespace_order_and_bindings():
    names = [n for n in vars(markup) if not n.startswith("__")]
    expected_head = ["sys", "os", "logging", "re", "ast", "yaml", "typing", "Iterable", "MutableMapping",
                     "MarkupError", "utils", "import_utils", "wrap_split", "SecretString", "logger",
                     "BASE_PATTERN", "REFERENCE_PATTERN", "STORED_REFERENCE_PATTERN", "CALLABLE_PATTERN",
                     "INCLUDE_FILE_PATTERN", "ENV_PATTERN", "ASK_PATTERN", "ENC_PATTERN", "CLI_PATTERN",
                     "EXTEND_LIST_PATTERN", "_LIST_PATTERN"]
    assert names[:len(expected_head)] == expected_head
    assert names[len(expected_head):] == ["ask_for_input", "Processor"]
    assert markup.logger.name == "zelvo.utils.yaml.markup"
    assert markup.MarkupError is MarkupError


def test_docstrings_of_the_public_names():
    assert doctest.testmod(markup).attempted >= 1 and doctest.testmod(markup).failed == 0
    public = [name for name in vars(Processor) if not name.startswith("_") and callable(getattr(Processor, name))]
    for obj in [markup, Processor, Processor.__init__, Processor.__call__, markup.ask_for_input,
                *(getattr(Processor, name) for name in public)]:
        assert obj.__doc__ and obj.__doc__.strip(), obj


@pytest.mark.parametrize("name, text", [
    ("BASE_PATTERN", r"%\w*{.*}"),
    ("REFERENCE_PATTERN", r"(%{ *(.+?) *})"),
    ("STORED_REFERENCE_PATTERN", "[^\"\']?(\\${ *(.+?) *})[^\"\']"),
    ("CALLABLE_PATTERN", r"(%CALLABLE{ *(?P<method_name>.+?)(\((?P<arguments>.*)\))* *})"),
    ("INCLUDE_FILE_PATTERN", r"(%INCLUDE{ *(.+?) *})"),
    ("ENV_PATTERN", r"(%ENV{ *([0-9a-zA-Z\_]+) *})"),
    ("ASK_PATTERN", r"(%ASK{ *(.*?) *})"),
    ("ENC_PATTERN", r"(%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\_]+))? *})"),
    ("CLI_PATTERN", r"(%CLI{ *(?P<cli_key>.*?) *(, *default *= *(?P<default>.*?))?})"),
    ("EXTEND_LIST_PATTERN", r"%EXTEND_LIST{ *(.+?) *}"),
    ("_LIST_PATTERN", r"\[(.*?)\]"),
])
def test_pattern_texts(name, text):
    pattern = getattr(markup, name)
    assert pattern.pattern == text and pattern.flags == markup.re.compile("").flags


@pytest.mark.parametrize("seeker, text, groups", [
    ("match_reference_markup", "x %{ a.b } y", ("%{ a.b }", "a.b")),
    ("match_env_markup", "%ENV{ HOME_1 }", ("%ENV{ HOME_1 }", "HOME_1")),
    ("match_env_markup", "%ENV{A-B}", None),
    ("match_include_file_markup", "%INCLUDE{ f.yaml }", ("%INCLUDE{ f.yaml }", "f.yaml")),
    ("match_ask_markup", "%ASK{}", ("%ASK{}", "")),
    ("match_enc_markup", "%ENC{abc, prefix=p1}", ("%ENC{abc, prefix=p1}", "abc", ", prefix=p1", "p1")),
    ("match_cli_markup", "%CLI{k, default= v }", ("%CLI{k, default= v }", "k", ", default= v ", "v ")),
    ("match_callable_markup", "%CALLABLE{m.f(1, (2))}", ("%CALLABLE{m.f(1, (2))}", "m.f", "(1, (2))", "1, (2)")),
    ("match_extend_list_markup", "%EXTEND_LIST{ a, b }", ("a, b",)),
    ("match_reference_markup", "%{a\n}", None),
])
def test_seekers(seeker, text, groups):
    match = getattr(Processor(), seeker)(text)
    if groups is None:
        assert match is None
    else:
        assert match.groups() == groups


def test_seekers_look_the_pattern_up_at_each_call(monkeypatch):
    monkeypatch.setattr(markup, "ENV_PATTERN", markup.re.compile(r"(%E{(\w+)})"))
    assert Processor().match_env_markup("%E{X}").group(2) == "X"


# ---- Construction -----------------------------------------------------------------------------

def test_options_attributes_and_action_table():
    p = Processor()
    assert p._inhibit_recurse_exception is False and p._yaml_loader_cls is None
    assert p.kwargs == dict(KINDS, yaml_loader_cls=None)
    assert [(s.__name__, a.__name__) for s, a in p._actions] == [
        ("match_reference_markup", "p_reference_markup"),
        ("match_env_markup", "p_environ_markup"),
        ("match_include_file_markup", "p_file_markup"),
        ("match_ask_markup", "p_ask_markup"),
        ("match_enc_markup", "p_enc_markup"),
        ("match_cli_markup", "p_cli_markup"),
        ("match_callable_markup", "p_callable_markup"),
        ("match_extend_list_markup", "p_extend_list_markup"),
    ]
    assert isinstance(p.arguments, dict)


@pytest.mark.parametrize("options, seekers", [
    (dict(reference=0, include_file=0, ask=0, encode=0, cli_var=0, callable=0),
     ["match_env_markup", "match_extend_list_markup"]),
    (dict(reference="no", env_var=[], include_file=0, ask=0, encode=0, cli_var=0, callable=0),
     ["match_reference_markup", "match_extend_list_markup"]),
    ({k: False for k in KINDS}, []),
])
def test_options_are_tested_for_truth(options, seekers):
    p = Processor(**options)
    assert [s.__name__ for s, _ in p._actions] == seekers
    assert p.kwargs["reference"] is options.get("reference", True)


def test_arguments_come_from_the_class_copy_of_argv(monkeypatch):
    monkeypatch.setattr(Processor, "argv", ["--host", "r1", "--port=22", "--dry"])
    p = Processor()
    assert p.arguments == {"host": "r1", "port": "22", "dry": True}
    assert not hasattr(Processor(cli_var=False), "arguments")
    calls = []
    monkeypatch.setattr(utils, "get_argv_args", lambda argv: calls.append(argv) or {})
    Processor(cli_var=False)
    assert calls == []


def test_argv_is_copied_once_at_import():
    proc = run_python("""
        import sys
        sys.argv[1:] = ['--a', '1']
        from zelvo.utils.yaml.markup import Processor
        sys.argv[1:] = ['--b', '2']
        print(Processor.argv, Processor().arguments)
    """)
    assert proc.stdout.strip() == "['--a', '1'] {'a': '1'}"


def test_subclass_methods_enter_the_table():
    class Sub(Processor):
        def p_environ_markup(self, match, data, index, locations=None):
            return data.replace(match.group(0), "sub")

    assert Sub()({"k": "x %ENV{A}"}) == {"k": "x sub"}


# ---- The walk -----------------------------------------------------------------------------------

@pytest.mark.parametrize("value", [5, None, 1.5, True])
def test_scalars_come_back_as_the_same_object(value):
    assert resolve(value) is value


def test_secret_strings_and_credentials_pass_through_unsearched():
    secret = SecretString.from_plaintext("%{a}")
    creds = Credentials()
    data = {"a": 1, "s": secret, "c": [creds]}
    out = resolve(data)
    assert out["s"] is secret and out["c"][0] is creds


@pytest.mark.parametrize("value, expected", [
    (("x", "%ENV{MK_A}"), ["x", "alpha"]),
    ({"%ENV{MK_A}"}, ["alpha"]),
    ((i for i in ("a", "%ENV{MK_A}")), ["a", "alpha"]),
    (b"\x00\x01", b"\x00\x01"),
    (bytearray(b"ab"), bytearray(b"ab")),
    (types.MappingProxyType({"%ENV{MK_A}": "%ENV{MK_A}"}), {"alpha": "alpha"}),
])
def test_iterables_become_lists_binary_stays_read_only_mappings_keep_values(env, value, expected):
    out = resolve(value)
    assert out == expected and type(out) is type(expected)


def test_mappings_are_rebuilt_with_their_own_class_and_order(env):
    data = collections.OrderedDict([("b", "%ENV{MK_A}"), ("a", [1, {"c": "%ENV{MK_A}"}])])
    out = resolve(data)
    assert type(out) is collections.OrderedDict and list(out) == ["b", "a"]
    assert out == {"b": "alpha", "a": [1, {"c": "alpha"}]}
    assert data["b"] == "%ENV{MK_A}" and out["a"] is not data["a"]


def test_keys_are_resolved_before_values_and_later_keys_win(monkeypatch):
    monkeypatch.setenv("MK_K", "R1")
    out = resolve({"%ENV{MK_K}": 1, "R1": 2, "%EXTEND_LIST{a}": ["%ENV{MK_K}"]}, extend_list=False)
    assert out == {"R1": 2, "%EXTEND_LIST{a}": ["R1"]}


def test_marked_keys_are_left_alone_whatever_else_they_hold(env):
    out = resolve({"%ENV{MK_A} %EXTEND_LIST{x}": 1})
    assert out == {"%ENV{MK_A} %EXTEND_LIST{x}": 1}


def test_unhashable_key_fails_at_the_mapping_path():
    data = {"m": {"%{k}": 1}, "k": ["a"]}
    with pytest.raises(MarkupError) as info:
        resolve(data)
    assert str(info.value) == caught_message(["m"], {"%{k}": 1})
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "Value ['a'] for %{k} is not hashable"


def test_mapping_class_that_cannot_be_built_from_pairs():
    class Strict(collections.UserDict):
        def __init__(self, needed, other, data=()):
            super().__init__(data)

    with pytest.raises(MarkupError) as info:
        resolve({"s": Strict(1, 2, {"a": 1})})
    assert isinstance(info.value.__cause__, TypeError)
    assert info.value.args[0].startswith("Caught error while processing markups: \nIndex:  ['s']\n")


@pytest.fixture
def asked(monkeypatch):
    """Replaces the module's ask_for_input: each prompt is an event, answered by its count."""
    events = []

    def ask(prompt_text):
        events.append("ask")
        return str(events.count("ask"))

    monkeypatch.setattr(markup, "ask_for_input", ask)
    return events


def test_entries_are_resolved_as_the_mapping_takes_them(asked):
    class Recording(collections.UserDict):
        def __setitem__(self, key, value):
            asked.append(("store", key, value))
            super().__setitem__(key, value)

    data = Recording({"a": "%ASK{}", "%ASK{}": "x"})
    asked.clear()
    out = resolve(data)
    assert type(out) is Recording and dict(out) == {"a": "1", "2": "x"}
    assert asked == ["ask", ("store", "a", "1"), "ask", ("store", "2", "x")]


@pytest.mark.parametrize("keys", [{"a": "%ASK{}"}, {"%ASK{}": 1}])
def test_a_mapping_class_that_takes_no_pairs_fails_before_any_entry_is_resolved(asked, keys):
    class Strict(dict):
        def __init__(self, needed, other, data=()):
            super().__init__(data)

    with pytest.raises(MarkupError) as info:
        resolve({"s": Strict(1, 2, keys)})
    assert isinstance(info.value.__cause__, TypeError) and asked == []
    assert info.value.args[0].startswith("Caught error while processing markups: \nIndex:  ['s']\n")


def test_the_entries_generator(asked):
    p = Processor()
    p({})
    entries = p._iter_mutable_mapping({"a": "%ASK{}", "b": [1]}, ["top"])
    assert asked == [] and iter(entries) is entries
    assert entries.__name__ == "_iter_mutable_mapping"
    assert next(entries) == ("a", "1") and asked == ["ask"]
    assert list(entries) == [("b", [1])]
    assert list(entries) == []


def test_the_entries_generator_refuses_to_be_resumed_while_it_runs_and_ends_after_an_error():
    class Reentrant(Processor):
        def _iter_mutable_mapping(self, data, index, locations=None):
            self.entries = super()._iter_mutable_mapping(data, index, locations=locations)
            return self.entries

        def p_environ_markup(self, match, data, index, locations=None):
            return next(self.entries)

    p = Reentrant()
    with pytest.raises(MarkupError) as info:
        p({"a": "%ENV{X}", "b": 1})
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "generator already executing"
    assert list(p.entries) == []


# ---- Failure reporting ------------------------------------------------------------------------

def test_innermost_failure_is_reported_with_its_path_and_cause():
    data = {"servers": [{"host": "a"}, {"host": "%{nowhere}"}]}
    with pytest.raises(MarkupError) as info:
        resolve(data)
    err = info.value
    assert str(err) == caught_message(["servers", 1, "host"], "%{nowhere}")
    inner = err.__cause__
    assert isinstance(inner, MarkupError)
    assert str(inner) == caught_message("servers.1.host", "%{nowhere}")
    assert isinstance(inner.__cause__, KeyError)


def test_a_node_whose_text_fails_is_reported_once():
    # The message of the innermost failure needs str(node); when that fails, the levels above pass
    # its error on instead of trying again.
    printed = []

    class Unprintable(list):
        def __iter__(self):
            raise RuntimeError("cannot walk")

        def __str__(self):
            printed.append(1)
            raise ValueError("cannot print")

    p = Processor()
    with pytest.raises(ValueError, match="cannot print"):
        p({"a": [Unprintable()]})
    assert printed == [1] and p._inhibit_recurse_exception is True


def test_each_call_reports_its_own_failure_wrapped():
    p = Processor()
    for _ in range(2):
        with pytest.raises(MarkupError) as info:
            p({"a": "%{missing}"})
        assert isinstance(info.value.__cause__, MarkupError)
    assert p({"a": "%{b}", "b": 1}) == {"a": 1, "b": 1}


def test_keyboard_interrupt_passes_through_unwrapped(monkeypatch):
    def interrupt(self, match, data, index, locations=None):
        raise KeyboardInterrupt

    monkeypatch.setattr(Processor, "p_environ_markup", interrupt)
    with pytest.raises(KeyboardInterrupt):
        resolve({"a": ["%ENV{X}"]})


def test_missing_credentials_module_fails_unwrapped():
    proc = run_python("""
        import sys
        sys.modules['zelvo.topology.credentials'] = None
        from zelvo.utils.yaml.markup import Processor
        try:
            Processor()({'a': 1})
        except ImportError as e:
            print('ImportError')
    """)
    assert proc.stdout.strip() == "ImportError"


# ---- The string loop --------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("no markup here", "no markup here"),
    ("100% sure", "100% sure"),
    ("%FOO{x}", "%FOO{x}"),
    ("%FOO{x} %ENV{MK_A}", "%FOO{x} alpha"),
    ("%ENV{MK_A}\n%ENV{MK_A}", "alpha\nalpha"),
    ("%ENV{MK_A\n}", "%ENV{MK_A\n}"),
    ("%ENV{MK_UNSET}x%ENV{MK_EMPTY}", "x"),
    ("%ENV{MK_A}%ENV{MK_A}", "alphaalpha"),
    ("%ENV{MK_A}/%{dirs.tmp}", "alpha//tmp"),
])
def test_strings(env, text, expected):
    assert resolve({"dirs": {"tmp": "/tmp"}, "s": text})["s"] == expected


def test_kinds_resolve_in_table_order_not_text_order(env, monkeypatch):
    monkeypatch.setenv("MK_REF", "%{names.var}")
    order = []

    class Spy(Processor):
        def p_reference_markup(self, match, data, index, locations=None):
            order.append(match.group(0))
            return super().p_reference_markup(match, data, index, locations=locations)

        def p_environ_markup(self, match, data, index, locations=None):
            order.append(match.group(0))
            return super().p_environ_markup(match, data, index, locations=locations)

    out = Spy()({"names": {"var": "MK_A"}, "s": "%ENV{MK_REF} %ENV{%{names.var}}"})
    assert out["s"] == "MK_A alpha"
    assert order == ["%{names.var}", "%ENV{MK_REF}", "%{names.var}", "%ENV{MK_A}"]


def test_disabled_kinds_are_left_as_written(env):
    data = {"a": 1, "s": "%{a} %ENV{MK_A}", "l": "%EXTEND_LIST{x}", "x": [1]}
    assert resolve(data, reference=False) == {"a": 1, "s": "%{a} alpha", "l": list("%{x}"), "x": [1]}
    assert resolve(data, extend_list=False, env_var=False) == {"a": 1, "s": "1 %ENV{MK_A}", "l": "%EXTEND_LIST{x}", "x": [1]}
    off = {k: False for k in KINDS}
    assert resolve(data, **off) == data


@pytest.mark.parametrize("value", ["%ENV{MK_SELF}", "x%ENV{MK_SELF}y"])
def test_a_pass_without_progress_fails_instead_of_looping(monkeypatch, value):
    monkeypatch.setenv("MK_SELF", "%ENV{MK_SELF}")
    with pytest.raises(MarkupError) as info:
        resolve({"s": value})
    assert str(info.value) == caught_message(["s"], value)
    assert isinstance(info.value.__cause__, RecursionError)


def test_a_cycle_of_environment_values_fails(monkeypatch):
    monkeypatch.setenv("MK_C1", "%ENV{MK_C2}")
    monkeypatch.setenv("MK_C2", "%ENV{MK_C1}")
    with pytest.raises(MarkupError) as info:
        resolve(["%ENV{MK_C1}"])
    assert isinstance(info.value.__cause__, RecursionError)


def test_environment_values_are_scanned_again(env, monkeypatch):
    monkeypatch.setenv("MK_NEST", "[%{a}] %ENV{MK_A}")
    assert resolve({"a": 1, "s": "%ENV{MK_NEST}"})["s"] == "[1] alpha"


@pytest.mark.parametrize("actioner", ["p_reference_markup", "p_environ_markup"])
@pytest.mark.parametrize("data", [b"%{a}", 5, None])
def test_actioners_refuse_text_that_is_not_str(actioner, data):
    match = markup.re.search(r"(%{(a)})", "%{a}")
    p = Processor()
    p({"a": 1})
    with pytest.raises(TypeError):
        getattr(p, actioner)(match, data, [])


def test_environment_is_read_at_each_resolution(monkeypatch):
    p = Processor()
    monkeypatch.setenv("MK_V", "1")
    assert p(["%ENV{MK_V}"]) == ["1"]
    monkeypatch.setenv("MK_V", "2")
    assert p(["%ENV{MK_V}"]) == ["2"]


# ---- References -------------------------------------------------------------------------------

@pytest.fixture
def doc():
    return {
        "net": {"hosts": ["r1", "r2"], "mask": 24, "opts": {"a": 1, "b": 2}},
        "name": "core",
        "count": 3,
    }


@pytest.mark.parametrize("text, expected", [
    ("%{net.mask}", 24),
    ("%{ net.mask }", 24),
    ("mask /%{net.mask}", "mask /24"),
    ("%{name}-%{name}", "core-core"),
    ("%{net.hosts}", ["r1", "r2"]),
    ("all %{net.hosts}", "all ${net.hosts}"),
    ("all %{net.hosts} and %{net.hosts}!", "all ${net.hosts} and ${net.hosts}!"),
    ("%{net.opts}.keys()", ["a", "b"]),
    ("%{net.opts.keys()}", ["a", "b"]),
    ("%{ net.opts.keys() }", ["a", "b"]),
    ("k %{net.opts}.keys() x.keys()", "k ${net.opts} x.keys()"),
    ("%{.keys()}", None),
])
def test_references(doc, text, expected):
    doc["s"] = text
    assert resolve(doc)["s"] == expected


def test_whole_string_reference_to_a_container_is_written_back(doc):
    doc["s"] = "%{net.hosts}"
    p = Processor()
    out = p(doc)
    assert doc["s"] is doc["net"]["hosts"]
    assert out["s"] == ["r1", "r2"] and out["s"] is not doc["net"]["hosts"]
    assert p.markup_already_seen == {"${net.hosts}": ["r1", "r2"]}


def test_whole_string_reference_to_a_number_is_not_written_back(doc):
    doc["s"] = "%{count}"
    p = Processor()
    assert p(doc)["s"] == 3
    assert doc["s"] == "%{count}"
    assert p.markup_already_seen == {"${count}": 3}


def test_text_results_are_written_back_before_later_kinds(doc, env):
    doc["s"] = "x %{count} %ENV{MK_A}"
    assert resolve(doc)["s"] == "x 3 alpha"
    assert doc["s"] == "x 3 %ENV{MK_A}"


def test_stored_references_inside_text(doc):
    doc["s"] = "all %{net.hosts}"
    doc["t"] = "also %{ net.opts }"
    p = Processor()
    out = p(doc)
    assert out["t"] == "also ${ net.opts }"
    assert p.markup_already_seen == {"${net.hosts}": ["r1", "r2"], "${ net.opts }": {"a": 1, "b": 2}}


def test_stored_references_keep_the_first_value():
    p = Processor()
    p({"a": [1], "s": "x %{a}", "t": "%{a}"})
    assert p.markup_already_seen["${a}"] == [1]


def test_subclass_containers_inside_text_are_text(doc):
    class L(list):
        pass

    doc["net"]["hosts"] = L(["r1"])
    doc["s"] = "all %{net.hosts}"
    p = Processor()
    assert p(doc)["s"] == "all ['r1']"
    assert p.markup_already_seen == {}


def test_reference_results_are_resolved_in_their_turn(env):
    data = {"a": "%{b}", "b": "%{c}", "c": "%ENV{MK_A}", "l": "%{m}", "m": ["%{c}"]}
    assert resolve(data) == {"a": "alpha", "b": "alpha", "c": "alpha", "l": ["alpha"], "m": ["alpha"]}


def test_absent_path_from_a_list_item():
    with pytest.raises(MarkupError) as info:
        resolve({"servers": ["%{nope.x}"]})
    inner = info.value.__cause__
    assert str(inner) == caught_message("servers.0", "%{nope.x}")
    assert isinstance(inner.__cause__, KeyError)


@pytest.mark.parametrize("data, index, text", [
    ({"a": "x %{a}"}, "a", "%{a}"),
    ({"a": {"b": "%{a}"}}, "a.b", "%{a}"),
    ({"a": "%{b}", "b": "%{a}"}, "a", "%{a}"),
    ({"a": {"b": "%{a.b}"}}, "a.b", "%{a.b}"),
])
def test_recursion_is_refused(data, index, text):
    with pytest.raises(MarkupError) as info:
        resolve(data)
    inner = info.value.__cause__
    assert str(inner) == f"Detected recursion markup: \nIndex:  {index}\nMarkup: {text}\n"
    assert inner.__cause__ is None
    assert str(info.value).startswith("Caught error while processing markups: \n")


def test_references_inside_produced_content_are_not_refused_for_their_own_path():
    class Producer(Processor):
        def p_environ_markup(self, match, data, index, locations=None):
            return {"inner": {"deep": "%{name}"}}

    out = Producer()({"name": "core", "sub": {"x": "%ENV{ANY}"}})
    assert out["sub"]["x"] == {"inner": {"deep": "core"}}


def test_references_in_keys_are_never_written_back():
    data = {"%{name}": "v", "name": "k", "m": {"%{name}x": 1}}
    out = resolve(data)
    assert out == {"k": "v", "name": "k", "m": {"kx": 1}}
    assert data == {"%{name}": "v", "name": "k", "m": {"%{name}x": 1}}


def test_write_back_into_a_mapping_being_walked_is_safe():
    data = {"%{k}": {"a": "%{l}"}, "k": "K", "l": [1]}
    assert resolve(data) == {"K": {"a": [1]}, "k": "K", "l": [1]}


# ---- List extension ---------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("%EXTEND_LIST{ l1, l2 }", [1, 2, 3]),
    ("before %EXTEND_LIST{l1,l2} after", [1, 2, 3]),
    ("%EXTEND_LIST{l1, s}", [1, 2, "a", "b"]),
    ("%EXTEND_LIST{m}", ["x", "y"]),
    ("%EXTEND_LIST{l1,,l2}", [1, 2, "%", "{", "}", 3]),
    ("%EXTEND_LIST{l1, l1}", [1, 2, 1, 2]),
    ("%EXTEND_LIST{l1, same}", [1, 2, 1, 2]),
    ("%EXTEND_LIST{refs}", ["ab", 3]),
])
def test_extend_list(text, expected):
    data = {"l1": [1, 2], "l2": [3], "s": "ab", "m": {"x": 1, "y": 2}, "same": [1, 2],
            "refs": ["%{s}", 3], "t": text}
    out = resolve(data)
    assert out["t"] == expected
    assert data["t"] == text  # names are not written back


def test_extend_list_without_references_adds_the_characters():
    out = resolve({"l": [1], "t": "%EXTEND_LIST{l}"}, reference=False)
    assert out["t"] == list("%{l}")


def test_extend_list_of_a_number_fails():
    with pytest.raises(MarkupError) as info:
        resolve({"n": 1, "t": "%EXTEND_LIST{n}"})
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value) == caught_message(["t"], "%EXTEND_LIST{n}")


def test_extend_list_of_an_absent_name_names_the_markup_path():
    with pytest.raises(MarkupError) as info:
        resolve({"t": ["%EXTEND_LIST{nope}"]})
    assert str(info.value) == caught_message(["t", 0], "%{nope}")


# ---- Bounded recursion ------------------------------------------------------------------------

def test_self_extending_list_ends_in_recursion_error_even_under_a_huge_limit():
    proc = run_python("""
        import sys
        sys.setrecursionlimit(10 ** 6)
        from zelvo.utils.yaml.markup import Processor
        from zelvo.utils.yaml.exceptions import MarkupError
        try:
            Processor()({'a': '%EXTEND_LIST{a}'})
        except MarkupError as e:
            c = e
            while c.__cause__ is not None:
                c = c.__cause__
            print(type(c).__name__)
    """)
    assert proc.stdout.strip() == "RecursionError"


def test_deeply_nested_document_is_bounded():
    # The message of the innermost failure prints its node, itself too deep to print: the caller
    # gets a RecursionError either way, never a crash.
    proc = run_python("""
        from zelvo.utils.yaml.markup import Processor
        doc = x = []
        for _ in range(10 ** 5):
            x.append([])
            x = x[0]
        try:
            Processor()(doc)
        except Exception as e:
            while e.__cause__ is not None:
                e = e.__cause__
            print(type(e).__name__)
    """)
    assert proc.stdout.strip() == "RecursionError"


# ---- Framework utility stand-ins --------------------------------------------------------------

@pytest.mark.parametrize("argv, expected", [
    ([], {}),
    (["--a", "1", "--b=x=y", "-v", "pos", "--", "--c"], {"a": "1", "b": "x=y", "v": "pos", "c": True}),
    (["--a", "1", "--a", "2"], {"a": "2"}),
    (["--flag", "--other"], {"flag": True, "other": True}),
])
def test_get_argv_args(argv, expected):
    assert utils.get_argv_args(argv) == expected


@pytest.mark.parametrize("text, expected", [
    ("12", 12), ("-3", -3), ("1.5", 1.5), ("2e3", 2000.0), ("nan", "nan"), ("inf", "inf"),
    ("abc", "abc"), ("", ""), (None, None),
])
def test_str_to_number(text, expected):
    result = utils.str_to_number(text)
    assert result == expected and type(result) is type(expected)


# A value that holds its own markup with more text around it grows at each pass and never repeats:
# the markup comes back in the text that it gave: refused as a loop.
@pytest.mark.parametrize(
    "values, text",
    [
        ({"MK_GROW": "x %ENV{MK_GROW}"}, "%ENV{MK_GROW}"),
        ({"MK_G1": "%ENV{MK_G2} x", "MK_G2": "y %ENV{MK_G1}"}, "%ENV{MK_G1}"),
    ],
)
def test_a_growing_expansion_fails_instead_of_looping(monkeypatch, values, text):
    for name, value in values.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(MarkupError) as info:
        resolve({"s": text})
    assert isinstance(info.value.__cause__, RecursionError)
