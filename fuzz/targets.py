"""The fuzz targets, one per text entry of the package.

Each check raises AssertionError when the entry's outcome is wrong; any other exception that leaves
a check is a failure too. `allowed` lists what an entry may raise where no oracle gives the exact
outcome.
"""
import base64
import contextlib
import copy
import json
import os
import re
import shlex
import string
import sys
import tempfile
import threading
from urllib import parse

import yaml
from hypothesis import strategies as st

from fuzz import oracles
from fuzz.harness import target

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")


def expect(condition, *details):
    if not condition:
        raise AssertionError(" | ".join(repr(d) for d in details))


def allowed(outcome, *types):
    """Fails unless the outcome is a result or an exception of one of `types` (exactly those
    classes or their subclasses)."""
    if outcome[0] == "raised":
        expect(issubclass(outcome[1], types), "unexpected exception", outcome)


# ---- strings ------------------------------------------------------------------------------------

PIECES = st.sampled_from(list(".:-_=%+/ \t\n0123456789abcdefxyzABCDEF") + ["é", "٣", "𝟙", "\x00", "::", "e5", "inf",
                                                                          "nan", "1_0", "%2", "%41", "%e9", "%%",
                                                                          "true", "Off", "NONE", "0x1f", "\u2028"])
TEXT = st.one_of(st.lists(PIECES, max_size=20).map("".join), st.text(max_size=30))


@target("wrap_split",
        st.tuples(TEXT, st.one_of(st.sampled_from([".", "::", "ab", " ", "é", "."]), st.text(min_size=1, max_size=3)),
                  st.one_of(st.integers(1, 40), st.integers(1, 3))))
def check_wrap_split(value, env):
    from zelvo.utils.strings import wrap_split

    text, sep, width = value
    got = oracles.outcome(lambda: list(wrap_split(text, sep, width)))
    want = oracles.outcome(lambda: list(oracles.wrap_split(text, sep, width)))
    expect(got == want, got, want)


@target("wrap_split.refused_arguments",
        st.tuples(st.one_of(TEXT, st.none(), st.integers()),
                  st.one_of(st.just(""), st.none(), st.integers(), TEXT),
                  st.one_of(st.integers(-5, 0), st.floats(), st.none(), st.text(max_size=2), st.integers(1, 5))))
def check_wrap_split_refused(value, env):
    from zelvo.utils.strings import wrap_split

    got = oracles.outcome(lambda: list(wrap_split(*value)))
    allowed(got, TypeError, ValueError, AttributeError)


@target("typecast_str", TEXT)
def check_typecast_str(value, env):
    from zelvo.utils.strings import typecast_str

    got = typecast_str(value)
    want = oracles.typecast(value)
    expect(oracles.same(got, want), value, got, want)
    if type(want) is str:
        expect(got is value, "text not given back as the same object", value)


B64 = st.lists(st.sampled_from(list(string.ascii_letters + string.digits + "-_=") + ["%3D", "%2B", "+", "/", " "]),
               max_size=24).map("".join)


@target("decode_cli_string",
        st.one_of(B64, TEXT, st.binary(max_size=20).map(lambda b: base64.urlsafe_b64encode(b).decode()),
                  st.binary(max_size=20).map(lambda b: parse.quote(base64.urlsafe_b64encode(b).decode())),
                  st.binary(max_size=12), st.none(), st.integers()))
def check_decode_cli_string(value, env):
    from zelvo.utils.strings import decode_cli_string

    got = decode_cli_string(value)
    want = oracles.decode_cli_string(value)
    expect(oracles.same(got, want), value, got, want)


# ---- dicts --------------------------------------------------------------------------------------

JSON_VALUES = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), st.text(max_size=8)),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=5), inner, max_size=4)),
    max_leaves=12)


def mutate(text_and_edits):
    """Applies (position, replacement) edits to a text: characters cut or inserted at random."""
    text, edits = text_and_edits
    for position, replacement in edits:
        at = position % (len(text) + 1)
        text = text[:at] + replacement + text[at + 1:]
    return text


EDITS = st.lists(st.tuples(st.integers(0, 10**6), st.sampled_from(["", "{", "}", "[", "]", '"', ",", ":", "\\", "%",
                                                                   "'", "=", " ", "#", "&", "*", "!", "-", "\n",
                                                                   "\t", "<<", "?", "|", ">", "\x1b", "\x00"])),
                 max_size=3)
