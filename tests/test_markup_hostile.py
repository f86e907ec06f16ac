"""The markup processor given objects of shapes it did not make: a subclass's methods, match objects,
instance attributes and module-level names of another shape, and deep data on small stacks.  Each
case runs in a fresh interpreter: it must end with a result or a Python error, never a crash."""
import textwrap

import pytest

from conftest import run_python

PRELUDE = """
import re, sys, threading, types
from zelvo.utils.yaml import markup
from zelvo.utils.yaml.exceptions import MarkupError
from zelvo.utils.yaml.markup import Processor


class Match:
    '''A match of `pattern` whose groups and span a case may change.'''

    def __init__(self, m, groups=None, span=None):
        self.m, self.groups, self.sp = m, groups or {}, span

    def group(self, n=0):
        return self.groups[n](self.m.group(n)) if n in self.groups else self.m.group(n)

    def span(self, n=0):
        return self.sp if self.sp is not None else self.m.span(n)

    def groupdict(self):
        return self.groups.get("dict", lambda d: d)(self.m.groupdict())


def seeking(kind, pattern, **changes):
    '''A Processor whose seeker of `kind` gives Match objects with `changes`.'''
    def seek(self, data):
        m = getattr(markup, pattern).search(data)
        return Match(m, **changes) if m else None
    return type("P", (Processor,), {"match_" + kind + "_markup": seek})


def subclass_of(base, **methods):
    return type("S", (base,), methods)


def outcome(run):
    try:
        result = run()
    except Exception as error:
        chain = []
        while error is not None:
            chain.append(type(error).__name__)
            error = error.__cause__
        print("error", *chain)
    else:
        print("result", repr(result))
"""

TupleSplit = "subclass_of(str, split=lambda self, sep=None, maxsplit=-1: tuple(str.split(self, sep, maxsplit)))"

