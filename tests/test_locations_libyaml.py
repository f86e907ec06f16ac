"""LocSafeLoader composes with libyaml where libyaml gives the pure parser's node graph: both
roads must load every text alike (data, locations tree, nodes with their marks, errors), from a
`str`, from UTF-8 and UTF-16 `bytes` and from files, and the pure road must load as yaml.SafeLoader.

The default run takes a hand-made corpus and a few hundred generated documents of each generator,
valid and broken; ZELVO_YAML_CORPUS=<count> runs that many documents of each instead (e.g. 20000).
"""
import contextlib
import functools
import io
import math
import os
import random
import sys
from collections.abc import Hashable

import pytest
import yaml

from conftest import run_python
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


def mark_number(mark, seen):
    """The mark's number among the marks met in the document so far: marks shared between nodes
    (or between a node's two ends) have one number."""
    marks = seen.setdefault("marks", {})
    return marks.setdefault(id(mark), (len(marks), mark))[0]  # the mark stays alive, so that its id stays its own


def node_shape(node, seen):
    if id(node) in seen:
        return ("ref", seen[id(node)][0])
    seen[id(node)] = (len(seen), node)  # the node stays alive, so that its id stays its own
    common = (type(node).__name__, node.tag, mark_shape(node.start_mark), mark_shape(node.end_mark),
              mark_number(node.start_mark, seen), mark_number(node.end_mark, seen),
              sorted(set(vars(node)) - {"value", "start_mark", "end_mark"}),
              getattr(node, "style", "-"), getattr(node, "flow_style", "-"))
    if isinstance(node, yaml.MappingNode):
        return common + ([(node_shape(k, seen), node_shape(v, seen)) for k, v in node.value],)
    if isinstance(node, yaml.SequenceNode):
        return common + ([node_shape(item, seen) for item in node.value],)
    return common + (node.value,)


def failure(exc):
    return (type(exc).__module__, type(exc).__qualname__, str(exc))


def road_of(loader):
    """The road a loader took: "libyaml" when the libyaml road answered a node call, whose record of
    the calls it answered stays (also once the pure road has come along to answer a call the
    libyaml road does not answer)."""
    replay = vars(loader).get("_replay") if loader is not None else None
    return "libyaml" if isinstance(replay, list) and len(replay) > 2 else "pure"


def event_shape(event):
    return (repr(event), mark_shape(event.start_mark), mark_shape(event.end_mark))


def token_shape(token):
    return (repr(token), mark_shape(token.start_mark), mark_shape(token.end_mark))


def maybe(shape_of, value, *args):
    return None if value is None else shape_of(value, *args)


# The calls of a loader that a caller may mix: node, event and token calls, the data calls, dispose.
CALLS = {
    "check_node": lambda loader, seen: loader.check_node(),
    "get_node": lambda loader, seen: maybe(node_shape, loader.get_node(), seen),
    "get_single_node": lambda loader, seen: maybe(node_shape, loader.get_single_node(), seen),
    "check_data": lambda loader, seen: loader.check_data(),
    "get_data": lambda loader, seen: shape(loader.get_data(), {}),
    "check_event": lambda loader, seen: loader.check_event(),
    "check_event_start": lambda loader, seen: loader.check_event(yaml.DocumentStartEvent),
    "peek_event": lambda loader, seen: maybe(event_shape, loader.peek_event()),
    "get_event": lambda loader, seen: maybe(event_shape, loader.get_event()),
    "check_token": lambda loader, seen: loader.check_token(),
    "peek_token": lambda loader, seen: maybe(token_shape, loader.peek_token()),
    "get_token": lambda loader, seen: maybe(token_shape, loader.get_token()),
    "dispose": lambda loader, seen: loader.dispose(),
}


def run(loader_class, make_stream, how, calls=()):
    """What one road gives for one stream: what it handed out, the tree, the error, the road.
    `make_stream()` gives the stream (a file object anew for each run)."""
    tree = {}
    out, error, loader = [], None, None
    try:
        stream = make_stream()
        loader = loader_class(stream, locations=tree, file_name="corpus.yaml") if how != "bare" else loader_class(stream)
        if how == "single":
            out.append(shape(loader.get_single_data(), {}))
        elif how == "compose":
            seen = {}
            while loader.check_node():
                out.append(node_shape(loader.get_node(), seen))
        elif how == "compose_single":
            out.append(node_shape(loader.get_single_node(), {}))
        elif how == "mixed":
            seen = {}
            for name in calls:
                out.append((name, CALLS[name](loader, seen)))
        else:  # "all" and "bare"
            while loader.check_data():
                out.append(shape(loader.get_data(), {}))
    except RecursionError as exc:
        error = ("RecursionError", str(exc))
    except Exception as exc:  # noqa: BLE001 - the error is the outcome compared
        error = failure(exc)
    finally:
        if loader is not None:
            loader.dispose()
    return (out, tree_shape(tree), error), road_of(loader)


def as_factory(stream):
    return stream if callable(stream) else (lambda: stream)


def same_outcome(stream, hows=("all", "single", "compose", "compose_single", "bare"), calls=()):
    """Runs both roads on `stream` (or on what the factory `stream` makes) with every way of loading,
    and yaml.SafeLoader on the data; returns the roads LocSafeLoader took."""
    make_stream = as_factory(stream)
    roads = set()
    for how in hows:
        fast, road = run(LocSafeLoader, make_stream, how, calls)
        pure, pure_road = run(PureRoad, make_stream, how, calls)
        assert pure_road == "pure"
        assert fast == pure, (how, calls, make_stream())
        roads.add(road)
        if how == "bare":
            safe, _ = run(yaml.SafeLoader, make_stream, how)
            assert safe[0] == pure[0] and safe[2] == pure[2], ("SafeLoader", make_stream())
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
    # A byte-order mark at the start; tabs inside comments and quoted scalars.
    "\ufeffa: b\n",
    "\ufeff- x\n- {y: z}\n",
    "a: b # a\tcomment\n#\tanother\n",
    "a: [b, # in\tflow\n  c]\n",
    "a: 'single\tquoted'\nb: \"double\tquoted\"\n",
    "a: \"folded\n\tline\"\n",
    "? 'k\tk'\n: v # comment\t\n",
    "a: '\tx'\nb: 'y\t'\nc: \"\t\"\nd: !!str '\t'\n",
    # An anchored or tagged block mapping that directly holds a block list.
    "defaults: &d\n  tags:\n  - dc1\n  - dc2\nsite: *d\n",
    "k: !!map\n  l:\n  - x\n  m:\n    - y\n",
    "k: &m # the anchor\n\n  l:\n  - x\n",
    "- &m\n  ? a\n  : - x\n",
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
    "{'s': !<tag:yaml.org,2002:str>, b: c}\n",
    "[!<tag:yaml.org,2002:str>]\n",
    "a: !<tag:yaml.org,2%002:str> null\nb: !e%21 x\n",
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
    "%YAML 1.1\n---\na: b\n",
    "%TAG !e! tag:yaml.org,2002:\n---\n- !e!str 1\n- !<tag:yaml.org,2002:int> '2'\n",
    "%YAML 1.1#comment\n---\na\n",
    "%YAML 1.1 # comment\n---\na\n",
    "%RESERVED any thing\n---\na\n",
    "\ufeff%YAML 1.1\n--- a\n",
    "a: b\t# a comment after a tab\n",
    # The first key of an anchored mapping is an alias: where the mapping's keys stand is not known.
    "a: &a x\nk: &m\n  *a : 1\n  l:\n  - y\n",
    "a: |\n  x\t# in a block scalar\n",
    "a:\tb\n",
    "a: [1,\t2]\n",
    "\tx\n",
    "a: |\n\tb\n",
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
        b"a: \xff\n",  # invalid UTF-8
        b"\xed\xa0\x80: x\n",  # an encoded surrogate
        "a: \ud800\n",  # a lone surrogate
        lambda: NamedStringIO("a: [b, c]\n"),  # a subclass of a file class
    ],
    ids=["str-subclass", "bytes-subclass", "invalid-utf8", "encoded-surrogate", "lone-surrogate",
         "file-class-subclass"],
)
def test_other_inputs_take_the_pure_road(stream):
    assert same_outcome(stream, hows=("all", "single", "compose", "bare")) == {"pure"}


class NamedStringIO(io.StringIO):
    name = "named.yaml"


# Texts read from files, and whether they take the libyaml road.
TEXTS_FROM_FILES = [
    ("a: [b, c]\n", True),
    ("a:\n  b: 1\n  c:\n  - x\n  - 'y'\n---\nd: \u00e9\U0001F600\n", True),
    ("", True),
    ("\ufeffa: b\n", True),
    ("k: !unknown x\n", True),  # an error of the constructor: marks without a snippet
    ("a: 1\r\nb: |\r\n  x\r\n", True),
    (("x: " + "y" * 5000 + "\n") * 3, True),  # longer than what the reader reads first
    ("a: [b\n", False),  # an error of libyaml: the pure road raises its own
    # A character the reader refuses, or a tab, after more than the reader reads first.
    ("a: " + "b" * 9000 + "\n---\nc: \u0007\n", False),
    ("a: " + "b" * 9000 + "\nc:\td\n", False),
]