JSON_TEXT = st.one_of(
    JSON_VALUES.map(json.dumps),
    st.tuples(JSON_VALUES.map(json.dumps), EDITS).map(mutate),
    JSON_VALUES.map(lambda v: parse.quote(json.dumps(v))),
    JSON_VALUES.map(lambda v: base64.urlsafe_b64encode(json.dumps(v).encode()).decode()),
    TEXT,
)


@target("load_dict_from_json_string", JSON_TEXT)
def check_load_json(value, env):
    from zelvo.utils.dicts import load_dict_from_json_string

    got = oracles.outcome(load_dict_from_json_string, value)
    want = oracles.outcome(oracles.load_dict_from_json_string, value)
    expect(got == want, value, got, want)


KV_TEXT = st.one_of(
    st.lists(st.tuples(st.text(max_size=5), st.text(max_size=6)), max_size=4).map(
        lambda pairs: " ".join(shlex.quote(k + "=" + v) for k, v in pairs)),
    st.tuples(st.lists(st.tuples(st.text("ab=", max_size=3), st.text("xy =", max_size=4)), max_size=4).map(
        lambda pairs: " ".join(k + "=" + v for k, v in pairs)), EDITS).map(mutate),
    TEXT, B64,
)


@target("load_dict_from_kv_string", st.one_of(KV_TEXT, st.none(), st.integers(), st.binary(max_size=8)))
def check_load_kv(value, env):
    from zelvo.utils.dicts import load_dict_from_kv_string
    from zelvo.utils.strings import decode_cli_string

    got = oracles.outcome(load_dict_from_kv_string, value)
    if isinstance(decode_cli_string(value), str):
        want = oracles.outcome(oracles.load_dict_from_kv_string, value)
        expect(got == want, value, got, want)
    else:  # decoded bytes or a value that is not text: the module's own choice, never stdin
        allowed(got, ValueError, TypeError)
        if got[0] == "ok":
            expect(type(got[1]) is dict and all(type(k) is str and type(v) is str for k, v in got[1].items()), got)


LIST_TEXT = st.one_of(
    st.lists(JSON_VALUES.map(json.dumps), max_size=4).map(repr),
    st.lists(st.dictionaries(st.sampled_from("abc"), st.integers(0, 2), max_size=3).map(json.dumps), max_size=4).map(
        repr),
    st.tuples(st.lists(JSON_VALUES.map(json.dumps), max_size=3).map(repr), EDITS).map(mutate),
    TEXT,
)


@target("load_dict_from_list", st.tuples(LIST_TEXT, st.sampled_from([True, False, 0, 1, None, "x"])))
def check_load_list(value, env):
    from zelvo.utils.dicts import load_dict_from_list

    text, unique = value
    got = oracles.outcome(load_dict_from_list, text, unique)
    allowed(got, ValueError, SyntaxError, TypeError, MemoryError, RecursionError)
    if got[0] == "ok":
        expect(type(got[1]) is dict, got)


# ---- ansi ---------------------------------------------------------------------------------------

ANSI = st.lists(st.sampled_from(["\x1b[", "\x9b", "\x1b", "[", "]", "0", "1", ";", "?", ":", "<", " ", "/", "!", "@",
                                 "m", "K", "~", "\x7f", "a", "\n", "é", "\x1b[31m", "\x1b[0m"]), max_size=30).map("".join)


@target("escape", st.one_of(ANSI, TEXT))
def check_escape(value, env):
    from zelvo.utils.ansi import escape

    got = escape(value)
    expect(got == oracles.escape(value), value, got)


# ---- LocSafeLoader ------------------------------------------------------------------------------

SCALARS = ["a", "b", "1", "-1.5", "~", "null", "true", "'q'", '"d\\n"', "!!str 1", "!!int 3", "!!float x", "!!binary aGk=",
           "2001-12-14", "2001-12-14t21:59:43.10-05:00", "!!timestamp x", "0o7", "0x1f", ".inf", "!!bool yes", "*A", "*B",
           "*C", "''", "!!null ''", "1_000", "!!int x", "!!python/name:os.system", "!foo x", "@x", "`x"]


def yaml_node(depth):
    if depth <= 0:
        return st.sampled_from(SCALARS)
    inner = st.deferred(lambda: yaml_node(depth - 1))
    key = st.one_of(st.sampled_from(["a", "b", "<<", "1", "*A", "? [a]", "!!merge <<", "=", "&C k"]), inner)
    return st.one_of(
        st.sampled_from(SCALARS),
        st.lists(inner, max_size=4).map(lambda items: "[" + ", ".join(items) + "]"),
        st.lists(st.tuples(key, inner), max_size=4).map(
            lambda pairs: "{" + ", ".join(f"{k}: {v}" for k, v in pairs) + "}"),
        st.tuples(st.sampled_from(["&A ", "&B ", "&C ", "!!omap ", "!!pairs ", "!!set ", "!!map ", "!!seq ",
                                   "&A !!omap ", "!!str ", "!!binary "]), inner).map("".join),
    )


