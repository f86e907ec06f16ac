"""LocSafeLoader composes with libyaml where libyaml gives the pure parser's node graph: both
roads must load every text alike (data, locations tree, nodes with their marks, errors).

The default run takes a hand-made corpus and a few hundred generated documents, valid and
broken; ZELVO_YAML_CORPUS=<count> runs that many generated documents instead (e.g. 20000).
"""
import functools
import io
import math
import os
import random

import pytest
import yaml

from zelvo.utils.locations import Location, LocSafeLoader

pytestmark = pytest.mark.skipif(not getattr(yaml, "__with_libyaml__", False), reason="PyYAML without libyaml")


class PureRoad(LocSafeLoader):
    """Today's road: a loader that overrides a parser method stays on the pure-Python parser."""

    def parse_node(self, block=False, indentless_sequence=False):
        return super().parse_node(block=block, indentless_sequence=indentless_sequence)


def shape(obj, seen):
    """The data as comparable text: shared and recursive containers numbered, sets sorted, every
    scalar by type and repr (so that NaN equals NaN)."""
    if isinstance(obj, (dict, list, tuple, set)):
        if id(obj) in seen:
            return ("ref", seen[id(obj)])
        seen[id(obj)] = len(seen)
        if isinstance(obj, dict):
            return (type(obj).__name__, [(shape(k, seen), shape(v, seen)) for k, v in obj.items()])
        if isinstance(obj, set):
            return ("set", sorted(repr(shape(item, {})) for item in obj))
        return (type(obj).__name__, [shape(item, seen) for item in obj])
    return (type(obj).__name__, repr(obj))


def tree_shape(tree, seen=None):
    """Every entry of a locations tree in order, with its key, its class and its position."""
    seen = set() if seen is None else seen
    if id(tree) in seen:
        return "seen"
    seen.add(id(tree))
    return [
        (shape(key, {}), type(entry).__name__, vars(entry) if isinstance(entry, Location) else None,
         tree_shape(entry, seen))
        for key, entry in tree.items()
    ]


def mark_shape(mark):
    return (type(mark).__name__, mark.name, mark.index, mark.line, mark.column, mark.buffer, mark.pointer,
            mark.get_snippet(), str(mark))


def node_shape(node, seen):
    if id(node) in seen:
        return ("ref", seen[id(node)][0])
    seen[id(node)] = (len(seen), node)  # the node stays alive, so that its id stays its own
    common = (type(node).__name__, node.tag, mark_shape(node.start_mark), mark_shape(node.end_mark),
              sorted(set(vars(node)) - {"value", "start_mark", "end_mark"}),
              getattr(node, "style", "-"), getattr(node, "flow_style", "-"))
    if isinstance(node, yaml.MappingNode):
        return common + ([(node_shape(k, seen), node_shape(v, seen)) for k, v in node.value],)
    if isinstance(node, yaml.SequenceNode):
        return common + ([node_shape(item, seen) for item in node.value],)
    return common + (node.value,)


def failure(exc):
    return (type(exc).__module__, type(exc).__qualname__, str(exc))


def run(loader_class, stream, how):
    """What one road gives for one stream: what it handed out, the tree, the error, the road."""
    tree = {}
    out, error, loader = [], None, None
    try:
        loader = loader_class(stream, locations=tree, file_name="corpus.yaml") if how != "bare" else loader_class(stream)
        if how == "single":
            out.append(shape(loader.get_single_data(), {}))
        elif how == "compose":
            seen = {}
            while loader.check_node():
                out.append(node_shape(loader.get_node(), seen))
        elif how == "compose_single":
            out.append(node_shape(loader.get_single_node(), {}))
        else:  # "all" and "bare"
            while loader.check_data():
                out.append(shape(loader.get_data(), {}))
    except RecursionError:
        error = ("RecursionError",)
    except Exception as exc:  # noqa: BLE001 - the error is the outcome compared
        error = failure(exc)
    finally:
        if loader is not None:
            loader.dispose()
    road = "libyaml" if isinstance(getattr(loader, "_nodes", None), list) else "pure"
    return (out, tree_shape(tree), error), road


def same_outcome(stream, hows=("all", "single", "compose", "compose_single", "bare")):
    """Runs both roads on `stream` with every way of loading; returns the roads LocSafeLoader took."""
    roads = set()
    for how in hows:
        fast, road = run(LocSafeLoader, stream, how)
        pure, pure_road = run(PureRoad, stream, how)
        assert pure_road == "pure"
        assert fast == pure, (how, stream)
        roads.add(road)
    return roads