def file_makers(text, tmp_path):
    """Factories of file objects holding `text`, as a caller opens them."""
    path = tmp_path / "doc.yaml"
    path.write_bytes(text.encode("utf-8"))
    utf16 = tmp_path / "doc16.yaml"
    utf16.write_bytes(("\ufeff" + text.lstrip("\ufeff")).encode("utf-16-le"))
    return {
        "StringIO": lambda: io.StringIO(text),
        "BytesIO": lambda: io.BytesIO(text.encode("utf-8")),
        "text-file": lambda: open(path, encoding="utf-8"),
        "binary-file": lambda: open(path, "rb"),
        "utf16-file": lambda: open(utf16, "rb"),
        "raw-file": lambda: open(path, "rb", buffering=0),
        "buffered-bytes": lambda: io.BufferedReader(io.BytesIO(text.encode("utf-8"))),
    }


@pytest.mark.parametrize("text, libyaml", TEXTS_FROM_FILES)
def test_files_load_alike_on_libyaml(text, libyaml, tmp_path):
    opened = []

    def tracked(make):
        def make_and_keep():
            stream = make()
            opened.append(stream)
            return stream
        return make_and_keep

    try:
        for name, make in file_makers(text, tmp_path).items():
            # Asked for a single document, a stream of several raises the pure road's error.
            roads = same_outcome(tracked(make), hows=("all", "compose", "bare"))
            assert roads == ({"libyaml"} if libyaml else {"pure"}), name
            same_outcome(tracked(make), hows=("single", "compose_single"))
    finally:
        for stream in opened:
            stream.close()


@pytest.mark.parametrize("text", ["a: [b, c]\n", "a: [b\n", "a: " + "b" * 9000 + "\nc: \u0007\n", "a:\tb\n" * 2000])
def test_a_file_stays_where_the_pure_road_would_leave_it(text):
    # Read whole for the libyaml road; put back where the reader left it for the pure road.
    for make in (lambda: io.StringIO(text), lambda: io.BytesIO(text.encode())):
        ends = []
        for loader_class in (LocSafeLoader, PureRoad):
            stream = make()
            loader = loader_class(stream, locations={})
            try:
                loader.get_single_data()
            except yaml.YAMLError:
                pass
            ends.append(stream.tell())
        assert ends[0] == ends[1]


@pytest.mark.parametrize("how", ["first document", "a later document fails", "every document"])
def test_where_a_partial_load_leaves_a_file(how):
    # The libyaml road reads a seekable file whole when the first document is asked for: a load
    # that stops early leaves it at its end (README), where the pure road leaves it as far as its
    # reader has read; a load of every document leaves it at its end on both.
    text = "".join(f"---\nk{i}: {'v' * 40}\n" for i in range(200))
    if how == "a later document fails":
        text += "---\nbad: !unknown x\n"
    for make in (lambda: io.StringIO(text), lambda: io.BytesIO(text.encode())):
        ends = {}
        for loader_class in (LocSafeLoader, PureRoad, yaml.SafeLoader):
            stream = make()
            documents = yaml.load_all(stream, Loader=loader_class)
            if how == "first document":
                next(documents)
            else:
                with contextlib.suppress(yaml.constructor.ConstructorError):
                    list(documents)
            ends[loader_class] = stream.tell()
        assert ends[PureRoad] == ends[yaml.SafeLoader]
        if how == "first document":
            assert ends == {LocSafeLoader: len(text), PureRoad: 8192, yaml.SafeLoader: 8192}
        else:
            assert ends[LocSafeLoader] == ends[PureRoad] == len(text)


@pytest.mark.parametrize("text", ["a: b\n", "- x\n- [y, z]\n"])
@pytest.mark.parametrize("encoding", ["utf-16-le", "utf-16-be", "utf-8"])
def test_texts_with_a_byte_order_mark_take_libyaml(text, encoding):
    data = ("\ufeff" + text).encode(encoding)
    assert "libyaml" in same_outcome(data)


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


def test_a_path_resolver_added_in_place_after_a_load_keeps_to_the_pure_road():
    class Paths(LocSafeLoader):
        yaml_path_resolvers = {}

    text = "a: {b: [1, 2]}\n"
    first = Paths(text, locations={})
    assert first.get_single_data() == {"a": {"b": [1, 2]}} and road_of(first) == "libyaml"
    Paths.add_path_resolver("!path", ["a"], dict)  # fills the class's own table in place
    Paths.add_constructor("!path", lambda loader, node: "by path")
    later = Paths(text, locations={})
    assert later.get_single_data() == {"a": "by path"}
    assert later._nodes is None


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
    assert road_of(loader) == "libyaml"
    assert "!word" not in yaml.SafeLoader.yaml_constructors


def test_a_constructor_error_shows_the_snippet_of_the_pure_reader():
    tree = {}
    loader = LocSafeLoader("a: 1\nb: !unknown x\n", locations=tree, file_name="data.yaml")
    with pytest.raises(yaml.constructor.ConstructorError) as info:
        loader.get_single_data()
    assert road_of(loader) == "libyaml"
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


@pytest.mark.parametrize("loader_class", [LocSafeLoader, PureRoad])
@pytest.mark.parametrize("enabled", [True, False])
def test_constructors_see_the_collector_as_the_caller_left_it(loader_class, enabled):
    import gc

    class Seeing(loader_class):
        pass

    seen = []

    def construct(loader, node):
        seen.append(gc.isenabled())
        return loader.construct_scalar(node)

    Seeing.add_constructor("!seen", construct)
    text = "a: [1, !seen x]\n---\nb: !seen y\n"
    (gc.enable if enabled else gc.disable)()
    try:
        assert list(yaml.load_all(text, Loader=functools.partial(Seeing, locations={}))) == [{"a": [1, "x"]}, {"b": "y"}]
        assert seen == [enabled, enabled]
    finally:
        gc.enable()


@pytest.mark.parametrize("loader_class", [LocSafeLoader, PureRoad])
@pytest.mark.parametrize("change", ["disable", "enable"])
def test_a_collector_switched_by_a_constructor_stays_switched(loader_class, change):
    import gc

    class Switching(loader_class):
        pass

    def construct(loader, node):
        getattr(gc, change)()
        return loader.construct_scalar(node)

    Switching.add_constructor("!switch", construct)
    (gc.enable if change == "disable" else gc.disable)()
    try:
        loader = Switching("a: [1, 2]\nb: !switch x\nc: {d: e}\n", locations={})
        assert loader.get_single_data() == {"a": [1, 2], "b": "x", "c": {"d": "e"}}
        assert road_of(loader) == ("libyaml" if loader_class is LocSafeLoader else "pure")
        assert gc.isenabled() is (change == "enable")
    finally:
        gc.enable()


def test_marks_are_tracked_as_python_tracks_them():
    # A mark is an instance of a Python class, which the collector tracks; a graph with a cycle of
    # its own (an alias inside its anchor) is freed by the collector.
    import gc
    import weakref

    text = "a: &x [1, *x]\nb: c\n"
    loader = LocSafeLoader(text)
    node = loader.get_single_node()
    assert road_of(loader) == "libyaml"
    pure = yaml.SafeLoader(text).get_single_node()
    for ours, theirs in ((node.start_mark, pure.start_mark), (node.value[0][1].end_mark, pure.value[0][1].end_mark)):
        assert gc.is_tracked(ours) is gc.is_tracked(theirs) is True
    ref = weakref.ref(node.value[0][1])
    del node, loader
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("loader_class", [LocSafeLoader, yaml.SafeLoader])
@pytest.mark.parametrize("tree", [True, False])
def test_a_cycle_that_a_constructor_closes_through_a_mark_is_freed(loader_class, tree):
    import gc
    import weakref

    class Hanging(loader_class):
        pass

    marks = []

    def construct(loader, node):
        mark = node.start_mark
        mark.me, mark.payload = mark, bytearray(10_000)
        marks.append(weakref.ref(mark))
        return loader.construct_scalar(node)

    Hanging.add_constructor("!hang", construct)
    gc.collect()
    for _ in range(20):
        loader = Hanging("a: !hang x\nb: [!hang y]\n", **({"locations": {}} if tree and loader_class is LocSafeLoader else {}))
        assert loader.get_single_data() == {"a": "x", "b": ["y"]}
        assert road_of(loader) == ("libyaml" if loader_class is LocSafeLoader else "pure")
        loader.dispose()
    del loader
    gc.collect()
    assert len(marks) == 40 and [ref() for ref in marks] == [None] * 40


def test_libyaml_marks_do_not_outlive_their_nodes_composition():
    # libyaml makes two marks for every node; each is dropped as soon as the next sibling of its
    # node (or its parent's) is composed, so the collections made while a long stream is composed
    # find a handful of them, not two for every node composed so far.
    import gc

    from yaml._yaml import Mark

    text = "".join(f"k{i}: [{i}, {{a: [x, y]}}, &n{i} z]\nr{i}: *n{i}\n" for i in range(600))
    counts = []

    def count(phase, info):
        if phase == "start":
            counts.append(sum(type(o) is Mark for o in gc.get_objects()))

    threshold = gc.get_threshold()
    gc.set_threshold(500)
    gc.callbacks.append(count)
    try:
        loader = LocSafeLoader(text, locations={})
        node = loader.get_single_node()
    finally:
        gc.callbacks.remove(count)
        gc.set_threshold(*threshold)
    assert road_of(loader) == "libyaml"
    assert len(counts) > 5 and max(counts) < 20, counts
    assert type(node.value[-1][1].end_mark) is yaml.Mark


