"""Where objects of ours meet the garbage collector.

Every type of ours that the collector clears (the functions, the generators, the state that a
function made at call time carries) stays usable when a finaliser reaches one of its objects while
the collector clears a cycle through it, and afterwards: each use gives a Python result or a Python
exception, as for a `def` or a Python generator.  A cycle through what a function made at call time
carries is freed, as a Python closure's is.

The cleared objects are used in a fresh interpreter under PYTHONMALLOC=debug, where a regression
crashes.
"""
import gc
import json
import os
import pathlib
import sys
import weakref

import pytest

import hostile
from conftest import run_python
from zelvo.utils import nimbal, parser

TESTS = pathlib.Path(__file__).resolve().parent


def run_debug(code):
    """The lines that `code` prints in a fresh interpreter with the debug allocator; it must end
    normally."""
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join(
        filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])))
    return run_python(code, env=env).stdout.splitlines()


# ---- Reached while the collector clears it ------------------------------------------------------
#
# A trigger in the cycle hands a probe a weak reference to the object before the collector clears
# anything; the probe's finaliser runs while the collector clears the cycle and uses the object.

STEPPED_WHILE_CLEARED = """
import gc, weakref
from zelvo.utils.strings import wrap_split
from zelvo.utils.yaml.markup import Processor
class Holder: pass
class Probe:
    def __init__(self, ref): self.ref = ref
    def __del__(self):
        try: next(self.ref().g)
        except Exception as e: print("next during clear raised", type(e).__name__)
class Trigger:
    def __init__(self, box, holder): self.box, self.holder = box, holder
    def __del__(self): self.box[0] = Probe(weakref.ref(self.holder))
class Part(str): pass
HOLDER = []
def part():
    made = Part("one"); made.box = [None]
    made.trigger = Trigger(made.box, HOLDER[0]); made.holder = HOLDER[0]
    return made
class Text(str):
    def split(self, sep):
        return [part(), "two"]
class Data(dict):
    def items(self):
        return [(part(), 1), ("two", 2)]
gc.collect(); gc.disable()
g = {kind}
HOLDER.append(Holder()); HOLDER[0].g = g
next(g); del g; HOLDER.clear()
gc.collect(); print("survived")
"""

GENERATORS = {
    "wrap_split": 'wrap_split(Text("x"), ".", 2)',
    "mapping entries": 'Processor(ask=False)._iter_mutable_mapping(Data(), [])',
}


@pytest.mark.parametrize("kind", GENERATORS.values(), ids=GENERATORS.keys())
def test_a_generator_stepped_while_the_collector_clears_it_is_exhausted(kind):
    assert run_debug(STEPPED_WHILE_CLEARED.format(kind=kind)) == ["next during clear raised StopIteration", "survived"]


# The nested handler of enable_double_ctrl_c, reached while the collector clears a cycle through its
# own __dict__ (USES then runs while its dictionary is released) or through its callback (CALLED then
# runs while its closure is released).  `handler()` makes a new one.
HANDLER = """
import gc, inspect, pickle, signal, weakref
from zelvo.utils.nimbal import enable_double_ctrl_c
def handler(callback=None):
    before = signal.getsignal(signal.SIGINT)
    enable_double_ctrl_c(callback)
    made = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, before)
    return made
def outcome(use):
    try:
        return repr(use())
    except Exception as exc:
        return type(exc).__name__ + ": " + str(exc)
"""

USES = {
    "repr": "repr(f).split(' at ')[0]",
    "__name__": "f.__name__",
    "__qualname__": "f.__qualname__",
    "__reduce__": "f.__reduce__()",
    "__code__": "f.__code__.co_name",
    "wrong call": "f(1, 2, 3)",
    "call": "f(int(signal.SIGINT), None)",
    "signature": "str(inspect.signature(f))",
}

CLEARED_THROUGH_ITS_DICT = HANDLER + """
class Probe:
    def __init__(self, ref): self.ref = ref
    def __del__(self):
        f = self.ref()
        for what, use in {uses}.items():
            print(what, outcome(lambda: eval(use, globals(), {{"f": f}})))
class Trigger:
    def __init__(self, fn): self.fn = fn
    def __del__(self): self.fn.probe = Probe(weakref.ref(self.fn))
f = handler()
f.trigger = Trigger(f)
del f; gc.collect(); print("survived")
"""


def free_variable_message(name):
    if sys.version_info >= (3, 11):
        return f"NameError: cannot access free variable '{name}' where it is not associated with a value in enclosing scope"
    return f"NameError: free variable '{name}' referenced before assignment in enclosing scope"


def test_a_function_used_while_the_collector_releases_its_dict():
    # As a `def` on 3.11 and later: its names are still text, what it carries is released.
    qualname = "enable_double_ctrl_c.<locals>.sigint_handler"
    assert run_debug(CLEARED_THROUGH_ITS_DICT.format(uses=USES)) == [
        f"repr '<function {qualname}'",
        "__name__ 'sigint_handler'",
        f"__qualname__ '{qualname}'",
        f"__reduce__ '{qualname}'",
        "__code__ 'sigint_handler'",
        f"wrong call TypeError: {qualname}() takes 2 positional arguments but 3 were given",
        f"call {free_variable_message('callback')}",
        "signature '(signum, frame)'",
        "survived",
    ]