CASES = {
    "a path whose split gives a tuple": (
        f"outcome(lambda: seeking('reference', 'REFERENCE_PATTERN', groups={{2: {TupleSplit}}})()"
        "({'a': {'b': '%{a}'}, 'c': '%{a.b}'}))",
        "error MarkupError MarkupError"),
    "a path whose split gives a tuple, not refused": (
        f"outcome(lambda: seeking('reference', 'REFERENCE_PATTERN', groups={{2: {TupleSplit}}})()"
        "({'a': {'b': 1}, 'c': '%{a.b}'}))",
        "result {'a': {'b': 1}, 'c': 1}"),
    "a path whose split gives a generator": (
        "outcome(lambda: seeking('reference', 'REFERENCE_PATTERN', groups={2: subclass_of(str, split=lambda s, *a: "
        "(x for x in str.split(s, '.')))})()({'a': {'b': 1}, 'c': '%{a.b}'}))",
        "result {'a': {'b': 1}, 'c': 1}"),
    "a path whose split gives None": (
        "outcome(lambda: seeking('reference', 'REFERENCE_PATTERN', groups={2: subclass_of(str, split=lambda s, *a: None)})()"
        "({'a': {'b': 1}, 'c': '%{a.b}'}))",
        "error MarkupError TypeError"),
    "a path that is no text": (
        "outcome(lambda: seeking('reference', 'REFERENCE_PATTERN', groups={2: lambda g: 7})()({'a': 1, 'c': '%{a}'}))",
        "error MarkupError TypeError"),
    "a span past the end of the text": (
        "outcome(lambda: seeking('reference', 'REFERENCE_PATTERN', span=(0, sys.maxsize))()({'a': 1, 'b': '%{a}'}))",
        "result {'a': 1, 'b': 1}"),
    "a span before its start": (
        "outcome(lambda: seeking('env', 'ENV_PATTERN', span=(-5, -sys.maxsize - 1))()({'b': 'x %ENV{MK_NONE}'}))",
        "error MarkupError RecursionError"),
    "a span of other objects": (
        "outcome(lambda: seeking('reference', 'REFERENCE_PATTERN', span=('a', None))()({'a': 1, 'b': 'x %{a}'}))",
        "error MarkupError TypeError"),
    "a callable match whose groups are no mapping": (
        "outcome(lambda: seeking('callable', 'CALLABLE_PATTERN', groups={'dict': lambda d: [1]})()({'a': '%CALLABLE{os.getcwd}'}))",
        "error MarkupError TypeError"),
    "a command-line default that is no text": (
        "outcome(lambda: seeking('cli', 'CLI_PATTERN', groups={'dict': lambda d: dict(d, default=5)})()({'a': '%CLI{x, default=1}'}))",
        "result {'a': 5}"),
    "a list name whose strip gives no text": (
        "outcome(lambda: seeking('extend_list', 'EXTEND_LIST_PATTERN', groups={1: subclass_of(str, split=lambda s, *a: "
        "[subclass_of(str, strip=lambda s: 3)('x')])})()({'a': '%EXTEND_LIST{x}'}))",
        "error MarkupError TypeError"),
    "an argument text whose pieces turn into other objects": (
        "p = Processor()\np({})\n"
        "rest = subclass_of(str, lstrip=lambda s: 5)(' c')\n"
        "outcome(lambda: p._parse_callable_arguments(subclass_of(str, partition=lambda s, sep: ('a b', ',', rest))('a b, c')))",
        "error TypeError"),
    "an argument text whose pieces become lists": (
        "p = Processor()\np({})\n"
        "rest = subclass_of(str, lstrip=lambda s: ['c'])(' c')\n"
        "outcome(lambda: p._parse_callable_arguments(subclass_of(str, partition=lambda s, sep: ('a b', ',', rest))('a b, c')))",
        "error TypeError"),
    "a list pattern whose spans lie outside the value": (
        "markup._LIST_PATTERN = types.SimpleNamespace(match=lambda v: True, search=lambda v: types.SimpleNamespace("
        "span=lambda n: (sys.maxsize - 1, sys.maxsize), group=lambda n: v))\n"
        "from zelvo.utils.cryptal import SecretString\n"
        "enc = '%ENC{' + SecretString.from_plaintext('p').data + '}'\n"
        "outcome(lambda: Processor()({'a': '%CLI{x, default=[' + enc + ']}'}))",
        "result {'a': []}"),
    "entries that are no pairs": (
        "outcome(lambda: Processor()(subclass_of(dict, items=lambda self: [1, (2, 3, 4)])({'a': 1})))",
        "error MarkupError TypeError"),
    "entries from a generator": (
        "outcome(lambda: Processor()(subclass_of(dict, items=lambda self: ((k, [v]) for k, v in dict.items(self)))({'a': 1})))",
        "result {'a': [1]}"),
    "an action table of other shapes": (
        "p = Processor()\np._actions = [(lambda d: 1, 2), 'ab']\noutcome(lambda: p({'a': '%x{y}'}))",
        "error MarkupError TypeError"),
    "an action table that is a generator": (
        "p = Processor()\np._actions = (pair for pair in p._actions)\noutcome(lambda: p(['%ENV{MK_NONE}', '%ENV{MK_NONE}']))",
        "result ['', '%ENV{MK_NONE}']"),
    "options that are no mapping": (
        "p = Processor(yaml_loader_cls=lambda markupprocessor: None)\np.kwargs = [1]\n"
        "outcome(lambda: p({'a': '%INCLUDE{x}'}))",
        "error MarkupError TypeError"),
    "stored references that are a list": (
        "p = Processor()\np({})\np.markup_already_seen = ['1, 2']\n"
        "outcome(lambda: p._parse_callable_arguments('1, 2'))",
        "result [1, 2]"),
    "a key path of another shape": (
        "p = Processor()\np({'a': 1})\noutcome(lambda: p._process_str('%{a}', ('x',)))",
        "result 1"),
    "an include whose file manager swallows the reading's error": (
        "class Swallowing:\n"
        "    def __enter__(self): return self\n"
        "    def __exit__(self, *exc): return True\n"
        "markup.open = lambda path, mode: Swallowing()\n"
        "markup.yaml = types.SimpleNamespace(safe_load=lambda stream: 1 / 0)\n"
        "outcome(lambda: Processor()({'a': '%INCLUDE{any.yaml}'}))",
        "error MarkupError UnboundLocalError"),
}


@pytest.mark.parametrize("code, expected", CASES.values(), ids=CASES.keys())
def test_shapes_it_did_not_make(code, expected):
    proc = run_python(PRELUDE + textwrap.dedent(code), check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().splitlines()[-1] == expected


DEEP = """
import sys, threading
from zelvo.utils.yaml.markup import Processor

class List(list):
    def __str__(self):
        return "node"

class Dict(dict):
    def __str__(self):
        return "node"

def nested(kind, depth):
    data = leaf = kind()
    for _ in range(depth):
        inner = kind()
        if isinstance(leaf, dict):
            leaf["k"] = inner
        else:
            leaf.append(inner)
        leaf = inner
    return data

def run():
    try:
        Processor()(nested(KIND, 10**5))
        print("result")
    except Exception as error:
        while error.__cause__ is not None:
            error = error.__cause__
        print("error", type(error).__name__)

threading.stack_size(STACK)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


# The nodes print in one line: the message of the innermost failure prints its node, and str() of
# data that deep does not survive a small stack in the interpreter itself (3.13 at any limit).
@pytest.mark.parametrize("stack", [512 * 1024, 1024 * 1024])
@pytest.mark.parametrize("limit", [None, 10**6])
@pytest.mark.parametrize("kind", ["Dict", "List"])
def test_deep_data_on_a_small_stack(stack, limit, kind):
    code = DEEP.replace("KIND", kind).replace("STACK", str(stack))
    if limit:
        code = f"import sys\nsys.setrecursionlimit({limit})\n" + code
    proc = run_python(code, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "error RecursionError"