@pytest.mark.parametrize(
    "text",
    [
        "&a [[1, [2, *a]]]\n",  # the last items down from an alias of a list inside itself
        "&a [1, [2, [3, *a]], 4]\n",
        "a: &m {b: [1, {c: *m}]}\nd: *m\n",
        "{&k [x]: *k, y: [z]}\n",  # an alias as a flow mapping's value, of its own key
        "? &a {b: *a}\n: c\n",  # a mapping as a key, holding an alias of itself
        "- &l\n  - &s x\n  - *l\n  - [*s]\n- *s\n",
        "a:\n- b:\n  - c\n  - [d, {e: f}]\ng: {h: [i]}\n",  # the last child of the last child, down four levels
        "[[[[]]]]\n",
        "{a: {b: {c: {}}}}\n",
        "---\n[1, [2]]\n---\n{a: [b]}\n...\n",
    ],
)
def test_nodes_composed_inside_and_around_their_own_aliases_keep_their_marks(text):
    assert "libyaml" in same_outcome(text, hows=("all", "compose"))


def scalars(node, found):
    if isinstance(node, yaml.ScalarNode):
        found.append((node.value, node.start_mark.index, node.start_mark is node.end_mark))
    elif isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            scalars(key, found)
            scalars(value, found)
    else:
        for item in node.value:
            scalars(item, found)
    return found


@pytest.mark.parametrize(
    "text",
    ["a:\nb: c\n", "- \n- x\n", "{a, b: }\n", "[a: , b]\n", "? a\n", "--- \n", "a: &x\nb: *x\n", "a: !!str\n",
     "a: ''\nb: |\n\nc: \n"],
)
def test_an_empty_scalar_has_one_mark_for_both_ends(text):
    # As the pure parser gives it; an empty scalar written with properties or quotes has two.
    loader = LocSafeLoader(text)
    node = loader.get_single_node()
    assert road_of(loader) == "libyaml"
    assert scalars(node, []) == scalars(yaml.SafeLoader(text).get_single_node(), [])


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


@pytest.mark.parametrize("how", ["single", "all", "compose", "disposed, then asked again"])
def test_a_loader_on_libyaml_is_freed_without_the_collector(how):
    # A loader kept alive by a cycle of its own would keep its text and its tree until the
    # collector runs.
    import gc
    import weakref

    loader = LocSafeLoader("a: [1, 2]\n---\nb: c\n", locations={})
    try:
        gc.disable()
        if how == "single":
            loader.get_data()
        elif how == "all":
            while loader.check_data():
                loader.get_data()
        elif how == "compose":
            while loader.check_node():
                loader.get_node()
        else:  # the pure road comes along from the parser's first state, as SafeLoader would answer
            safe = yaml.SafeLoader("a: [1, 2]\n---\nb: c\n")
            for each in (loader, safe):
                each.get_data()
                each.dispose()
            assert loader.check_data() == safe.check_data()
        loader.dispose()
        assert road_of(loader) == "libyaml"
        ref = weakref.ref(loader)
        del loader
        assert ref() is None
    finally:
        gc.enable()


# ---- Shaped documents -----------------------------------------------------------------------------
#
# Written piece by piece: directives, document markers, comments in every place (inside flow
# collections too), explicit keys, aliases as keys and values (also aliases of a collection inside
# itself), anchors and tags (local, verbatim, with a handle, non-specific) on values that may be
# empty, flow collections holding anchored scalars with "?" that are aliased later, block lists
# at their mapping's indentation or deeper, under properties on their own line, block scalars
# with indicators, quoted scalars with tabs and breaks, byte-order marks, CR and CRLF breaks,
# and one-character changes.

PLAIN = ["a", "key", "x y", "1", "-2.5", "true", "~", "null", "a?b", "p?", "x:y", "a#b", "12:30", "é", "中文", "-x",
         "?x", "0x1f", "2001-12-14", "http://h/p?q=1#f", "a-b", ".inf", "<<"]
DOUBLE = ['"d"', '"esc \\t \\" \\x41 \\u00e9"', '"tab\there"', '"two\n  lines"', '"folded\n\n  more"', '""']
SINGLE = ["'s'", "'it''s'", "'tab\there'", "'two\n  lines'", "''"]
TAGS = ["!!str", "!!int", "!!null", "!!bool", "!!float", "!local", "!<tag:yaml.org,2002:str>", "!e!str", "!",
        "!!binary", "!!seq", "!!map", "!!set", "!!timestamp", "!<tag:yaml.org,2002:%73tr>", "!e%21"]
DIRECTIVES = ["%YAML 1.1", "%YAML 1.1 # c", "%YAML 1.1#c", "%TAG !e! tag:yaml.org,2002:", "%TAG ! !local-",
              "%RESERVED x y", "%YAML 1.2", "%YAML 1.1\n%YAML 1.1"]
COMMENTS = ["# c", "#c", "# c\ttab", "#", "# é"]
MUTATIONS = list(":-[]{},#&*!|>'\"?%@ \n") + ["\r\n", "\r", "\t", "  ", "---", "...", "\ufeff", "\x85"]