def block(node_and_keys):
    nodes, keys, seq = node_and_keys
    if seq:
        return "\n".join("- " + n for n in nodes)
    return "\n".join(f"{k}: {n}" for k, n in zip(keys, nodes))


YAML_DOC = st.one_of(
    yaml_node(3),
    st.tuples(st.lists(yaml_node(2), min_size=1, max_size=4), st.lists(st.sampled_from(["a", "b", "<<", "c", "&A d", "*A"]),
                                                                       min_size=4, max_size=4),
              st.booleans()).map(block),
    st.lists(yaml_node(2), min_size=1, max_size=3).map(lambda docs: "\n---\n".join(docs)),
)
YAML_TEXT = st.one_of(YAML_DOC, st.tuples(YAML_DOC, EDITS).map(mutate),
                      JSON_VALUES.map(lambda v: yaml.safe_dump(v, default_flow_style=None)))


def shape(obj, seen):
    """The data with shared and recursive containers numbered, sets in a fixed order."""
    if isinstance(obj, (dict, list, tuple, set)):
        if id(obj) in seen:
            return ("ref", seen[id(obj)])
        seen[id(obj)] = len(seen)
        if isinstance(obj, dict):
            return ("dict", [(shape(k, seen), shape(v, seen)) for k, v in obj.items()])
        if isinstance(obj, set):
            return ("set", sorted(repr(shape(item, {})) for item in obj))
        return (type(obj).__name__, [shape(item, seen) for item in obj])
    if isinstance(obj, float) and obj != obj:
        return ("float", "nan")
    return (type(obj).__name__, repr(obj))


def load_outcome(text, loader):
    try:
        return ("ok", repr(shape(list(yaml.load_all(text, Loader=loader)), {})))
    except Exception as exc:
        return ("raised", type(exc).__module__ + "." + type(exc).__qualname__, str(exc))


def tree_positions_sound(tree, depth=0):
    from zelvo.utils.locations import Location

    expect(isinstance(tree, dict), "locations tree node is not a mapping", type(tree))
    for entry in tree.values():
        if isinstance(entry, Location):
            expect(isinstance(entry.line, int) and isinstance(entry.column, int), "bad position", entry)
        if isinstance(entry, dict) and depth < 50:
            tree_positions_sound(entry, depth + 1)


@target("LocSafeLoader", st.tuples(YAML_TEXT, st.booleans()))
def check_loc_safe_loader(value, env):
    from zelvo.utils.locations import LocSafeLoader

    text, with_tree = value
    trees = []

    def loader(stream):
        if with_tree:
            trees.append({})
            return LocSafeLoader(stream, locations=trees[-1], file_name="f.yaml")
        return LocSafeLoader(stream)

    got = load_outcome(text, loader)
    want = load_outcome(text, yaml.SafeLoader)
    expect(got == want, text, got, want)
    for tree in trees:
        tree_positions_sound(tree)


def libyaml_differential():
    """The differential test of LocSafeLoader's two roads (tests/test_locations_libyaml.py), or None
    when PyYAML has no libyaml."""
    if not getattr(yaml, "__with_libyaml__", False):
        return None
    sys.path.insert(0, TESTS)
    try:
        import test_locations_libyaml
    finally:
        sys.path.remove(TESTS)
    return test_locations_libyaml


def stream_form(text, form):
    """The text as one of the forms a caller hands the loader (file objects made anew per load)."""
    import io

    return [text, text.encode("utf-8"), ("\ufeff" + text).encode("utf-16-le"), lambda: io.StringIO(text),
            lambda: io.BytesIO(text.encode("utf-8"))][form]


# Documents written piece by piece by the differential test's generator, from a drawn seed.
SHAPED_TEXT = st.integers(0, 2**32 - 1).map(
    lambda seed: libyaml_differential().shaped_text(__import__("random").Random(seed))
    if libyaml_differential() else "a: b\n")


@target("LocSafeLoader.roads", st.tuples(st.one_of(YAML_TEXT, SHAPED_TEXT), st.integers(0, 4),
                                         st.sampled_from(["all", "single", "compose", "compose_single"])))