# ---- The hand-made corpus -------------------------------------------------------------------------

VALID = [
    "a:\n  b: 1\n  c:\n    - x\n    - y\n",
    "",
    "# only a comment\n",
    "just text",
    "- 1\n- -2.5e3\n- .inf\n- -.Inf\n- .nan\n- true\n- off\n- ~\n- null\n- 0x1F\n- 0o17\n- 017\n- 1_000\n- 190:20:30\n",
    "- 2001-12-14\n- 2001-12-14t21:59:43.10-05:00\n- 2001-12-14 21:59:43.10\n- !!timestamp 2002-12-14\n",
    "bin: !!binary |\n  R0lGODlhDAAMAIQAAP//9/X17unp5WZmZgAAAOfn515eXvPz7Y6OjuDg4J+fn5\n",
    "a: &x {b: [1, 2]}\nc: *x\nd: *x\n",
    "a: &l [1, 2]\nb: *l\n",
    "&a [1, *a]\n",
    "&m {k: *m}\n",
    "{&k a: 1, *k : 2}\n",
    "base: &b {x: 1, y: 2}\nother:\n  <<: *b\n  y: 3\n",
    "m:\n  <<: {x: 1, y: 2}\n  y: 3\n",
    "m:\n  <<: [{x: 1}, {x: 2, z: 3}]\n",
    "a:\n  b:\n    c: &m {k: 1}\nd:\n  <<: *m\n",
    "a: &m {<<: *m, k: 1}\nb: 2\n",
    "k: v\nk: w\n",
    "? |\n  block key\n: pair\n? [1, 2]\n: list key\n? {a: b}\n: map key\n",
    "empty:\nset: !!set\n  ? a\n  ? b\nomap: !!omap [{a: 1}, {b: 2}]\npairs: !!pairs [a: 1, a: 2]\n",
    "o: !!omap [{a: 1}, {b: [x]}]\np: !!pairs [{a: 1}, {a: 2}]\n",
    "a: 1\nb: 2\n---\na: 3\n",
    "--- a\n--- &x [*x]\n--- {<<: {b: 1}}\n",
    "---\n---\n",
    "---\n...\n---\n...\n",
    "--- >\n  folded\n  text\n\n  more\n--- |-\n  literal\n  kept\n--- |+\n  keep\n\n",
    "- |2\n   indented\n- >-\n  f\n- 'single ''quoted''\n\n  folded'\n- \"double\\t\\\"esc\\\" \\x41 \\u00e9 \\U0001F600 \\N \\_ \\L \\P \\/ \\\n  next\"\n",
    "plain: multi\n  line\n  plain\nquoted: \"a\n  b\"\n",
    "flow: {a: [1, {b: c}], d: [], e: {}}\nblock:\n- - nested\n  - list\n-\n  k: v\n",
    "- ? a\n  : b\n- {? c : d}\n- [e: f]\n",
    "unicode: h\u00e9llo w\u00f6rld \u4e2d\u6587 \U0001F600\nkey \u00e9: \u0301combining\n",
    "crlf: yes\r\nlist:\r\n  - a\r\n  - b\r\nblock: |\r\n  x\r\n  y\r\n",
    "cr: only\rnext: line\r",
    "tags: [!!str 1, !!int '2', !!float '3', !!bool 'true', !!null '', !!map {a: 1}, !!seq [1]]\n",
    "%YAML 1.1\n---\na: b\n",
    "%TAG !e! tag:yaml.org,2002:\n---\n- !e!str 1\n- !<tag:yaml.org,2002:int> '2'\n",
    "a: # comment\n  - b # another\n# between\n  - c\n",
    "'quoted key': \"double key\"\n\"k\": 'v'\n",
    "a: b: c" * 0 + "url: http://x.y/z?q=1#f\ntime: 12:30\n",
    "- -\n- - - deep\n",
    "?\n- a\n: b\n",
    "?\n- a\n:\n- b\nx:\n  ?\n  - c\n  : - d\n",
    "- ?\n  - a\n  : b\n",
    "a: &s {x: 1}\nb: *s\nc:\n  - y\n  - *s\n",
    "set: !!set {a, b}\nm: {a: 1, b: , c,  d:   }\nl: [a: , b: c]\n",
    "? &s\n- a\n: 1\n? *s\n: 2\nc: *s\n",
    "a: &s\n- x\nb: *s\nc:\n  - y\n",
    "a: &s !!seq # list\n  # more\n- x\nb: !!seq\n  - y\nc: &t\n\n  - z\n",
    "[a, b, c,]\n",
    "a:\n  -\n  - \n  - null\n",
    "? \n: v\n",
    "\"\\x20\": space\n",
    "- \u00a0nbsp\n- \u3000ideographic\n",
    "a: '\u00e9\U0001F600'\nb: c\n",
    "[" * 100 + "]" * 100 + "\n",
    "x:\n" + "".join(" " * i + "- \n" for i in range(1, 50)),
    "long: " + "word " * 2000 + "\n",
    "\n\n\n   \n",
    "--- !!set\n? a\n? b\n",
    "{k: }",
    "- {k: , j: x}\r- [a, b]\r\n- end",
]