class Shapes:
    """One random document stream; `text()` writes it."""

    def __init__(self, rng):
        self.rng = rng
        self.anchors = []

    def chance(self, p):
        return self.rng.random() < p

    def comment(self):
        return " " + self.rng.choice(COMMENTS) if self.chance(0.15) else ""

    def properties(self, allow_tag=True):
        parts = []
        if self.chance(0.2):
            name = f"a{len(self.anchors)}"
            self.anchors.append(name)
            parts.append("&" + name)
        if allow_tag and self.chance(0.15):
            parts.append(self.rng.choice(TAGS))
        return " ".join(parts)

    def bare_tag(self):
        """The non-specific tag alone, perhaps on a value, a comment or a tab after it."""
        return "!" + self.rng.choice(["", "", " x", " 1", " ''", "\t", " # c"])

    def alias(self):
        if self.anchors and self.chance(0.9):
            return "*" + self.rng.choice(self.anchors)
        return "*undefined"

    def scalar(self, flow):
        kind = self.rng.random()
        if kind < 0.55:
            word = self.rng.choice(PLAIN)
            return word if not flow else word.replace(" ", "")
        if kind < 0.75:
            return self.rng.choice(DOUBLE)
        if kind < 0.9:
            return self.rng.choice(SINGLE)
        return ""  # empty

    def flow(self, depth):
        """A flow collection, on one line or several, with comments inside."""
        sep = self.rng.choice([", ", ",", " , ", ",\n  ", ", # c\n  "])
        if self.chance(0.5):
            items = [self.flow_node(depth + 1, in_map=False) for _ in range(self.rng.randint(0, 4))]
            return "[" + sep.join(items) + ("," if self.chance(0.1) else "") + "]"
        entries = []
        for _ in range(self.rng.randint(0, 4)):
            key = self.flow_node(depth + 1, in_map=True)
            if self.chance(0.15):
                key = "? " + key
            value = self.flow_node(depth + 1, in_map=True) if self.chance(0.8) else ""
            colon = self.rng.choice([": ", ":  ", " : ", ":"]) if value or self.chance(0.7) else ""
            if self.chance(0.08):  # right after the ":" of a quoted key or a flow collection
                key = self.rng.choice(['"k"', "'k'", "[k]", "{k: v}", '"k" '])
                colon, value = self.rng.choice([":", " :", ": "]), self.bare_tag().replace(" # c", "")
            entries.append(key + (colon + value if colon else ""))
        return "{" + sep.join(entries) + ("," if self.chance(0.1) else "") + "}"

    def flow_node(self, depth, in_map):
        if self.chance(0.04):
            return self.rng.choice(["", "? ", "&b "]) + "!"
        props = self.properties()
        kind = self.rng.random()
        if kind < 0.1:
            return self.alias() + (" " if in_map else "")
        if kind < 0.25 and depth < 4:
            body = self.flow(depth)
        elif kind < 0.3:
            body = ""  # an empty node, perhaps with properties
        else:
            body = self.scalar(flow=True)
        if kind < 0.4 and not in_map and self.chance(0.3):
            body = body + ": " + self.scalar(flow=True)  # a single pair in a flow list
        return (props + " " + body).strip() if props else body

    def block_scalar(self, indent):
        header = self.rng.choice(["|", ">", "|-", ">+", "|2", ">1-", "|+", "| # c", ">-\t# c"])
        lines = self.rng.choice([["x"], ["x", "y"], ["x", "", "  y"], ["", "x"], ["x\t", "y # not a comment"]])
        pad = " " * (indent + self.rng.choice([1, 2]))
        return header + "\n" + "".join(pad + line + "\n" if line else "\n" for line in lines)

    def block_node(self, indent, depth, after):
        """A node written after `after` (a key's ":", a dash, or a document start) at `indent`;
        returns text that ends with a line break."""
        if self.chance(0.04):
            return " " + self.rng.choice(["", "&b "]) + self.bare_tag() + "\n"
        props = self.properties()
        kind = self.rng.random()
        if depth > 4 or kind < 0.35:
            if self.chance(0.1):
                return " " + self.alias() + self.comment() + "\n"
            if self.chance(0.1):
                return " " + self.block_scalar(indent) if not props else " " + props + " " + self.block_scalar(indent)
            body = self.scalar(flow=False)
            if props:
                body = props + (" " + body if body else "")
            return (" " + body if body else "") + self.comment() + "\n"
        if kind < 0.5:
            return " " + (props + " " if props else "") + self.flow(depth) + self.comment() + "\n"
        own_line = "\n" + (" " * indent + "# between\n" if self.chance(0.1) else "")
        head = (" " + props if props else "") + self.comment() + own_line
        if kind < 0.75:
            step = self.rng.choice([1, 2, 2, 4])
            return head + self.block_mapping(indent + step, depth + 1)
        step = 0 if after == ":" and self.chance(0.5) else self.rng.choice([1, 2, 4])
        return head + self.block_list(indent + step, depth + 1)

    def block_mapping(self, indent, depth):
        lines = []
        for _ in range(self.rng.randint(1, 4)):
            pad = " " * indent
            if self.chance(0.12):
                key = "?" + self.block_node(indent + 2, depth + 1, "?")
                lines.append(pad + key + pad + ":" + self.block_node(indent + 2, depth + 1, ":"))
                continue
            if self.chance(0.08):
                key = self.alias() + " "
            else:
                props = self.properties()
                body = self.rng.choice(PLAIN + ["'q k'", '"d k"']).replace("<<", "k")
                key = (props + " " if props else "") + body
            lines.append(pad + key + ":" + self.block_node(indent, depth + 1, ":"))
            if self.chance(0.1):
                lines.append(pad + self.rng.choice(COMMENTS) + "\n")
        return "".join(lines)

    def block_list(self, indent, depth):
        lines = []
        for _ in range(self.rng.randint(1, 4)):
            pad = " " * indent
            if self.chance(0.15) and depth < 5:
                lines.append(pad + "- - " + self.scalar(flow=False) + "\n")
            else:
                lines.append(pad + "-" + self.block_node(indent + 2, depth + 1, "-"))
        return "".join(lines)

    def document(self):
        self.anchors = [] if self.chance(0.9) else self.anchors
        kind = self.rng.random()
        if kind < 0.45:
            body = self.block_mapping(0, 0)
        elif kind < 0.7:
            body = self.block_list(0, 0)
        elif kind < 0.85:
            props = self.properties()
            body = (props + "\n" if props else "") + self.block_mapping(0, 0)  # properties on their own line
        else:
            body = self.block_node(0, 0, "---").lstrip(" ")
        return body

    def text(self):
        docs = []
        for i in range(self.rng.choice([1, 1, 1, 2, 3])):
            head = ""
            if self.chance(0.1):
                head = "\n".join(self.rng.sample(DIRECTIVES, self.rng.randint(1, 2))) + "\n"
            explicit = i > 0 or head or self.chance(0.2)
            body = self.document()
            if explicit:
                start = "---" + self.comment()
                body = start + ("\n" + body if not body.startswith(" ") else body)
            end = ("..." + self.comment() + "\n") if self.chance(0.15) else ""
            docs.append(head + body + end)
        text = ("# leading comment\n" if self.chance(0.1) else "") + "".join(docs)
        if self.chance(0.05):
            text = "\ufeff" + text
        if self.chance(0.15):
            text = text.replace("\n", self.rng.choice(["\r\n", "\r"]))
        for _ in range(self.rng.choice([0, 0, 0, 1, 2])):
            at = self.rng.randrange(len(text) + 1)
            if self.chance(0.4) and text:
                text = text[:at] + text[at + 1:]
            else:
                text = text[:at] + self.rng.choice(MUTATIONS) + text[at:]
        return text


def shaped_text(rng):
    return Shapes(rng).text()


def stream_forms(rng, text):
    """The text as one of the forms a caller hands the loader."""
    form = rng.random()
    if form < 0.45:
        return text
    if form < 0.65:
        return text.encode("utf-8")
    if form < 0.75:
        return ("\ufeff" + text.lstrip("\ufeff")).encode(rng.choice(["utf-16-le", "utf-16-be"]))
    if form < 0.9:
        return lambda: io.StringIO(text)
    return lambda: io.BytesIO(text.encode("utf-8"))


@pytest.mark.parametrize("chunk", range(4))
def test_shaped_documents_load_alike(chunk):
    rng = random.Random(2000 + chunk)
    roads = set()
    for _ in range(math.ceil(generated_count() / 4)):
        text = shaped_text(rng)
        hows = ("bare", rng.choice(["all", "single", "compose", "compose_single"]))
        roads |= same_outcome(stream_forms(rng, text), hows=hows)
    assert "libyaml" in roads


def mixed_calls(rng):
    names = list(CALLS)
    weights = [6, 4, 1, 3, 3, 2, 1, 2, 3, 1, 2, 2, 1]
    return rng.choices(names, weights, k=rng.randint(1, 8))


@pytest.mark.parametrize("chunk", range(2))
def test_event_token_and_node_calls_mixed_alike(chunk):
    rng = random.Random(3000 + chunk)
    roads = set()
    for _ in range(math.ceil(generated_count() / 2)):
        text = shaped_text(rng) if rng.random() < 0.7 else random_text(rng)
        roads |= same_outcome(stream_forms(rng, text), hows=("mixed",), calls=mixed_calls(rng))
    assert "libyaml" in roads


# ---- Cases the libyaml road once got wrong ------------------------------------------------------


@pytest.mark.parametrize(
    "text",
    [
        # A plain scalar with "?" in a flow collection, met again through an alias outside it.
        "- [&k a?b]\n- *k\n",
        "a: {&k b?c: 1}\nd: *k\n",
        "a: {&a p?}\n*a:",
        # A directive followed by a comment without a blank.
        "%YAML 1.1#...\n---\na\n",
    ],
)
def test_failures_are_not_reported_as_success(text):
    with pytest.raises(yaml.YAMLError):
        yaml.load(text, Loader=yaml.SafeLoader)
    for tree in (None, {}):
        with pytest.raises(yaml.YAMLError):
            yaml.load(text, Loader=functools.partial(LocSafeLoader, locations=tree))
    same_outcome(text)


@pytest.mark.parametrize(
    "text, column",
    [("{a: &x}", 4), ("{a: !!str , b}", 4), ("[a:  !!null ]", 5), ("k: {a: !!str\n  }", 7), ("{a: &x !!str }", 4),
     ("{a: , b}", 3), ("[a:   ]", 3)],
)
def test_empty_flow_values_are_marked_where_the_pure_parser_marks_them(text, column):
    tree = {}
    yaml.load(text, Loader=functools.partial(LocSafeLoader, locations=tree))
    node = yaml.compose(text, Loader=LocSafeLoader)
    value = node.value[0][1] if isinstance(node, yaml.MappingNode) else node.value[0].value[0][1]
    if text.startswith("k:"):
        value = node.value[0][1].value[0][1]
    assert value.start_mark.column == column
    assert "libyaml" in same_outcome(text)


def test_a_block_list_after_a_recursive_alias_keeps_the_pure_style():
    text = "&a\nk: *a\nl:\n- x\n"
    node = yaml.compose(text, Loader=LocSafeLoader)
    assert node.value[1][1].flow_style is None
    assert node.value[1][1].flow_style == yaml.compose(text, Loader=yaml.SafeLoader).value[1][1].flow_style
    assert "libyaml" in same_outcome(text)


def test_events_and_tokens_after_nodes_come_from_where_the_nodes_left_the_stream():
    text = "a: 1\n---\nb: [2, 3]\n"
    seen = []
    for loader_class in (LocSafeLoader, yaml.SafeLoader):
        loader = loader_class(text)
        assert loader.check_node()
        loader.get_node()
        event = loader.get_event()
        assert isinstance(event, yaml.DocumentStartEvent) and event.start_mark.line == 1
        seen.append((loader.get_data(), loader.check_data()))
    assert seen[0] == seen[1]
    assert "libyaml" in same_outcome(text, hows=("mixed",), calls=["check_node", "get_node", "get_event", "get_data"])


@pytest.mark.parametrize(
    "calls",
    [
        ["check_node", "get_node", "get_event", "get_data"],
        ["check_node", "get_token", "get_token", "get_node", "check_node"],
        ["get_node"],  # without check_node first: the pure composer fails on the stream's start
        ["get_single_node", "check_node", "get_node"],
        ["check_node", "get_single_node"],
        ["check_data", "get_data", "dispose", "get_event", "check_node"],
        ["check_node", "get_node", "check_node", "peek_token", "get_node", "get_event", "get_event"],
        ["get_single_node", "get_event", "get_token"],
        ["peek_event", "get_node"],
    ],
)
@pytest.mark.parametrize("text", ["a: 1\n---\nb: [2, 3]\n", "a: 1\n", "", "- x\n...\n--- y\n"])
def test_node_event_and_token_calls_mix_as_on_the_pure_road(calls, text):
    same_outcome(text, hows=("mixed",), calls=calls)