# A handler called while the collector clears a cycle through its callback (the dict, or an
# object), whichever of the two it clears first: it calls the callback, or raises the NameError of a
# free variable whose cell was emptied.
CALLED_WHILE_CLEARED = HANDLER + """
class Probe:
    def __init__(self, r): self.r = r
    def __del__(self):
        print(outcome(lambda: self.r()(int(signal.SIGINT), None)).split(":")[0])
class Trigger:
    __slots__ = ("a_probe", "obj")
    def __init__(self, obj): self.obj = obj
    def __del__(self): self.a_probe = Probe(weakref.ref(self.obj))
class Callback:
    def __call__(self, frame): pass
cb = {callback}; h = handler(cb)
{closing}
del h, cb; gc.collect(); print("survived")
"""

CLOSINGS = {
    "the issue's dict": ("{}", 'cb["t"] = Trigger(h)'),
    "through the callback": ("Callback()", "cb.t = Trigger(h)"),
    "through the handler": ("Callback()", "h.t = Trigger(h); cb.h = h"),
    "through both": ("Callback()", "cb.t = Trigger(h); h.t = Trigger(cb)"),
}


@pytest.mark.parametrize("callback, closing", CLOSINGS.values(), ids=CLOSINGS.keys())
def test_a_handler_called_while_the_collector_clears_it(callback, closing):
    lines = run_debug(CALLED_WHILE_CLEARED.format(callback=callback, closing=closing))
    assert lines[-1] == "survived"
    assert set(lines[:-1]) <= {"TypeError", "NameError", "None"}, lines


# ---- Used once cleared --------------------------------------------------------------------------
#
# The hostile sweep's clear-time probe (tests/hostile.py) keeps the object it reaches; once the
# collection is over, the collector has cleared it.  `{make}` gives [(label, object, holder)].

CLEARED = """
import inspect, json, pickle, re, signal, sys, weakref
import hostile
from hostile import Holder
def outcome(use):
    try:
        value = use()
    except BaseException as exc:
        return [type(exc).__name__, str(exc)]
    return ["=", re.sub(" at 0x[0-9a-f]+", "", value if isinstance(value, str) else repr(value))]
from zelvo.utils import cryptal, nimbal, parser, strings
from zelvo.utils.xferkit.plugins.localhost.ftp import xferkit
from zelvo.utils.yaml import markup
[(label, obj)] = hostile.collect_cycles(lambda: {make}, uses=False)
print(json.dumps({{what: outcome(lambda: eval(use)) for what, use in {uses}.items()}}))
"""

FUNCTION_USES = {
    "repr": "repr(obj)",
    "__name__": "obj.__name__",
    "__qualname__": "obj.__qualname__",
    "__module__": "obj.__module__",
    "__doc__": "obj.__doc__",
    "__defaults__": "obj.__defaults__",
    "__kwdefaults__": "obj.__kwdefaults__",
    "__annotations__": "obj.__annotations__",
    "__dict__": "obj.__dict__",
    "__reduce__": "obj.__reduce__()",
    "pickle": "pickle.dumps(obj)",
    "hash, ==": "hash(obj) == hash(obj) and obj == obj and obj != 1",
    "weak reference": "weakref.ref(obj)() is obj",
    "wrong call": "obj(*range(9))",
    "call by keyword": "obj(no_such=1)",
    "bound": "obj.__get__(Holder())",
}

# What every function gives once cleared, as a `def` does.
CLEARED_FUNCTION = {
    "repr": ["=", "<function >"], "__name__": ["=", ""], "__qualname__": ["=", ""], "__module__": ["=", "None"],
    "__doc__": ["=", "None"], "__defaults__": ["=", "None"], "__kwdefaults__": ["=", "None"],
    "__annotations__": ["=", "{}"], "__dict__": ["=", "{}"], "__reduce__": ["=", ""],
    "hash, ==": ["=", "True"], "weak reference": ["=", "True"],
    "bound": ["=", "<bound method  of <hostile.Holder object>>"],
}


def held(module, label):
    """The function of `module` held at `label` ("Class.method"), taken out of its namespace."""
    return f"dict(hostile.held_functions({module}))[{label!r}]()"