def check_loc_safe_loader_roads(value, env):
    """The libyaml road and the pure road give the same data, tree, nodes with their marks, and
    errors; the pure road's data and errors are yaml.SafeLoader's."""
    differential = libyaml_differential()
    if differential is None:
        return
    text, form, how = value
    differential.same_outcome(stream_form(text, form), hows=("bare", how))


# ---- stravex ------------------------------------------------------------------------------------

def schema_and_data(depth):
    """Pairs (schema, data that the schema accepts unchanged)."""
    from zelvo.utils.stravex import Any, Optional, Or

    leaves = st.one_of(
        st.tuples(st.just(int), st.integers()),
        st.tuples(st.just(str), st.text(max_size=5)),
        st.tuples(st.just(float), st.floats(allow_nan=False)),
        st.tuples(st.just(bool), st.booleans()),
        st.tuples(st.just(list), st.lists(st.integers(), max_size=3)),
        st.one_of(st.integers(), st.text(max_size=4), st.none()).map(lambda v: (v, v)),
        st.tuples(st.builds(Any), JSON_VALUES),
    )
    if depth <= 0:
        return leaves
    inner = st.deferred(lambda: schema_and_data(depth - 1))

    def dict_pair(entries):
        schema, data = {}, {}
        for key, (sub_schema, sub_data), optional, present in entries:
            if key in data or key in [getattr(k, "schema", k) for k in schema]:
                continue
            schema[Optional(key) if optional else key] = sub_schema
            if present or not optional:
                data[key] = sub_data
        return schema, data

    def or_pair(pair_and_other):
        (schema, data), (other, _), first = pair_and_other
        return (Or(schema, other) if first else Or(other, schema)), data

    return st.one_of(
        leaves,
        st.lists(st.tuples(st.text("abc", min_size=1, max_size=2), inner, st.booleans(), st.booleans()),
                 max_size=4).map(dict_pair),
        st.tuples(inner, inner, st.booleans()).map(or_pair),
    )


@target("Schema.validate", st.tuples(st.deferred(lambda: schema_and_data(3)), st.integers(0, 3), JSON_VALUES))
def check_schema(value, env):
    from zelvo.utils.exceptions import SchemaError
    from zelvo.utils.stravex import Schema

    (schema, data), spoil, junk = value
    got = oracles.outcome(Schema(schema).validate, data)
    expect(got[0] == "ok" and got[1] == data, schema, data, got)
    if spoil and isinstance(data, dict) and data:
        # The same schema on data with one entry replaced: accepted unchanged or refused with a
        # schema error.
        key = sorted(data, key=repr)[spoil % len(data)]
        spoiled = dict(data, **{key: junk})
        got = oracles.outcome(Schema(schema).validate, spoiled)
        allowed(got, SchemaError)


# ---- objects.find -------------------------------------------------------------------------------

TREE_KEYS = st.sampled_from(["a", "b", "c", "name", "1"])
TREES = st.recursive(st.one_of(st.integers(0, 3), st.sampled_from(["a", "b", "up", "x1", ""]), st.none()),
                     lambda inner: st.one_of(st.lists(inner, max_size=3),
                                             st.dictionaries(TREE_KEYS, inner, max_size=3)), max_leaves=15)


def requirement():
    from zelvo.utils.objects import Contains, Not, NotExists, R

    step = st.one_of(TREE_KEYS, st.sampled_from([".*", "(a|b)", "[", "(x.*)", "1", 1, 0, None, "up"]),
                     st.sampled_from([Not, Contains]).flatmap(lambda op: st.sampled_from(["a", 1, "up"]).map(op)),
                     st.sampled_from(["a", "b"]).map(NotExists))
    return st.lists(step, min_size=1, max_size=4).map(lambda path: R(path))


@target("find", st.tuples(TREES, st.deferred(lambda: st.lists(requirement(), max_size=3)),
                          st.booleans(), st.sampled_from([None, 0, 1, -1]), st.booleans()))
def check_find(value, env):
    from zelvo.utils.objects import find

    tree, requirements, filter_, index, all_keys = value
    kwargs = {"filter_": filter_, "all_keys": all_keys}
    if index is not None:
        kwargs["index"] = index
    got = oracles.outcome(find, tree, *requirements, **kwargs)
    allowed(got, TypeError, ValueError, KeyError, IndexError, AttributeError, re.error)
    if got[0] == "ok":
        expect(isinstance(got[1], list), got)


# ---- markup -------------------------------------------------------------------------------------