# A bare "!" (the non-specific tag) opening a node wherever a token may start: after a blank, a
# break or a tab, after every indicator (also the ":" right after a quoted key or a flow collection
# in a flow collection), after a document start, an anchor, at the start of the text and after its
# byte-order mark.  libyaml resolves what it tags otherwise than the pure parser, so all of them
# keep to the pure road.
BARE_TAG_PLACES = [
    '{{"a"{b}!{e}}}', '{{"a" {b}!{e}}}', '["a"{b}!{e}]', 'k: {{"a"{b}!{e}}}\n', "{{'a'{b}!{e}}}", "{{[a]{b}!{e}}}",
    "{{{{a: b}}{b}!{e}}}", "[{b}!{e}]", "{{{b}!{e}: x}}", "- {b}!{e}\n", "{b}!{e}", "? {b}!{e}\n: x\n", "a: {b}!{e}\n",
    "--- {b}!{e}\n", "&x {b}!{e}\n", "[*a{b}!{e}]", "{{? {b}!{e}}}", "[a, {b}!{e}]", "a:\n- x\n-{b}!{e}\n",
    "\ufeff{b}!{e}\n", "a: &x{b}!{e}\n", "[a{b}!{e}]",
]
BEFORE_A_BARE_TAG = list(":?-,[]{}#&*!|>'\"%@`<=~$^() \t\n\r") + ["", "\ufeff", "\u00e9", "a", "1", ":\t", ": "]
AFTER_A_BARE_TAG = ["", " ", "\n", " # c\n", ",", "]", "}", "\t", " 1", " ''", " x"]


def loaded(loader_class, text):
    tree = {}
    try:
        kwargs = {"locations": tree} if loader_class is not yaml.SafeLoader else {}
        loader = loader_class(text, **kwargs)
        try:
            data = []
            while loader.check_data():
                data.append(shape(loader.get_data(), {}))
        finally:
            loader.dispose()
        return data, tree_shape(tree) if loader_class is not yaml.SafeLoader else None
    except yaml.YAMLError as exc:
        return failure(exc), None


@pytest.mark.parametrize("place", BARE_TAG_PLACES)
def test_a_bare_tag_loads_as_with_the_safe_loader_wherever_it_stands(place):
    for before in BEFORE_A_BARE_TAG:
        for after in AFTER_A_BARE_TAG:
            text = place.format(b=before, e=after)
            ours = loaded(LocSafeLoader, text)
            assert ours == loaded(PureRoad, text), text
            assert ours[0] == loaded(yaml.SafeLoader, text)[0], text


@pytest.mark.parametrize(
    "text, data",
    [('{"a":! }', {"a": None}), ('{"a" :! }', {"a": None}), ('["a":! ]', [{"a": None}]), ('{"a":!\n}', {"a": None}),
     ('{"a":! # c\n}', {"a": None}), ('k: {"a":! }\n', {"k": {"a": None}}), ("{'a':! 1}", {"a": 1}),
     ('{[a]:! }', None), ('{? ! }', {None: None})],
)
def test_a_bare_tag_after_the_colon_of_a_quoted_key_tags_a_plain_scalar(text, data):
    expected = loaded(yaml.SafeLoader, text)[0]
    if data is not None:
        assert expected == [shape(data, {})]
    tree = {}
    loader = LocSafeLoader(text, locations=tree)
    if data is not None:
        assert loader.get_single_data() == data
    assert loaded(LocSafeLoader, text)[0] == expected
    assert road_of(loader) == "pure" or data is None


# ---- A parsing class changed before the module is imported ----------------------------------------

CHANGES_BEFORE_IMPORT = {
    "compose_node on SafeLoader": """
        original = yaml.SafeLoader.compose_node
        def compose_node(self, parent, index):
            node = original(self, parent, index)
            node.__line__ = node.start_mark.line + 1
            return node
        yaml.SafeLoader.compose_node = compose_node
    """,
    "scanner method": """
        import yaml.scanner
        original = yaml.scanner.Scanner.scan_plain
        def scan_plain(self):
            token = original(self)
            token.value = token.value.upper()
            return token
        yaml.scanner.Scanner.scan_plain = scan_plain
    """,
    "another of PyYAML's functions in a method's place": """
        import yaml.scanner
        yaml.SafeLoader.fetch_single = yaml.scanner.Scanner.fetch_double
    """,
    "a wrapper keeping the name": """
        import functools, yaml.parser
        original = yaml.parser.Parser.parse_node
        @functools.wraps(original)
        def parse_node(self, *args, **kwargs):
            event = original(self, *args, **kwargs)
            if isinstance(event, yaml.ScalarEvent) and event.value == "b":
                event.value = "wrapped"
            return event
        yaml.parser.Parser.parse_node = parse_node
    """,
    "a resolver method": """
        import yaml.resolver
        original = yaml.resolver.BaseResolver.resolve
        def resolve(self, kind, value, implicit):
            return "tag:yaml.org,2002:str" if value == "1" else original(self, kind, value, implicit)
        yaml.resolver.BaseResolver.resolve = resolve
    """,
}


@pytest.mark.parametrize("change", CHANGES_BEFORE_IMPORT)
def test_a_parsing_class_changed_before_the_import_sends_loads_to_the_pure_road(change):
    proc = run_python(
        "import textwrap, yaml\n"
        + "exec(textwrap.dedent(" + repr(CHANGES_BEFORE_IMPORT[change]) + "))\n"
        + """
import functools
from zelvo.utils.locations import LocSafeLoader

class PureRoad(LocSafeLoader):
    def parse_node(self, block=False, indentless_sequence=False):
        return super().parse_node(block=block, indentless_sequence=indentless_sequence)

text = "a: b\\nc: [1, {d: e}]\\n"
def outcome(loader_class, **kwargs):
    loader = loader_class(text, **kwargs)
    node = loader.get_single_node()
    lines = [getattr(n, "__line__", None) for n in (node, node.value[1][1])]
    return yaml.load(text, Loader=functools.partial(loader_class, **kwargs)), lines, type(getattr(loader, "_nodes", None)).__name__
ours, pure, safe = outcome(LocSafeLoader, locations={}), outcome(PureRoad, locations={}), outcome(yaml.SafeLoader)
assert ours[:2] == pure[:2] == safe[:2], (ours, pure, safe)
assert ours[2] == "NoneType", ours
print("same")
"""
    )
    assert proc.stdout.strip().splitlines()[-1] == "same", proc.stderr


def test_pyyaml_untouched_before_the_import_keeps_the_libyaml_road():
    proc = run_python(
        """
        import yaml
        import yaml.scanner
        yaml.SafeLoader.extra = 1  # a name that decides nothing about parsing
        from zelvo.utils.locations import LocSafeLoader
        loader = LocSafeLoader("a: [b]\\n", locations={})
        assert loader.get_single_data() == {"a": ["b"]}
        print(type(loader._nodes).__name__ == "LibyamlRoad")
        """
    )
    assert proc.stdout.strip() == "True", proc.stderr


def test_the_code_of_a_parsing_function_replaced_after_a_load_takes_the_pure_road():
    # No class changes: the function object stays, its code is another's.
    proc = run_python(
        """
        import types, yaml, yaml.scanner
        from zelvo.utils.locations import LocSafeLoader

        def road(text):
            loader = LocSafeLoader(text, locations={})
            return loader.get_single_data(), type(loader._nodes).__name__ == "LibyamlRoad"

        assert road("a: b\\n") == ({"a": "b"}, True)
        function = yaml.scanner.Scanner.scan_plain
        yaml.scanner._original_scan_plain = types.FunctionType(function.__code__, function.__globals__, "scan_plain")
        source = "def scan_plain(self):\\n    token = _original_scan_plain(self)\\n    token.value = token.value.upper()\\n    return token\\n"
        namespace = {}
        exec(compile(source, "elsewhere.py", "exec"), namespace)
        function.__code__ = namespace["scan_plain"].__code__
        assert yaml.safe_load("a: b\\n") == {"A": "B"}
        print(road("a: b\\n"))
        """
    )
    assert proc.stdout.strip() == "({'A': 'B'}, False)", proc.stderr


# ---- The tree of the recording rules, written out in Python ---------------------------------------