BROKEN = [
    "a: [1\n",
    "a: \"b\n",
    "a: 'b\n",
    "a: b\n c: d\n",
    "- a\nb: c\n",
    "...\n",
    "- ! 1\n- ! '2'\n- ! [3]\n- ! {4: 5}\n",
    "{a: 1, b: , c}\n",
    "!!set {a, b}\n",
    "[a: , b: c, : d]\n",
    "[a?b, {c?: d}]\n",
    "a: |#\n  b\n",
    "a: >-2#\n  b\n",
    "? !!seq\n- a\n: b\n",
    '{"k": !!flo,at "4.5", l: !!str[x]}\n',
    "[!!str,x, a!]\n",
    "[!<tag:yaml.org,2002:str>x, !<tag:yaml.org,2002:str> y,z]\n",
    "k: &l\n- a\n",
    # A block list in an anchored mapping keeps to the pure road.
    "k: &m\n  a:\n  - x\n",
    "{a: \n , b}\n",
    "a: *undefined\n",
    "k: &a 1\nj: &a 2\n",
    "a: !unknown x\nb: 1\n",
    "a: 1\n--- [\n",
    "ok: 1\n---\nbad: [\n",
    "{a: b}}\n",
    "a: |\n b\n  c\n d: e\n",
    "? " + "k" * 1100 + "\n: v\n",
    "k" * 1100 + ": v\n",
    "a: @b\n",
    "a: `b\n",
    "%YAML 2.0\n---\na\n",
    "%YAML 1.2\n---\na\n",
    "%YAML 1.1\n%YAML 1.1\n---\na\n",
    "%TAG !e! x\n%TAG !e! y\n---\na\n",
    "!e!x a\n",
    "a: \"\\q\"\n",
    "a: \"\\xZZ\"\n",
    "a:\x07b\n",
    "a: b\x00c\n",
    "- !!binary not base 64 %%%\n",
    "!!omap {a: 1}\n",
    "!!set [a]\n",
    "{[1]: 2}\n",
    "{<<: 5}\n",
    "!!int x\n",
    "!!float x\n",
    "!!timestamp 2001-13-45\n",
    "--- a\n--- b\n",
    "a: b\n...\nc\n",
    "&a *b\n",
    "&a\n",
    "!\n",
    "? a\n? a\n: b\n: c\n",
    "- a\n  - b\n",
    "a:\n- b\n  c: d\n",
]

# Texts on which the two parsers part: they must take the pure road and load as today.
PARTING = [
    "a:\tb\n",
    "a: [1,\t2]\n",
    "\tx\n",
    "a: |\n\tb\n",
    "\ufeffa: b\n",
    "a: \ufeffb\n",
    "a: \x85b\n",
    "a: b\x85c: d\n",
    "a: \u2028b\n",
    "a\u2029: b\n",
]


@pytest.mark.parametrize("text", VALID)
def test_valid_texts_load_alike_on_libyaml(text):
    # (a stream of several documents takes the pure road for get_single_node, which refuses it)
    assert "libyaml" in same_outcome(text)
    assert "libyaml" in same_outcome(text.encode())


@pytest.mark.parametrize("text", BROKEN)
def test_broken_texts_fail_alike(text):
    same_outcome(text)
    same_outcome(text.encode())


@pytest.mark.parametrize("text", PARTING)
def test_texts_the_parsers_read_differently_take_the_pure_road(text):
    assert same_outcome(text) == {"pure"}
    assert same_outcome(text.encode()) == {"pure"}