MARKUP_PIECES = st.sampled_from(["%{a}", "%{b.c}", "%{l}", "%{a.keys()}", "%{ b.c }", "%{x}", "%{l.0}", "%{}", "%{.keys()}",
                                 "%ENV{ZELVO_FUZZ_A}", "%ENV{ZELVO_FUZZ_REF}", "%ENV{ZELVO_FUZZ_UNSET}", "%ENV{}",
                                 "%EXTEND_LIST{l}", "%EXTEND_LIST{l, m}", "%EXTEND_LIST{a,}", "%EXTEND_LIST{b}",
                                 "${a}", "%", "{", "}", "text", " ", ".", "%{%{a}}", "%ENV{%{a}}", "%{b.%{a}}", "\n"])
MARKUP_TEXT = st.lists(MARKUP_PIECES, min_size=1, max_size=4).map("".join)
MARKUP_DOC = st.recursive(
    st.one_of(MARKUP_TEXT, st.integers(0, 2), st.none()),
    lambda inner: st.one_of(st.lists(inner, max_size=3),
                            st.dictionaries(st.one_of(st.sampled_from(["a", "b", "c", "l", "m"]), MARKUP_TEXT,
                                                      st.just("%EXTEND_LIST{l}")), inner, max_size=4)),
    max_leaves=12)


def string_values(data):
    """Every text of a document that is not a mapping key."""
    if isinstance(data, str):
        yield data
    elif isinstance(data, dict):
        for value in data.values():
            yield from string_values(value)
    elif isinstance(data, list):
        for item in data:
            yield from string_values(item)


@contextlib.contextmanager
def markup_environment():
    saved = {k: os.environ.get(k) for k in ("ZELVO_FUZZ_A", "ZELVO_FUZZ_REF", "ZELVO_FUZZ_UNSET")}
    os.environ.update(ZELVO_FUZZ_A="alpha", ZELVO_FUZZ_REF="%{a}")
    os.environ.pop("ZELVO_FUZZ_UNSET", None)
    try:
        yield None
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@target("markup", st.tuples(MARKUP_DOC, st.booleans(), st.booleans(), st.booleans()),
        setup=markup_environment)
def check_markup(value, env):
    from zelvo.utils.yaml.exceptions import MarkupError
    from zelvo.utils.yaml.markup import Processor

    doc, reference, env_var, extend_list = value
    if isinstance(doc, dict):
        doc.setdefault("l", [1, 2])
    processor = Processor(reference=reference, callable=False, env_var=env_var, include_file=False, ask=False,
                          encode=False, cli_var=False, extend_list=extend_list)
    original = copy.deepcopy(doc)
    got = oracles.outcome(processor, doc)
    allowed(got, MarkupError)
    if "%" not in repr(original):  # nothing to resolve: the document comes back as it was
        expect(got == ("ok", original), original, got)
    elif got[0] == "ok" and not reference and not extend_list and env_var:
        # %ENV alone: each markup of a set variable becomes its value in the text
        expect(not any("%ENV{ZELVO_FUZZ_A}" in text for text in string_values(got[1])), original, got)


# ---- the markup string loop, against a model of its passes ------------------------------------------
#
# Environment and command-line values made of markup fragments, which may bring markups back, grow,
# or end when a list takes the whole string: the processor must give what the documented passes give,
# and may refuse only what never ends.

LOOP_PIECES = st.sampled_from(["%ENV{ZELVO_FUZZ_V1}", "%ENV{ZELVO_FUZZ_V2}", "%ENV{ ZELVO_FUZZ_V3 }",
                               "%CLI{k1}", "%CLI{k2}", "%CLI{k3, default=%ENV{ZELVO_FUZZ_V1}}",
                               "%CLI{k9, default=[1, x]}", "%CLI{k9, default=7}", "[1, 2]", "[", "]", "x", " ", "0",
                               "%", "{", "}", "%ENV{ZELVO_FUZZ_UNSET}"])
LOOP_TEXT = st.lists(LOOP_PIECES, max_size=4).map("".join)


@contextlib.contextmanager
def loop_environment():
    names = ["ZELVO_FUZZ_V1", "ZELVO_FUZZ_V2", "ZELVO_FUZZ_V3", "ZELVO_FUZZ_UNSET"]
    saved = {name: os.environ.get(name) for name in names}
    try:
        yield names
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@target("markup.loop", st.tuples(LOOP_TEXT, st.lists(LOOP_TEXT, min_size=3, max_size=3),
                                 st.lists(LOOP_TEXT, min_size=3, max_size=3)),
        setup=loop_environment,
        regressions=[("%ENV{ZELVO_FUZZ_V1}", ["%CLI{k1}", "", ""], ["%CLI{k2} %ENV{ZELVO_FUZZ_V1}", "[1, 2]", ""])])