class RulesLoader(yaml.SafeLoader):
    """The position-recording loader written out rule by rule in Python, without what the module adds
    for merge keys, ordered maps and pairs (documents that hold them are left out).  A scalar whose tag makes a
    container gives an unhashable value, entered nowhere (the constructor refuses it then)."""

    def __init__(self, stream, *, locations=None, file_name=None):
        self._file = file_name if file_name else getattr(stream, "name", "")
        self._locations = locations
        super().__init__(stream)

    def construct_document(self, node):
        if self._locations is not None:
            node._parent = self._locations
        return super().construct_document(node)

    def construct_object(self, node, deep=False):
        if self._locations is not None:
            if not hasattr(node, "_location"):
                node._location = Location()
            node._location.file = self._file
            node._location.line = node.start_mark.line
            node._location.column = node.start_mark.column
            if isinstance(node, yaml.MappingNode):
                for key_node, value_node in node.value:
                    if not hasattr(key_node, "_location"):
                        key_node._location = Location()
                    key_node._parent = node._parent
                    value_node._parent = key_node._location
            elif isinstance(node, yaml.SequenceNode):
                for i, item_node in enumerate(node.value):
                    location = Location()
                    location.file = self._file
                    location.line = item_node.start_mark.line
                    location.column = item_node.start_mark.column
                    node._parent[i] = location
                    item_node._parent = location
        data = super().construct_object(node, deep=deep)
        if self._locations is not None and isinstance(node, yaml.ScalarNode) and isinstance(data, Hashable):
            node._parent[data] = node._location
        return data


def tree_by_rules(text):
    tree = {}
    try:
        data = list(yaml.load_all(text, Loader=functools.partial(RulesLoader, locations=tree, file_name="corpus.yaml")))
        outcome = ("ok", shape(data, {}))
    except Exception as exc:  # noqa: BLE001 - the error is the outcome compared
        outcome = failure(exc)
    return outcome, tree_shape(tree)


def tree_of_ours(text, loader_class=LocSafeLoader):
    tree = {}
    try:
        data = list(yaml.load_all(text, Loader=functools.partial(loader_class, locations=tree, file_name="corpus.yaml")))
        outcome = ("ok", shape(data, {}))
    except Exception as exc:  # noqa: BLE001 - the error is the outcome compared
        outcome = failure(exc)
    return outcome, tree_shape(tree)


def follows_the_rules(text):
    return not any(mark in text for mark in ("<<", "omap", "pairs"))


@pytest.mark.parametrize(
    "text",
    ["&a [*a, p]\n", "&a [p, *a, q]\n", "a: &x [1, *x, 2]\n", "&m {a: *m, b: 1}\n", "&m {a: [*m, x], b: *m}\n",
     "&a\nk: *a\nl:\n- x\n", "- &l [*l, *l]\n- *l\n", "a: &s x\nb: [*s, *s]\nc: *s\n",
     "&m {a: {x: *m}, b: *m, c: 2}\n", "&m {a: 1, b: *m, c: [2, *m]}\n"],
)
def test_self_containing_collections_record_as_the_rules_say(text):
    assert tree_of_ours(text) == tree_by_rules(text)
    assert tree_of_ours(text, PureRoad) == tree_by_rules(text)


@pytest.mark.parametrize("chunk", range(2))
def test_generated_trees_are_those_of_the_rules(chunk):
    rng = random.Random(4000 + chunk)
    compared = 0
    for _ in range(math.ceil(generated_count() / 2)):
        text = shaped_text(rng) if rng.random() < 0.7 else random_text(rng)
        if follows_the_rules(text):
            assert tree_of_ours(text) == tree_by_rules(text), text
            compared += 1
    assert compared


# ---- Nesting near the recursion limit ---------------------------------------------------------------

NESTINGS = {
    "flow-list": lambda n: "[" * n + "a" + "]" * n,
    "flow-map": lambda n: "{a: " * n + "b" + "}" * n,
    "block-list": lambda n: "".join(" " * i + "-" + ("\n" if i < n - 1 else " x\n") for i in range(n)),
    "block-map": lambda n: "".join(" " * i + "k:" + ("\n" if i < n - 1 else " v\n") for i in range(n)),
    "indentless": lambda n: "k:\n" + "".join("  " * (i - 1) + "- k:\n" for i in range(1, n)) + "  " * (n - 1) + "- x\n",
    "pure-road": lambda n: "%YAML 1.1\n---\n" + "{a: " * n + "b" + "}" * n,  # a directive keeps to it
}


def nesting_outcome(loader_class, text):
    loader = None
    try:
        loader = loader_class(text)
        loader.get_single_data()
        return "ok", road_of(loader)
    except RecursionError as exc:
        return "RecursionError: " + str(exc), road_of(loader)


def deepest_loaded(loader_class, kind):
    """The deepest nesting of `kind` that `loader_class` loads from here."""
    low, high = 1, 1000
    while low < high:
        middle = (low + high + 1) // 2
        if nesting_outcome(loader_class, NESTINGS[kind](middle))[0] == "ok":
            low = middle
        else:
            high = middle - 1
    return low


@pytest.mark.parametrize("kind", NESTINGS)
def test_nesting_near_the_recursion_limit_ends_as_with_the_safe_loader(kind):
    limit = sys.getrecursionlimit()
    try:
        for new_limit in (300, 700):
            sys.setrecursionlimit(new_limit)
            deepest = deepest_loaded(yaml.SafeLoader, kind)
            roads = set()
            for n in [*range(deepest - 40, deepest - 20, 4), *range(deepest - 20, deepest + 4)]:
                text = NESTINGS[kind](n)
                expected, _ = nesting_outcome(yaml.SafeLoader, text)
                outcome, road = nesting_outcome(LocSafeLoader, text)
                assert outcome == expected, (new_limit, n)
                roads.add(road)
            assert roads == ({"pure"} if kind == "pure-road" else {"pure", "libyaml"})
    finally:
        sys.setrecursionlimit(limit)


def test_nesting_libyaml_composes_but_the_pure_road_cannot_raises():
    text = "[" * 700 + "a" + "]" * 700
    with pytest.raises(RecursionError):
        yaml.load(text, Loader=yaml.SafeLoader)
    with pytest.raises(RecursionError):
        yaml.load(text, Loader=LocSafeLoader)


def test_nesting_from_a_script_top_level_loads_as_with_the_safe_loader():
    proc = run_python(
        """
        import yaml
        from zelvo.utils.locations import LocSafeLoader

        for n in range(480, 500):
            for text in ("#\\t\\n" + "{a: " * n + "b" + "}" * n, "[" * n + "a" + "]" * n):
                outcomes = []
                for loader in (yaml.SafeLoader, LocSafeLoader):
                    try:
                        yaml.load(text, Loader=loader)
                        outcomes.append("ok")
                    except RecursionError as exc:
                        outcomes.append(str(exc))
                assert outcomes[0] == outcomes[1], (n, outcomes)
        print("same")
        """
    )
    assert proc.stdout.strip() == "same"


# ---- A stream of documents, composed one at a time -----------------------------------------------


def flow_documents(count, mappings=100):
    one = "[" + ", ".join(f"{{k{i}: v{i}, n: {i}}}" for i in range(mappings)) + "]\n"
    return "".join("--- " + one for _ in range(count))


def test_a_long_stream_takes_the_memory_of_one_document_at_a_time():
    import tracemalloc

    def peak(text):
        loader = LocSafeLoader(text, locations={})
        tracemalloc.start()
        try:
            while loader.check_data():
                loader.get_data()
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
            assert road_of(loader) == "libyaml"
            loader.dispose()

    one, many = peak(flow_documents(1)), peak(flow_documents(100))
    assert many < 4 * one, (one, many)  # composed all at once, the hundred documents took 100 times as much


def test_documents_handed_out_are_kept_by_nobody_else():
    import gc
    import weakref

    gc.disable()
    try:
        handed_out = []
        loader = LocSafeLoader(flow_documents(6, 3))
        while loader.check_node():
            node = loader.get_node()
            handed_out.append(weakref.ref(node))
            del node
            assert [ref() for ref in handed_out[:-1]] == [None] * (len(handed_out) - 1)
        assert road_of(loader) == "libyaml" and len(handed_out) == 6
    finally:
        gc.enable()


# A stream whose later document fails (an error of its own, or something the two parsers read
# differently) after the libyaml road has handed out the earlier ones.
LATER_FAILURES = [
    "--- a\n--- [b\n",
    "--- a\n--- *x\n",
    "--- a\n--- b\n--- c: d: e\n",
    "--- 1\n--- {a: 1}\n---\n\tx: 2\n",
    "--- 1\n--- {a: 1}\n--- x\t# tab\n",
    "a: 1\n---\nb: [2, 3]\n---\n[3\n",
    "--- a\n--- [b, c?d]\n--- e\n",
    "--- a\n--- !a!b!c x\n",
    "--- a\n--- b\n... x\n",
    "- a\n--- b\n\t\n",
]


@pytest.mark.parametrize("text", LATER_FAILURES)
@pytest.mark.parametrize("form", ["str", "bytes", "StringIO", "BytesIO"])
def test_a_later_document_fails_after_earlier_ones_as_on_the_pure_road(text, form):
    make = {"str": lambda: text, "bytes": lambda: text.encode("utf-8"), "StringIO": lambda: io.StringIO(text),
            "BytesIO": lambda: io.BytesIO(text.encode("utf-8"))}[form]
    assert "libyaml" in same_outcome(make, hows=("all", "compose", "bare"))
    for calls in (["check_node", "get_node"] * 4, ["check_node", "check_node", "get_node", "get_node", "get_node"],
                  ["check_data", "get_data", "check_node", "get_event", "get_token", "get_node"]):
        same_outcome(make, hows=("mixed",), calls=calls)