FUNCTIONS = {
    # name: (what makes it, its own uses and what they give)
    "enable_double_ctrl_c's handler": ("hostile.sigint_handler(nimbal)", {
        "call": ("obj(int(signal.SIGINT), None)", ["NameError", "callback"]),
        "__code__": ("obj.__code__.co_qualname if sys.version_info >= (3, 11) else obj.__code__.co_name",
                     ["=", "enable_double_ctrl_c.<locals>.sigint_handler" if sys.version_info >= (3, 11)
                      else "sigint_handler"]),
        "signature": ("str(inspect.signature(obj))", ["=", "(signum, frame)"]),
    }),
    "a module function": (held("strings", "decode_cli_string"), {
        "call": ("obj('YWJj')", ["=", "b'abc'"]),
        "signature": ("str(inspect.signature(obj))", ["=", "(value)"]),
    }),
    "a method that calls super()": (held("cryptal", "BaseSecretStringRepresenter.__init__"), {
        "call": ("obj(Holder(), 'secret', 'prefix')", ["RuntimeError", "super(): empty __class__ cell"]),
    }),
    "_format_usage's get_lines": ("hostile.get_lines(parser)", {
        "call": ("obj(['a'], '  ', None)", ["NameError", "text_width"]),
    }),
    "copyfile's upload_cb": ("hostile.copy_callbacks(xferkit)[:1]", {
        "call": ("obj(b'block')", ["NameError", "check_for_timeout"]),
        "signature": ("str(inspect.signature(obj))", ["=", "(data)"]),
    }),
    "copyfile's download_cb": ("hostile.copy_callbacks(xferkit)[1:]", {
        "call": ("obj(b'block')", ["NameError", "check_for_timeout"]),
    }),
}


@pytest.mark.parametrize("make, own", FUNCTIONS.values(), ids=FUNCTIONS.keys())
def test_a_function_once_cleared(make, own):
    uses = dict(FUNCTION_USES, **{what: use for what, (use, _) in own.items()})
    [line] = run_debug(CLEARED.format(make=make, uses=uses))
    got = json.loads(line)
    expected = dict(CLEARED_FUNCTION, **{what: result for what, (_, result) in own.items()})
    for what, (kind, text) in expected.items():
        if kind == "NameError":  # the free variable's message of the running version
            assert got[what] == ["NameError", free_variable_message(text).split(": ", 1)[1]], what
        else:
            assert got[what] == [kind, text], what
    # Arguments that do not fit are the interpreter's own TypeError, as for a def without a name.
    assert got["wrong call"][0] == "TypeError" and got["wrong call"][1].startswith("() takes ")
    assert got["call by keyword"][0] == "TypeError" and "unexpected keyword argument 'no_such'" in got["call by keyword"][1]
    assert got["pickle"][0] == "PicklingError"


GENERATOR_USES = {
    "repr": "repr(obj)",
    "__name__": "obj.__name__",
    "__qualname__": "obj.__qualname__",
    "next": "next(obj)",
    "send None": "obj.send(None)",
    "send a value": "obj.send(1)",
    "throw": "obj.throw(KeyError('thrown'))",
    "close": "obj.close()",
    "list": "list(obj)",
    "gi_running": "obj.gi_running",
    "gi_suspended": "getattr(obj, 'gi_suspended', False)",
    "gi_yieldfrom": "obj.gi_yieldfrom",
    "hash, ==": "hash(obj) == hash(obj) and obj == obj and obj != 1",
    "weak reference": "weakref.ref(obj)() is obj",
    "pickle": "pickle.dumps(obj)",
}

GENERATORS_MADE = {"wrap_split": ("hostile.wrap_split_generators(strings)", "zelvo.utils.strings.generator"),
                   "mapping entries": ("hostile.mapping_entries(markup)", "zelvo.utils.yaml.markup.generator")}


@pytest.mark.parametrize("make, type_name", GENERATORS_MADE.values(), ids=GENERATORS_MADE.keys())
@pytest.mark.parametrize("stage", range(3), ids=["new", "started", "exhausted"])
def test_a_generator_once_cleared_is_exhausted(make, type_name, stage):
    [line] = run_debug(CLEARED.format(make=f"{make}[{stage}:{stage + 1}]", uses=GENERATOR_USES))
    assert json.loads(line) == {
        "repr": ["=", "<generator object >"], "__name__": ["=", ""], "__qualname__": ["=", ""],
        "next": ["StopIteration", ""], "send None": ["StopIteration", ""], "send a value": ["StopIteration", ""],
        "throw": ["KeyError", "'thrown'"], "close": ["=", "None"], "list": ["=", "[]"],
        "gi_running": ["=", "False"], "gi_suspended": ["=", "False"], "gi_yieldfrom": ["=", "None"],
        "hash, ==": ["=", "True"], "weak reference": ["=", "True"],
        "pickle": ["TypeError", f"cannot pickle '{type_name}' object"],
    }


# ---- Cycles through what a function made at call time carries -----------------------------------
#
# (copyfile's block callbacks: tests/test_xferkit.py, against a real FTP server.)


class Marker:
    """Dies with the cycle it is part of."""


@pytest.mark.parametrize("make", ["sigint_handler", "get_lines"],
                         ids=["enable_double_ctrl_c's handler", "_format_usage's get_lines"])
def test_a_cycle_through_what_a_function_carries_is_freed(make):
    refs = []
    for _ in range(3):
        [(_, function, carried)] = getattr(hostile, make)({"sigint_handler": nimbal, "get_lines": parser}[make])
        carried.function = function
        carried.marker = Marker()
        refs.append(weakref.ref(carried.marker))
        del function, carried
    gc.collect()
    assert [ref() for ref in refs] == [None] * 3