def check_markup_loop(value, names):
    from zelvo.utils import utils
    from zelvo.utils.yaml.exceptions import MarkupError
    from zelvo.utils.yaml.markup import Processor

    text, env_values, cli_values = value
    environ = dict(zip(names, env_values))
    os.environ.update(environ)
    os.environ.pop("ZELVO_FUZZ_UNSET", None)
    arguments = {f"k{i}": v for i, v in enumerate(cli_values, 1)}
    processor = Processor(reference=False, callable=False, include_file=False, ask=False, encode=False,
                          extend_list=False)
    processor.arguments = arguments
    want = oracles.markup_loop(text, environ, arguments, utils.str_to_number)
    try:
        got = ("ok", processor(text))
    except MarkupError as error:
        expect(want == ("endless",), value, error, want)
        while error.__cause__ is not None:
            error = error.__cause__
        expect(type(error) is RecursionError, value, error)
    else:
        expect(got == want, value, got, want)


# ---- cryptal ------------------------------------------------------------------------------------

@contextlib.contextmanager
def empty_configuration():
    from zelvo.configuration import configuration

    saved = dict(configuration)
    configuration.clear()
    try:
        yield configuration
    finally:
        configuration.clear()
        configuration.update(saved)


@target("SecretString.round_trip",
        st.tuples(st.sampled_from(["plain", "obscuring", "fernet"]), st.text(max_size=20),
                  st.one_of(st.none(), st.text(min_size=1, max_size=6))),
        setup=empty_configuration)
def check_secret_round_trip(value, env):
    from zelvo.utils import cryptal

    kind, plain, key = value
    env.clear()
    representer = {"plain": cryptal.PlainTextSecretStringRepresenter,
                   "obscuring": cryptal.ObscuringSecretStringRepresenter,
                   "fernet": cryptal.FernetSecretStringRepresenter}[kind]
    if kind == "fernet":
        if cryptal.Fernet is None:
            return
        key = None
        env["secrets"] = {"string": {"key": fernet_key()}}
    elif key is not None:
        env["secrets"] = {"string": {"key": key}}
    if kind == "obscuring" and any(c > "\xff" for c in plain):
        got = oracles.outcome(cryptal.SecretString.from_plaintext, plain, representer)
        allowed(got, ValueError)
        return
    secret = cryptal.SecretString.from_plaintext(plain, representer)
    expect(secret.plaintext == plain, kind, plain, secret.data)
    expect(str(secret) == "*" * len(secret.data), str(secret))
    expect(cryptal.SecretString(secret.data, representer).plaintext == plain, plain)


_FERNET_KEY = []


def fernet_key():
    if not _FERNET_KEY:
        from zelvo.utils.cryptal import Fernet

        _FERNET_KEY.append(Fernet.generate_key().decode())
    return _FERNET_KEY[0]


@target("SecretString.decoding",
        st.tuples(st.sampled_from(["plain", "obscuring", "fernet"]), st.one_of(B64, TEXT)),
        setup=empty_configuration)
def check_secret_decoding(value, env):
    from zelvo.utils import cryptal

    kind, stored = value
    env.clear()
    representer = {"plain": cryptal.PlainTextSecretStringRepresenter,
                   "obscuring": cryptal.ObscuringSecretStringRepresenter,
                   "fernet": cryptal.FernetSecretStringRepresenter}[kind]
    if kind == "fernet":
        if cryptal.Fernet is None:
            return
        env["secrets"] = {"string": {"key": fernet_key()}}
    got = oracles.outcome(cryptal.SecretString, stored, representer)
    if got[0] == "raised":
        expect(got[1] is Exception and "has the wrong format" in got[2], stored, got)
    else:
        expect(isinstance(got[1].plaintext, str), stored)


# ---- FTP listing lines --------------------------------------------------------------------------

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", "jan", "MAR", "Foo", "Ma"]