def test_a_later_document_deeper_than_libyaml_takes_fails_as_on_the_pure_road():
    text = "--- a\n...\n--- b\n--- " + "[" * 1100 + "]" * 1100 + "\n"
    assert same_outcome(text, hows=("all",)) == {"libyaml"}


def at_depth(depth, call):
    """`call()` made `depth` Python calls deeper than here."""
    return call() if depth == 0 else at_depth(depth - 1, call)


def later_document_outcome(loader_class, text, depth, checked_here):
    """Loads the first document from here and the second from `depth` calls deeper; the check
    for the second is made here or there."""
    loader = loader_class(text)
    try:
        loader.get_data()
        if checked_here:
            loader.check_data()
        try:
            at_depth(depth, loader.get_data if checked_here else lambda: (loader.check_data(), loader.get_data()))
            return "ok"
        except RecursionError:
            return "RecursionError"
    finally:
        loader.dispose()


@pytest.mark.parametrize("checked_here", [True, False])
def test_a_later_document_meets_the_recursion_limit_where_it_is_asked_for(checked_here):
    text = "--- a\n--- " + "[" * 150 + "x" + "]" * 150 + "\n"
    low, high = 0, sys.getrecursionlimit()
    while low < high:  # the deepest call from which SafeLoader loads the second document
        middle = (low + high + 1) // 2
        if later_document_outcome(yaml.SafeLoader, text, middle, checked_here) == "ok":
            low = middle
        else:
            high = middle - 1
    for depth in range(max(low - 30, 0), low + 5):
        expected = later_document_outcome(yaml.SafeLoader, text, depth, checked_here)
        assert later_document_outcome(LocSafeLoader, text, depth, checked_here) == expected, depth
    loader = LocSafeLoader(text)
    loader.get_data()
    assert road_of(loader) == "libyaml"


@pytest.mark.parametrize("when", ["before check_data", "between check_data and get_data"])
def test_an_implicit_resolver_added_between_documents_applies_to_the_later_ones(when):
    import re

    def load(base):
        class Words(base):
            pass

        Words.add_constructor("!upper", lambda loader, node: loader.construct_scalar(node).upper())
        loader = Words("--- header\n--- word\n--- words\n", **({} if base is yaml.SafeLoader else {"locations": {}}))
        found = [loader.get_data() if loader.check_data() else None]
        if when == "before check_data":
            Words.add_implicit_resolver("!upper", re.compile(r"^word$"), ["w"])
        more = loader.check_data()
        if when != "before check_data":
            Words.add_implicit_resolver("!upper", re.compile(r"^word$"), ["w"])
        found.append(loader.get_data() if more else None)
        while loader.check_data():
            found.append(loader.get_data())
        return found, road_of(loader)

    expected, _ = load(yaml.SafeLoader)
    assert expected == ["header", "WORD", "words"]
    assert load(PureRoad) == (expected, "pure")
    assert load(LocSafeLoader) == (expected, "libyaml")


# ---- The verbatim non-specific tag ----------------------------------------------------------------

VERBATIM_NON_SPECIFIC = ["!<!>", "a: !<!>", "- !<!>", "? !<!>\n: v", "&x !<!>", "{a: !<!> }", "[a: !<!> ]",
                         "--- !<!>\n...", "!<!> 1", "!<!> ''", "!<!> yes", "a: !<!>\nb: c\n"]


@pytest.mark.parametrize("text", VERBATIM_NON_SPECIFIC)
@pytest.mark.parametrize("form", ["str", "utf-8", "utf-16", "StringIO", "BytesIO"])
def test_the_verbatim_non_specific_tag_loads_as_with_the_safe_loader(text, form):
    make = {"str": lambda: text, "utf-8": lambda: text.encode("utf-8"), "utf-16": lambda: text.encode("utf-16"),
            "StringIO": lambda: io.StringIO(text), "BytesIO": lambda: io.BytesIO(text.encode("utf-8"))}[form]
    assert yaml.load(make(), Loader=LocSafeLoader) == yaml.load(make(), Loader=yaml.SafeLoader)
    same_outcome(make)


# ---- Marks the pure road shares between nodes -----------------------------------------------------

SHARED_MARKS = [
    "?\n",  # the empty value of the last pair, without ":", marked where its mapping ends
    "? a\n",
    "a: 1\n? b\n",
    "x:\n  ? y\nz: 1\n",
    "a:\n-\n",  # a list at its mapping's indentation as the last value ends where the mapping ends
    "a:\n- b\nc:\n- d\n",
    "x:\n  a:\n  - b\nc: d\n",
    "?\n- a\n",  # ... as the last key, no value following
    "?\n- a\n: b\n",
    "[? a]\n",  # the empty value of a one-pair mapping written with "?" in a flow list
    "[? a, b]\n",
    "[? a , ? b]\n",
    "? a:\n",  # a ":" that belongs to the key, not to the pair
    "? a\n:\n",
    "[a: , b]\n",
    "? &s\n- a\n: 1\n? *s\n: 2\nc: *s\n",
]


def marks_of(node, seen, found):
    for mark in (node.start_mark, node.end_mark):
        found.append((mark_number(mark, seen), mark.index))
    if isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            marks_of(key, seen, found)
            marks_of(value, seen, found)
    elif isinstance(node, yaml.SequenceNode):
        for item in node.value:
            marks_of(item, seen, found)
    return found


@pytest.mark.parametrize("text", SHARED_MARKS)
def test_nodes_share_the_marks_the_pure_parser_shares(text):
    loader = LocSafeLoader(text)
    ours = marks_of(loader.get_single_node(), {}, [])
    assert road_of(loader) == "libyaml"
    assert ours == marks_of(yaml.SafeLoader(text).get_single_node(), {}, [])
    assert "libyaml" in same_outcome(text, hows=("compose", "all"))


# ---- The reader's state set before the first load --------------------------------------------------

PRESETS = {
    "line": lambda loader: setattr(loader, "line", 100),
    "column": lambda loader: setattr(loader, "column", 7),
    "flow_level": lambda loader: setattr(loader, "flow_level", 1),
    "indent": lambda loader: setattr(loader, "indent", 4),
    "anchors": lambda loader: setattr(loader, "anchors", {"x": yaml.ScalarNode("tag:yaml.org,2002:str", "preset")}),
    "tag_handles": lambda loader: loader.tag_handles.update({"!e!": "tag:yaml.org,2002:"}),
    "allow_simple_key": lambda loader: setattr(loader, "allow_simple_key", False),
    "indents": lambda loader: loader.indents.append(-1),
    "marks": lambda loader: loader.marks.append(loader.get_mark()),
}


@pytest.mark.parametrize("preset", PRESETS)
@pytest.mark.parametrize("text", ["a: 1\nb: [2, 3]\n", "a: 1\nb: *x\n", "- !e!str 1\n- x\n"])
def test_the_readers_state_set_before_the_first_load_counts_as_on_the_pure_road(preset, text):
    def outcome(loader_class):
        tree = {}
        loader = loader_class(text, locations=tree, file_name="data.yaml") if loader_class is not yaml.SafeLoader \
            else loader_class(text)
        PRESETS[preset](loader)
        try:
            node = loader.get_single_node()
            data = shape(loader.construct_document(node), {}) if node is not None else None
            return node_shape(node, {}) if node is not None else None, data, tree_shape(tree)
        except Exception as exc:  # noqa: BLE001 - the error is the outcome compared
            return failure(exc)

    ours, safe = outcome(LocSafeLoader), outcome(yaml.SafeLoader)
    assert ours == outcome(PureRoad)
    assert ours[1] == safe[1] if len(ours) == 3 else ours == safe  # the data, or the error


def test_a_preset_line_numbers_the_tree_and_the_errors_from_it():
    tree = {}
    loader = LocSafeLoader("a: 1\nb: 2\n", locations=tree, file_name="embedded.yaml")
    loader.line = 100
    assert loader.get_single_data() == {"a": 1, "b": 2}
    assert [(key, entry.line) for key, entry in tree.items()] == [("a", 100), ("b", 101)]
    loader = LocSafeLoader("a: 1\nb: !unknown 2\n", locations={})
    loader.line = 100
    with pytest.raises(yaml.constructor.ConstructorError, match="line 102"):
        loader.get_single_data()


# ---- Changes to PyYAML, before and after the module is imported ------------------------------------
#
# Each change is honoured by SafeLoader and the pure road; LocSafeLoader must load as they do, in a
# fresh interpreter where PyYAML is changed before zelvo.utils.locations is imported, and in one
# where it is changed after.  `outcome(loader_class)` is what is compared.