@pytest.mark.parametrize(
    "text", ["x:\n" + "".join(" " * i + "- \n" for i in range(1, 1002))]
)
def test_nesting_deeper_than_libyaml_takes_loads_as_today(text):
    # libyaml refuses more than 1000 levels; the pure road goes on as it always did.
    assert same_outcome(text, hows=("all",)) == {"pure"}


class Text(str):
    pass


class Data(bytes):
    pass


@pytest.mark.parametrize(
    "stream",
    [
        Text("a: b\n"),
        Data(b"a: b\n"),
        io.StringIO("a: [b, c]\n"),
        io.BytesIO(b"a: [b, c]\n"),
        b"a: \xff\n",  # invalid UTF-8
        b"\xed\xa0\x80: x\n",  # an encoded surrogate
        "a: \ud800\n",  # a lone surrogate
        "\ufeffa: b\n".encode("utf-16-le"),
        "\ufeffa: b\n".encode("utf-16-be"),
        "\ufeffa: b\n".encode("utf-8"),
    ],
    ids=["str-subclass", "bytes-subclass", "text-stream", "byte-stream", "invalid-utf8", "encoded-surrogate",
         "lone-surrogate", "utf16le", "utf16be", "utf8-bom"],
)
def test_other_inputs_take_the_pure_road(stream):
    roads = set()
    for how in ("all", "single", "compose", "bare"):
        if hasattr(stream, "seek"):
            stream.seek(0)
        fast, road = run(LocSafeLoader, stream, how)
        if hasattr(stream, "seek"):
            stream.seek(0)
        pure, _ = run(PureRoad, stream, how)
        assert fast == pure
        roads.add(road)
    assert roads == {"pure"}


# ---- What makes a loader keep to the pure road --------------------------------------------------


def scanner_override(cls):
    cls.scan_plain = lambda self: yaml.scanner.Scanner.scan_plain(self)


def reader_override(cls):
    cls.forward = lambda self, length=1: yaml.reader.Reader.forward(self, length)


def composer_override(cls):
    cls.compose_node = lambda self, parent, index: yaml.composer.Composer.compose_node(self, parent, index)


def resolver_override(cls):
    cls.resolve = lambda self, kind, value, implicit: yaml.resolver.Resolver.resolve(self, kind, value, implicit)


def get_node_override(cls):
    cls.get_node = lambda self: LocSafeLoader.get_node(self)


def path_resolver(cls):
    cls.add_path_resolver("!path", ["a"], dict)


@pytest.mark.parametrize(
    "change", [scanner_override, reader_override, composer_override, resolver_override, get_node_override, path_resolver]
)
def test_a_subclass_that_changes_parsing_keeps_to_the_pure_road(change):
    class Changed(LocSafeLoader):
        pass

    change(Changed)
    text = "a: {b: [1, 2]}\nc: d\n"
    tree = {}
    loader = Changed(text, locations=tree)
    data = loader.get_single_data() if change is not path_resolver else None
    if change is path_resolver:
        with pytest.raises(yaml.constructor.ConstructorError):
            loader.get_single_data()
    else:
        assert data == yaml.safe_load(text)
    assert loader._nodes is None


def test_an_instance_override_keeps_to_the_pure_road():
    loader = LocSafeLoader("a: b\n", locations={})
    calls = []

    def check_token(*choices):
        calls.append(choices)
        return yaml.scanner.Scanner.check_token(loader, *choices)

    loader.check_token = check_token
    assert loader.get_single_data() == {"a": "b"}
    assert calls and loader._nodes is None


def test_a_parser_already_asked_keeps_to_the_pure_road():
    for loader_class in (LocSafeLoader, PureRoad):
        loader = loader_class("a: 1\n---\nb: 2\n", locations={})
        assert isinstance(loader.get_event(), yaml.StreamStartEvent)
        assert loader.get_data() == {"a": 1} and loader.get_data() == {"b": 2}
        assert loader._nodes is None


def test_implicit_resolvers_of_a_subclass_hold_on_libyaml():
    class Words(LocSafeLoader):
        pass

    Words.add_implicit_resolver("!word", __import__("re").compile(r"^word$"), ["w"])
    Words.add_constructor("!word", lambda loader, node: ("word", loader.construct_scalar(node)))
    loader = Words("a: word\nb: [word, other]\n", locations={})
    assert loader.get_single_data() == {"a": ("word", "word"), "b": [("word", "word"), "other"]}
    assert isinstance(loader._nodes, list)
    assert "!word" not in yaml.SafeLoader.yaml_constructors