def listing_fields():
    mode = st.one_of(st.sampled_from(["-rw-r--r--", "drwxr-xr-x", "lrwxrwxrwx", "-rwsr-xr-x", "crw--w---T", "d",
                                      "-rw-r--r--+", "?", "-rwxrwxrwt"]),
                     st.text("-rwxdlsStT", min_size=1, max_size=11))
    word = st.one_of(st.sampled_from(["ftp", "500", "1_0", "_1", "0", "root", "ü", "٣", "99999999999999999999"]),
                     st.text(string.ascii_letters + string.digits + "_", min_size=1, max_size=6))
    number = st.one_of(st.integers(0, 10**12).map(str), st.sampled_from(["٣", "007", "１"]))
    day = st.one_of(st.integers(0, 32).map(str), st.sampled_from(["05", "٣", "29"]))
    clock = st.tuples(st.integers(0, 25), st.integers(0, 61)).map(lambda hm: f"{hm[0]:02d}:{hm[1]:02d}")
    year = st.one_of(st.integers(1000, 9999).map(str), st.sampled_from(["0000", "٢٠٢٠"]))
    when = st.one_of(clock, year)
    name = st.one_of(st.sampled_from(["a.txt", "f", "link -> a.txt", "two words", "é"]),
                     st.text(string.ascii_letters + ".-_", min_size=1, max_size=8))
    blank = st.sampled_from([" ", "   ", "\t", "\x0b", "\u3000"])
    return st.tuples(blank, mode, blank, number, blank, word, st.one_of(st.just(""), blank.map(lambda b: b + "grp"),
                                                                          word.map(lambda w: " " + w)),
                     blank, number, blank, st.sampled_from(MONTHS), blank, day, blank, when, blank, name,
                     st.sampled_from(["", " ", "\t"])).map("".join)


@contextlib.contextmanager
def ftp_server():
    sys.path.insert(0, TESTS)
    try:
        from ftp_server import PASSWORD, USER, FtpServer
    finally:
        sys.path.remove(TESTS)
    from zelvo.utils.xferkit.plugins.localhost.ftp.xferkit import Xferkit

    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "pub"))
        open(os.path.join(root, "pub", "f"), "w").close()
        with FtpServer(root) as server:
            yield server, Xferkit({"127.0.0.1": (USER, PASSWORD)})


@target("Xferkit.stat",
        st.one_of(listing_fields(), st.tuples(listing_fields(), EDITS).map(mutate)).map(
            lambda line: line.replace("\r", "").replace("\n", "")),
        setup=ftp_server)
def check_stat(value, env):
    server, kit = env
    server.listings["/pub/f"] = [value]
    got = oracles.outcome(kit.stat, server.url("/pub/f"), 10)
    want = oracles.outcome(oracles.stat_line, value, "pub/f", "127.0.0.1")
    if want[0] == "raised" or got[0] == "raised":
        expect(got[:2] == want[:2] and (got[2] == want[2] or want[1] is not Exception), value, got, want)
        return
    record = dict(got[1])
    if want[1]["st_gid"] is None:  # no group column: an int or a text, the module's choice
        expect(isinstance(record["st_gid"], (int, str)), record)
        record["st_gid"] = None
    expect(record == want[1], value, record, want[1])


# ---- usage formatter ----------------------------------------------------------------------------

ARG_NAME = st.text(string.ascii_lowercase + "_", min_size=1, max_size=6)
METAVAR = st.one_of(st.none(), st.sampled_from(["X", "A B", "[x]", "<f>", "x y", "{a,b}", "(p)", "a  b", "", "é"]),
                    st.text(string.ascii_letters + " []()<>|-", max_size=6))
ARGUMENT = st.tuples(st.booleans(), ARG_NAME, st.sampled_from([None, "?", "*", "+", 2, "..."]),
                     METAVAR, st.booleans(), st.sampled_from([None, "store_true", "count", "append"]),
                     st.one_of(st.none(), st.lists(st.sampled_from(["a", "b", "c d"]), min_size=1, max_size=3)))


@target("Zelvo_HelpFormatter.usage",
        st.tuples(st.lists(ARGUMENT, max_size=7), st.integers(0, 3), st.integers(10, 120), st.sampled_from(
            [None, "%(prog)s [opts]", "custom", "100%", "%(prog)s %(x)s"]), st.text(string.ascii_letters, min_size=1,
                                                                                   max_size=12)))
def check_usage(value, env):
    import argparse

    from zelvo.utils.parser import ArgsPropagationParser, Zelvo_HelpFormatter

    arguments, groups, width, usage, prog = value
    parser = ArgsPropagationParser(prog=prog, usage=usage, add_help=True,
                                   formatter_class=lambda prog: Zelvo_HelpFormatter(prog, width=width))
    exclusive = [parser.add_mutually_exclusive_group() for _ in range(groups)]
    for i, (optional, name, nargs, metavar, in_group, action, choices) in enumerate(arguments):
        kwargs = {}
        if action and optional:
            kwargs["action"] = action
        if "action" not in kwargs or kwargs["action"] == "append":
            if nargs is not None:
                kwargs["nargs"] = nargs
            if metavar is not None:
                kwargs["metavar"] = metavar
            if choices is not None:
                kwargs["choices"] = choices
        holder = exclusive[i % groups] if (in_group and groups and optional) else parser
        flags = ["--" + name + str(i)] if optional else [name + str(i)]
        try:
            holder.add_argument(*flags, **kwargs)
        except (ValueError, TypeError, argparse.ArgumentError):
            continue
    for produce in (parser.format_usage, parser.format_help):
        got = oracles.outcome(produce)
        allowed(got, AssertionError, ValueError, TypeError, KeyError, IndexError)
        if got[0] == "ok":
            expect(isinstance(got[1], str) and got[1].startswith("usage: "), got)