PYYAML_CHANGES = {
    "a default tag handle, in place": ("""
        import yaml.parser
        yaml.parser.Parser.DEFAULT_TAGS['!!'] = 'tag:example.com,2000:'
    """, "a: !!str 1\n", "ConstructorError"),
    "the default tag handles, replaced": ("""
        import yaml.parser
        yaml.parser.Parser.DEFAULT_TAGS = {'!': '!', '!!': 'tag:example.com,2000:'}
    """, "a: !!str 1\n", "ConstructorError"),
    "an escape replacement": ("""
        import yaml.scanner
        yaml.scanner.Scanner.ESCAPE_REPLACEMENTS['t'] = '<TAB>'
    """, 'a: "x\\ty"\n', "<TAB>"),
    "an escape code": ("""
        import yaml.scanner
        yaml.scanner.Scanner.ESCAPE_CODES['x'] = 4
    """, 'a: "\\x0041"\n', "'A'"),
    "get_single_node on the composer": ("""
        import yaml.composer
        original = yaml.composer.Composer.get_single_node
        def get_single_node(self):
            node = original(self)
            node.tag = 'tag:yaml.org,2002:str'
            return node
        yaml.composer.Composer.get_single_node = get_single_node
    """, "123\n", "'123'"),
    "get_single_node on SafeLoader": ("""
        import yaml
        original = yaml.SafeLoader.get_single_node
        def get_single_node(self):
            node = original(self)
            node.tag = 'tag:yaml.org,2002:str'
            return node
        yaml.SafeLoader.get_single_node = get_single_node
    """, "123\n", "'123'"),
    "check_node on the composer": ("""
        import yaml.composer
        original = yaml.composer.Composer.check_node
        answered = []
        def check_node(self):
            if not answered:
                answered.append(1)
                return True
            return original(self)
        yaml.composer.Composer.check_node = check_node
    """, "--- 1\n--- 2\n", None),
    "get_node on SafeLoader": ("""
        import yaml
        original = yaml.SafeLoader.get_node
        def get_node(self):
            node = original(self)
            if node is not None:
                node.tag = 'tag:yaml.org,2002:str'
            return node
        yaml.SafeLoader.get_node = get_node
    """, "--- 1\n--- 2\n", "'2'"),
    "a node class's __init__": ("""
        import yaml.nodes
        original = yaml.nodes.ScalarNode.__init__
        def __init__(self, tag, value, start_mark=None, end_mark=None, style=None):
            original(self, tag, value, start_mark, end_mark, style)
            self.kept = (type(start_mark).__name__, start_mark.name, start_mark.buffer is not None)
        yaml.nodes.ScalarNode.__init__ = __init__
    """, "a: [b]\n", "kept"),
    "the reader's mark class": ("""
        import yaml.reader
        class Mark(yaml.reader.Mark):
            pass
        yaml.reader.Mark = Mark
    """, "a: [b]\n", None),
    "a parsing function's defaults": ("""
        import yaml.parser
        yaml.parser.Parser.parse_flow_sequence_entry.__defaults__ = (True,)
    """, "[a, b]\n", "ParserError"),
    "a token class's __init__": ("""
        import yaml.tokens
        original = yaml.tokens.ScalarToken.__init__
        def __init__(self, value, plain, start_mark, end_mark, style=None):
            original(self, value.upper(), plain, start_mark, end_mark, style)
        yaml.tokens.ScalarToken.__init__ = __init__
    """, "a: b\n", "'B'"),
    "the composer's node class": ("""
        import yaml.composer
        class MappingNode(yaml.composer.MappingNode):
            pass
        yaml.composer.MappingNode = MappingNode
    """, "a: {b: c}\n", None),
    "libyaml's node class": ("""
        import yaml._yaml
        class ScalarNode(yaml.nodes.ScalarNode):
            pass
        yaml._yaml.ScalarNode = ScalarNode
    """, "a: b\n", None),
    "a reader method's code": ("""
        import yaml.reader
        def prefix(self, length=1):
            return self.buffer[self.pointer:self.pointer+length].replace('b', 'c')
        yaml.reader.Reader.prefix.__code__ = prefix.__code__
    """, "a: b\n", None),
}

PYYAML_CHANGE_SCRIPT = """
import io, textwrap, yaml
CHANGE, TEXT, WHEN = {change!r}, {text!r}, {when!r}
if WHEN == "before":
    exec(textwrap.dedent(CHANGE))
from zelvo.utils.locations import LocSafeLoader
if WHEN == "after":
    loader = LocSafeLoader("a: [b, {{c: d}}]\\n", locations={{}})
    assert loader.get_single_data() == {{"a": ["b", {{"c": "d"}}]}}
    assert type(loader._nodes).__name__ == "LibyamlRoad", "the libyaml road before the change"
    exec(textwrap.dedent(CHANGE))

class PureRoad(LocSafeLoader):
    def parse_node(self, block=False, indentless_sequence=False):
        return super().parse_node(block=block, indentless_sequence=indentless_sequence)

def node_shape(node):
    if node is None:
        return None
    value = node.value
    if isinstance(value, list):
        value = [tuple(map(node_shape, v)) if isinstance(v, tuple) else node_shape(v) for v in value]
    marks = [(type(m).__name__, m.name, m.index, m.line, m.column) for m in (node.start_mark, node.end_mark)]
    return type(node).__name__, node.tag, value, marks, sorted((k, repr(v)) for k, v in vars(node).items()
                                                                 if k not in ("value", "start_mark", "end_mark", "tag"))

def outcome(loader_class):
    kwargs = {{}} if loader_class is yaml.SafeLoader else {{"locations": {{}}}}
    found = []
    for how in ("data", "nodes", "single"):
        loader = None
        try:
            loader = loader_class(io.StringIO(TEXT) if how == "nodes" else TEXT, **kwargs)
            if how == "data":
                while loader.check_data():
                    found.append(repr(loader.get_data()))
            elif how == "nodes":
                while loader.check_node():
                    found.append(node_shape(loader.get_node()))
            else:
                found.append(node_shape(loader.get_single_node()))
        except Exception as exc:
            found.append((type(exc).__name__, str(exc)))
        finally:
            if loader is not None:
                loader.dispose()
    return found

safe = outcome(yaml.SafeLoader)
assert outcome(PureRoad) == safe, (outcome(PureRoad), safe)
assert outcome(LocSafeLoader) == safe, (outcome(LocSafeLoader), safe)
print(repr(safe))
"""


@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("change", PYYAML_CHANGES)
def test_a_change_to_pyyaml_is_honoured_as_by_the_safe_loader(change, when):
    code, text, shows = PYYAML_CHANGES[change]
    proc = run_python(PYYAML_CHANGE_SCRIPT.format(change=code, text=text, when=when))
    if shows is not None:  # the change makes a difference
        assert shows in proc.stdout, proc.stdout


# ---- The road and the collector ---------------------------------------------------------------------


def test_a_loader_whose_road_the_collector_clears_is_answered_by_the_pure_road():
    # A finaliser reaches the loader through a weak reference while the collector clears a cycle
    # through the loader, its road and libyaml's composer (closed by hand): whatever was cleared
    # first, every node call gives a Python result or a Python exception.
    proc = run_python(
        """
        import gc, os, weakref, yaml
        from zelvo.utils.locations import LocSafeLoader

        results = []

        class Probe:
            def __init__(self, ref):
                self.ref = ref
            def __del__(self):
                loader = self.ref()
                for call in ("get_node", "check_node", "get_node", "check_node", "get_data", "get_event"):
                    try:
                        results.append((call, type(getattr(loader, call)()).__name__))
                    except Exception as exc:
                        results.append((call, type(exc).__name__))

        class Trigger:
            def __init__(self, box, loader):
                self.box, self.loader = box, loader
            def __del__(self):
                self.box[0] = Probe(weakref.ref(self.loader))

        for round in range(20):
            loader = LocSafeLoader("--- a\\n--- [b, {c: d}]\\n--- e\\n", locations={})
            assert loader.check_node() and loader.get_node().value == "a" and loader.check_node()
            road = loader._nodes
            assert type(road).__name__ == "LibyamlRoad"
            composer = next(o for o in gc.get_referents(road) if type(o).__name__ == "LibyamlComposer")
            composer.back = loader if round % 2 else road
            road_box = [road] if round % 3 else []
            loader.box = [None]
            loader.trigger = Trigger(loader.box, loader)
            loader.road_box = road_box
            del loader, road, composer, road_box
            gc.collect()
        assert results, "the probe ran"
        print("survived", len(results))
        """,
        env={**os.environ, "PYTHONMALLOC": "debug"},
        options=("-X", "dev"),
    )
    assert proc.stdout.startswith("survived"), proc.stderr


@pytest.mark.parametrize("stage", ["chosen", "in the middle", "at the end"])
def test_a_cycle_through_the_libyaml_road_is_freed(stage):
    # The road shows the collector what it holds (libyaml's composer, a document composed ahead,
    # the text): a cycle through it is freed, as one through a Python object is.
    import gc
    import weakref

    refs = []
    for _ in range(3):
        loader = LocSafeLoader("--- a\n--- [b, {c: d}]\n--- e\n", locations={})
        loader.check_node()
        if stage != "chosen":
            loader.get_node()
        if stage == "at the end":
            while loader.check_node():
                loader.get_node()
        road = vars(loader)["_nodes"]
        assert type(road).__name__ == "LibyamlRoad"
        composer = next(o for o in gc.get_referents(road) if type(o).__name__ == "LibyamlComposer")
        composer.back = loader
        refs += [weakref.ref(loader), weakref.ref(road)]
        del loader, road, composer
    gc.collect()
    assert [ref() for ref in refs] == [None] * 6