def test_a_constructor_error_shows_the_snippet_of_the_pure_reader():
    tree = {}
    loader = LocSafeLoader("a: 1\nb: !unknown x\n", locations=tree, file_name="data.yaml")
    with pytest.raises(yaml.constructor.ConstructorError) as info:
        loader.get_single_data()
    assert isinstance(loader._nodes, list)
    assert str(info.value).endswith('in "<unicode string>", line 2, column 4:\n    b: !unknown x\n       ^')
    assert "a" in tree


def test_documents_are_handed_out_one_by_one():
    tree = {}
    text = "a: 1\n---\nb: [2]\n---\nc: 3\n"
    seen = []
    for document in yaml.load_all(text, Loader=functools.partial(LocSafeLoader, locations=tree)):
        seen.append((document, sorted(tree)))
    assert seen == [({"a": 1}, ["a"]), ({"b": [2]}, ["a", "b"]), ({"c": 3}, ["a", "b", "c"])]


# ---- Generated documents --------------------------------------------------------------------------

WORDS = ["a", "key", "x y", "true", "1", "1.5", "null", "~", "-", "é", "中", "😀", "'q'", '"d"', "#c", "a: b", "",
         "multi\nline", " lead", "trail ", "*a", "&b", "!t", "%p", "@r", "[x]", "{y}", "2001-01-01", "0x1f", ".inf"]
NOISE = list(":-[]{},#&*!|>'\"?%@` \n") + ["\r\n", "\r", "  ", "---\n", "...\n", "<<: ", "\\", "é", "\t", "\x85"]


def random_data(rng, depth=0):
    choice = rng.random()
    if depth > 3 or choice < 0.45:
        return rng.choice([rng.choice(WORDS), rng.randint(-1000, 1000), rng.random() * 100, True, None])
    if choice < 0.75:
        return {str(rng.choice(WORDS)) + (str(i) if rng.random() < 0.5 else ""): random_data(rng, depth + 1)
                for i in range(rng.randint(0, 4))}
    return [random_data(rng, depth + 1) for _ in range(rng.randint(0, 4))]


def random_text(rng):
    data = random_data(rng)
    if isinstance(data, (dict, list)) and rng.random() < 0.3:
        data = {"first": data, "again": [data, random_data(rng)]}  # dumped with an anchor and an alias
    text = yaml.dump(
        data,
        default_flow_style=rng.choice([None, True, False]),
        default_style=rng.choice([None, None, None, "'", '"', "|", ">"]),
        allow_unicode=rng.random() < 0.7,
        width=rng.choice([20, 80, 1000]),
        indent=rng.choice([2, 4]),
        explicit_start=rng.random() < 0.3,
        canonical=rng.random() < 0.1,
        sort_keys=False,
    )
    if rng.random() < 0.3:
        text += text  # two documents, or one broken by the repetition
    if rng.random() < 0.2:
        text = text.replace("\n", "\r\n")
    for _ in range(rng.choice([0, 0, 1, 2, 3])):
        at = rng.randrange(len(text) + 1)
        if rng.random() < 0.5 and text:
            text = text[:at] + text[at + 1:]
        else:
            text = text[:at] + rng.choice(NOISE) + text[at:]
    return text


def generated_count():
    return int(os.environ.get("ZELVO_YAML_CORPUS", "300"))


@pytest.mark.parametrize("chunk", range(4))
def test_generated_documents_load_alike(chunk):
    rng = random.Random(1000 + chunk)
    roads = set()
    for _ in range(math.ceil(generated_count() / 4)):
        text = random_text(rng)
        stream = text.encode() if rng.random() < 0.3 else text
        roads |= same_outcome(stream, hows=(rng.choice(["all", "single", "compose"]),))
    assert "libyaml" in roads


@pytest.mark.parametrize("text", ["a: [1, 2]\n", "a: !unknown x\n", "a: [1\n"])
def test_the_collector_is_left_as_it_was(text):
    import gc

    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            try:
                yaml.load(text, Loader=functools.partial(LocSafeLoader, locations={}))
            except yaml.YAMLError:
                pass
            assert gc.isenabled() is enabled
        finally:
            gc.enable()