# ---- e-mail addresses ---------------------------------------------------------------------------

ADDRESS_TEXT = st.lists(st.sampled_from(["a", "b@c", "@", "x@y@z", ",", ";", " ", "\t", "\n", "é", "\"q\"", "<a@b>",
                                         "a.b", "(c)", "\r", "\x00", "user@example.com", "@d", "u@"]), max_size=8).map("".join)


def convert_reference(value, default_domain):
    from email.headerregistry import Address

    items = value.replace(",", " ").replace(";", " ").split() if isinstance(value, str) else value
    result = []
    for item in items:
        if "@" in item:
            user, domain = item.split("@")
            result.append(Address(username=user, domain=domain))
        elif default_domain:
            result.append(Address(username=item, domain=default_domain))
        else:
            raise ValueError("Please specify default email domain, or provide the full email address")
    return result


@target("EmailMsg.addresses",
        st.tuples(st.one_of(ADDRESS_TEXT, st.lists(ADDRESS_TEXT, max_size=3)),
                  st.sampled_from([None, "", "example.com", "ex ample", "é.com", "a@b"])))
def check_email_addresses(value, env):
    from zelvo.utils.email import EmailMsg

    addresses, domain = value
    got = oracles.outcome(EmailMsg.convert_to_address, addresses, domain)
    want = oracles.outcome(convert_reference, addresses, domain)
    if got[0] == "ok" and want[0] == "ok":
        expect([str(a) for a in got[1]] == [str(a) for a in want[1]], value, got, want)
    else:
        expect(got == want, value, got, want)
    if got[0] == "ok":
        msg = EmailMsg(from_email=addresses, to_email="to@example.com", subject="s", body="b", default_domain=domain)
        allowed(oracles.outcome(str, msg), ValueError, TypeError, IndexError, AttributeError)


# ---- markup references and %ENV, against their documented results ----------------------------------

PLAIN_TEXT = st.text(st.characters(blacklist_characters="%{}$.\n", blacklist_categories=("Cs",)), max_size=8)
PLAIN_VALUES = st.one_of(PLAIN_TEXT, st.integers(), st.none(), st.booleans(), st.lists(st.integers(), max_size=3),
                         st.dictionaries(st.sampled_from("xyz"), st.integers(), max_size=2))


@target("markup.references",
        st.tuples(st.dictionaries(st.text(string.ascii_letters, min_size=1, max_size=4), PLAIN_VALUES, min_size=1,
                                  max_size=5),
                  st.integers(0, 10), PLAIN_TEXT, PLAIN_TEXT, PLAIN_TEXT.map(lambda t: t.replace("\x00", ""))),
        setup=markup_environment)
def check_markup_references(value, env):
    from zelvo.utils.yaml.markup import Processor

    plain, pick, before, after, env_text = value
    key = sorted(plain)[pick % len(plain)]
    target_value = plain[key]
    os.environ["ZELVO_FUZZ_A"] = env_text
    doc = dict(copy.deepcopy(plain), ref_whole=f"%{{{key}}}", ref_inside=f"{before}%{{{key}}}{after}",
               env_=f"{before}%ENV{{ZELVO_FUZZ_A}}{after}")
    try:
        result = Processor(callable=False, include_file=False, ask=False, encode=False, cli_var=False)(doc)
    finally:
        os.environ["ZELVO_FUZZ_A"] = "alpha"
    expect(result["ref_whole"] == target_value, plain, key, result)
    if not before + after:  # the reference is the whole text after all
        expected_inside = target_value
    elif type(target_value) in (list, dict):
        expected_inside = f"{before}${{{key}}}{after}"
    else:
        expected_inside = f"{before}{target_value}{after}"
    expect(result["ref_inside"] == expected_inside, plain, key, result["ref_inside"], expected_inside)
    expect(result["env_"] == f"{before}{env_text}{after}", env_text, result["env_"])
    for k, v in plain.items():
        expect(result[k] == v, k, v, result[k])
