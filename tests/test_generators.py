"""The native generators (wrap_split's lines, the processor's mapping entries) against generators of
Python functions that do the same: every use of the generator protocol gives the same results, the
same exceptions with the same messages, and the same warnings, on the running interpreter."""
import collections.abc
import contextlib
import inspect
import os
import pathlib
import re
import sys
import typing
import warnings
import weakref

import pytest

from conftest import run_python
from zelvo.utils import strings
from zelvo.utils.strings import decode_cli_string, wrap_split
from zelvo.utils.yaml.markup import Processor

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
try:
    from fuzz.oracles import wrap_split as py_wrap_split  # wrap_split written in Python
finally:
    sys.path.remove(str(ROOT))


# ---- The two kinds of generator, each with its twin written in Python ------------------------------

class Hook:
    """What a step calls back into: `action(gen)`, its outcome kept in `seen`; `escape` is raised."""

    def __init__(self):
        self.gen = self.action = self.escape = None
        self.seen = []

    def __call__(self):
        if self.action is not None:
            self.seen.append(outcome(self.action, self.gen))
        if self.escape is not None:
            raise self.escape


class Text(str):
    """Text whose split, the first thing wrap_split does, calls a hook."""

    def split(self, sep):
        self.hook()
        return str.split(self, sep)


class Hooked(Processor):
    """A processor that calls its hook when it resolves the text "probe" (the first key below)."""

    hook = None

    def _process_str(self, data, index, locations=None):
        if data == "probe":
            self.hook()
        return super()._process_str(data, index, locations=locations)


class PyHooked(Hooked):
    def _iter_mutable_mapping(self, data, index, locations=None):
        for key, value in tuple(data.items()):
            if isinstance(key, str) and not self.match_extend_list_markup(key):
                written = key
                key = self._process_str(key, index, locations=locations)
                if not isinstance(key, typing.Hashable):
                    raise ValueError("Value " + repr(key) + " for " + written + " is not hashable")
            yield key, self._recurse(value, index + [key], locations=locations)


def make_lines(native, hook):
    text = Text("one.two.three.4.5.six")
    text.hook = hook
    return (wrap_split if native else py_wrap_split)(text, ".", 8)


def make_entries(native, hook):
    processor = (Hooked if native else PyHooked)()
    processor({})
    processor.hook = hook
    return processor._iter_mutable_mapping({"probe": 1, "b": "two", "c": [3]}, ["top"])


KINDS = {"wrap_split": make_lines, "_iter_mutable_mapping": make_entries}


def outcome(call, *args):
    """What `call(*args)` gives: its value, or the exception's class, text and cause's class."""
    try:
        return ("value", call(*args))
    except BaseException as exc:  # GeneratorExit and StopIteration are compared too
        cause = exc.__cause__
        return ("raised", type(exc), str(exc), type(cause) if cause is not None else None)


def run(kind, native, calls, *, action=None, escape=None, wrap=lambda g: g):
    """The outcomes of `calls` on a new generator of `kind` (wrapped by `wrap`), the hook's outcomes
    and the warnings issued."""
    hook = Hook()
    hook.action, hook.escape = action, escape
    gen = hook.gen = KINDS[kind](native, hook)
    subject = wrap(gen)
    with warnings.catch_warnings(record=True) as issued:
        warnings.simplefilter("always")
        results = [outcome(call, subject) for call in calls]
    notes = [(w.category, str(w.message), w.filename, w.lineno) for w in issued]
    return results, hook.seen, notes


def same_as_python(kind, calls, *, distinct_warnings=False, **options):
    ours = run(kind, True, calls, **options)
    theirs = run(kind, False, calls, **options)
    if distinct_warnings:
        ours, theirs = ((results, seen, set(notes)) for results, seen, notes in (ours, theirs))
    assert ours == theirs
    return ours


def traceback_object():
    try:
        raise ValueError("with a traceback")
    except ValueError as exc:
        return exc.__traceback__


class ConstructorFails(Exception):
    def __init__(self, *args):
        raise KeyError("from the constructor")


class MakesNoException(Exception):
    def __new__(cls, *args):
        return 5


def close(g):
    return g.close()


# ---- The protocol, call by call -------------------------------------------------------------------

DIRECT = {
    "next to the end and beyond": [next, next, next, next, next],
    "send(None) steps it": [lambda g: g.send(None), next, lambda g: g.send(None), lambda g: g.send(None)],
    "send(x) before the first step is refused": [lambda g: g.send(1), lambda g: g.send(""), list],
    "send(x) after the first step steps it": [next, lambda g: g.send("dropped"), lambda g: g.send(2),
                                              lambda g: g.send(3)],
    "send(x) after the end": [list, lambda g: g.send(1), lambda g: g.send(None)],
    "throw an instance before the first step": [lambda g: g.throw(KeyError("k")), next, lambda g: g.send(None)],
    "throw a class after a step": [next, lambda g: g.throw(LookupError), next, list],
    "throw a class and a value": [next, lambda g: g.throw(KeyError, "k"), next],
    "throw a class and a tuple of arguments": [lambda g: g.throw(KeyError, ("a", "b")), next],
    "throw a class and an instance of a subclass": [next, lambda g: g.throw(LookupError, KeyError("sub")), next],
    "throw a class and an instance of another class": [next, lambda g: g.throw(KeyError, ValueError("v")), next],
    "throw with a traceback": [next, lambda g: g.throw(ValueError, ValueError("t"), traceback_object()), next],
    "throw with None for value and traceback": [next, lambda g: g.throw(ValueError, None, None), next],
    "throw an instance and None": [next, lambda g: g.throw(KeyError("k"), None), next],
    "refused throws leave it as it was": [
        lambda g: g.throw(1),
        lambda g: g.throw(ValueError("x"), 1),
        lambda g: g.throw(ValueError, 1, 2),
        lambda g: g.throw(),
        lambda g: g.throw(ValueError, None, None, None),
        lambda g: g.throw(typ=ValueError),
        next,
        lambda g: g.throw("text"),
        next,
        next,
    ],
    "throw StopIteration before the first step": [lambda g: g.throw(StopIteration), next],
    "throw StopIteration after a step": [next, lambda g: g.throw(StopIteration("v")), next],
    "throw GeneratorExit after a step": [next, lambda g: g.throw(GeneratorExit), next],
    "throw KeyboardInterrupt after a step": [next, lambda g: g.throw(KeyboardInterrupt), next],
    "throw into an exhausted generator": [list, lambda g: g.throw(KeyError("late")), lambda g: g.throw(StopIteration)],
    "throw a class whose constructor fails": [next, lambda g: g.throw(ConstructorFails, 1), next],
    "throw a class that makes no exception": [next, lambda g: g.throw(MakesNoException, "x"), next],
    "close before the first step": [close, next, lambda g: g.send(1), lambda g: g.throw(KeyError), close],
    "close after a step": [next, close, next, close],
    "close at the end": [list, close, close],
    "calls with wrong arguments": [lambda g: g.send(), lambda g: g.send(1, 2), lambda g: g.close(1), next],
    "gi_running and gi_yieldfrom between steps": [lambda g: (g.gi_running, g.gi_yieldfrom), next,
                                                  lambda g: (g.gi_running, g.gi_yieldfrom), list,
                                                  lambda g: (g.gi_running, g.gi_yieldfrom)],
    "names set and refused": [lambda g: setattr(g, "__name__", "other"), lambda g: g.__name__,
                              lambda g: setattr(g, "__qualname__", "Some.other"), lambda g: g.__qualname__,
                              lambda g: setattr(g, "__name__", 1), lambda g: delattr(g, "__qualname__"), list],
    "iter is itself": [lambda g: iter(g) is g, next],
}
if sys.version_info >= (3, 11):
    DIRECT["gi_suspended"] = [lambda g: g.gi_suspended, next, lambda g: g.gi_suspended, list,
                              lambda g: g.gi_suspended]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("calls", DIRECT.values(), ids=DIRECT.keys())
def test_each_call_as_on_a_python_generator(kind, calls):
    same_as_python(kind, calls)


def test_the_table_sees_what_it_compares():
    results, _, notes = run("wrap_split", True, DIRECT["throw a class and a value"])
    assert results == [("value", "one.two."), ("raised", KeyError, "'k'", None),
                       ("raised", StopIteration, "", None)]
    if sys.version_info >= (3, 12):
        assert [(category, text) for category, text, _, _ in notes] == [
            (DeprecationWarning,
             "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.")]
        assert notes[0][2] == __file__
    else:
        assert notes == []
    results, _, _ = run("_iter_mutable_mapping", True, DIRECT["send(x) before the first step is refused"])
    assert results[0] == ("raised", TypeError, "can't send non-None value to a just-started generator", None)
    assert results[2] == ("value", [("probe", 1), ("b", "two"), ("c", [3])])


# ---- While a step runs ------------------------------------------------------------------------------

REENTRANT = {
    "gi_running": lambda g: g.gi_running,
    "next": next,
    "send(None)": lambda g: g.send(None),
    "send(x)": lambda g: g.send(1),
    "throw": lambda g: g.throw(KeyError("inner")),
    "throw of something that is no exception": lambda g: g.throw(1),
    "close": close,
    "rename": lambda g: setattr(g, "__name__", "renamed") or g.__name__,
}
if sys.version_info >= (3, 11):
    REENTRANT["gi_suspended"] = lambda g: g.gi_suspended


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("action", REENTRANT.values(), ids=REENTRANT.keys())
def test_calls_from_inside_a_step(kind, action):
    results, seen, _ = same_as_python(kind, [list, next], action=action)
    assert len(seen) == 1 and results[1][1] is StopIteration
    assert results[0][0] == "value" and len(results[0][1]) == 3      # the step went on


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("escape", [StopIteration("inner"), KeyError("k"), GeneratorExit()],
                         ids=["StopIteration", "KeyError", "GeneratorExit"])
def test_an_exception_escaping_a_step(kind, escape):
    results, _, _ = same_as_python(kind, [next, next], escape=escape)
    if isinstance(escape, StopIteration):
        assert results[0] == ("raised", RuntimeError, "generator raised StopIteration", StopIteration)


# ---- Inside other generators and with statements -----------------------------------------------

class Delegating:
    """An outer Python generator that delegates to `inner` with `yield from`."""

    def __init__(self, inner):
        self.inner = inner
        self.outer = self.run()

    def run(self):
        result = yield from self.inner
        yield ("after", result)


def through_closing(d):
    with contextlib.closing(d.inner) as inner:
        return next(inner)


DELEGATED = {
    "iterated": [lambda d: list(d.outer)],
    "send(x) passes through": [lambda d: next(d.outer), lambda d: d.outer.send("x"), lambda d: list(d.outer)],
    "outer closed": [lambda d: next(d.outer), lambda d: d.outer.close(), lambda d: next(d.inner),
                     lambda d: list(d.outer), lambda d: d.inner.gi_running],
    "outer thrown into": [lambda d: next(d.outer), lambda d: d.outer.throw(KeyError("k")),
                          lambda d: next(d.inner), lambda d: next(d.outer)],
    "outer thrown into with a class and a value": [lambda d: next(d.outer), lambda d: d.outer.throw(KeyError, "v"),
                                                   lambda d: next(d.inner)],
    "outer thrown StopIteration": [lambda d: next(d.outer), lambda d: d.outer.throw(StopIteration),
                                   lambda d: next(d.inner), lambda d: next(d.outer)],
    "outer thrown GeneratorExit": [lambda d: next(d.outer), lambda d: d.outer.throw(GeneratorExit),
                                   lambda d: next(d.inner)],
    "outer closed before it starts": [lambda d: d.outer.close(), lambda d: list(d.inner)],
    "outer delegating": [lambda d: next(d.outer), lambda d: d.outer.gi_yieldfrom is d.inner,
                         lambda d: list(d.outer), lambda d: d.outer.gi_yieldfrom],
    "contextlib.closing": [through_closing, lambda d: list(d.inner), lambda d: d.inner.close()],
    "contextlib.closing before a step": [lambda d: contextlib.closing(d.inner).__exit__(None, None, None),
                                         lambda d: list(d.inner)],
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("calls", DELEGATED.values(), ids=DELEGATED.keys())
def test_inside_an_outer_generator_as_a_python_generator(kind, calls):
    # An outer generator hands throw(type, value) on to an inner one that is not a Python generator
    # by calling its throw with those arguments, so the inner one warns about them once more, at
    # the same place: the same warnings, not as many.
    same_as_python(kind, calls, wrap=Delegating, distinct_warnings=True)


@pytest.mark.parametrize("kind", KINDS)
def test_an_outer_generator_closed_from_inside_the_inner_step(kind):
    # The outer generator is running while the inner one steps: closing it is refused the same way.
    holder = {}

    def iterate(d):
        holder["d"] = d
        return list(d.outer)

    results, seen, _ = same_as_python(kind, [iterate], action=lambda g: holder["d"].outer.close(), wrap=Delegating)
    assert seen == [("raised", ValueError, "generator already executing", None)]
    assert results[0][0] == "value" and len(results[0][1]) == 4


@pytest.mark.parametrize("kind", KINDS)
def test_weak_references_as_to_a_python_generator(kind):
    def referenced(native):
        gen = KINDS[kind](native, Hook())
        ref = weakref.ref(gen)
        alive = ref() is gen
        del gen
        return alive, ref()

    assert referenced(True) == referenced(False) == (True, None)


@pytest.mark.parametrize("make", [lambda: wrap_split("a.b", ".", 2), lambda: entries_of(Processor())],
                         ids=["wrap_split", "_iter_mutable_mapping"])
def test_a_step_refused_at_the_recursion_limit_exhausts_the_generator(make):
    # A new generator is stepped ever less deep, from the deepest level the limit allows, until a
    # step gives an item: a step that raised, the one refused by the recursion guard at its start
    # included, leaves the generator exhausted.  (A `for` statement steps it without a call of its
    # own.)  Until 3.12 the interpreter counts every call against the recursion limit, ours
    # included; since then only Python frames count there, and the guard refuses no step.
    def nested(levels, fn):
        return fn() if levels == 0 else nested(levels - 1, fn)

    def step(gen):
        try:
            for item in gen:
                return ("value", item)
        except Exception as exc:
            return ("raised", type(exc))

    refused = []
    for levels in range(sys.getrecursionlimit(), 0, -1):
        gen = make()
        try:
            first = nested(levels, lambda: step(gen))
        except RecursionError:
            continue  # the limit came before the step
        if first[0] == "value":
            break
        refused.append((first[1], outcome(next, gen)))
    assert all(then == ("raised", StopIteration, "", None) for _, then in refused)
    if sys.version_info < (3, 12):
        assert RecursionError in [error for error, _ in refused]


# ---- What introspection sees --------------------------------------------------------------------

def entries_of(processor):
    processor({})
    return processor._iter_mutable_mapping({"a": 1}, [])


@pytest.mark.parametrize(
    "function, make",
    [
        (wrap_split, lambda: wrap_split("a.b")),
        (Processor._iter_mutable_mapping, lambda: entries_of(Processor())),
    ],
    ids=["wrap_split", "_iter_mutable_mapping"],
)
def test_generator_functions_and_their_generators(function, make):
    assert inspect.isgeneratorfunction(function)
    assert function.__code__.co_flags & inspect.CO_GENERATOR
    assert not function.__code__.co_flags & (inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR)
    g = make()
    assert isinstance(g, collections.abc.Generator) and issubclass(type(g), collections.abc.Generator)
    assert (g.__name__, g.__qualname__) == (function.__name__, function.__qualname__)
    assert re.fullmatch(rf"<generator object {re.escape(function.__qualname__)} at 0x[0-9a-f]+>", repr(g))
    assert not hasattr(g, "gi_frame") and not hasattr(g, "gi_code")
    with pytest.raises(TypeError):
        type(g)()


def test_bound_generator_methods_and_plain_functions():
    assert inspect.isgeneratorfunction(Processor()._iter_mutable_mapping)
    assert not inspect.isgeneratorfunction(decode_cli_string)
    assert not inspect.isgeneratorfunction(Processor._process_mutable_mapping)


def test_a_generator_takes_the_names_of_its_function_when_it_is_made(monkeypatch):
    def twin(str_to_wrap, sep=".", width=80):
        yield
    before = wrap_split("a")
    for target in (wrap_split, twin):
        monkeypatch.setattr(target, "__name__", "renamed")
        monkeypatch.setattr(target, "__qualname__", "Outer.renamed")
    ours, theirs = wrap_split("a"), twin("a")
    assert (ours.__name__, ours.__qualname__) == (theirs.__name__, theirs.__qualname__) == ("renamed", "Outer.renamed")
    assert before.__name__ == "wrap_split"


def py_def(str_to_wrap, sep=".", width=80):
    yield


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (("a", ".", 1, 2), {}), (("a",), {"wide": 3}), (("a",), {"str_to_wrap": "b"})],
)
def test_argument_errors_as_for_a_def_that_yields(args, kwargs):
    with pytest.raises(TypeError) as ours:
        wrap_split(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        py_def(*args, **kwargs)
    assert str(ours.value) == str(theirs.value).replace("py_def", "wrap_split")


def test_the_signature_and_namespace_are_as_before():
    assert str(inspect.signature(wrap_split)) == "(str_to_wrap, sep='.', width=80)"
    assert str(inspect.signature(Processor._iter_mutable_mapping)) == "(self, data, index, locations=None)"
    assert strings.wrap_split is wrap_split


# ---- Hostile uses, in a fresh interpreter ------------------------------------------------------

def test_hostile_uses_do_not_crash():
    code = """
        import gc, threading, time
        from zelvo.utils.strings import wrap_split
        from zelvo.utils.yaml.markup import Processor

        class Text(str):
            def split(self, sep):
                g = self.gen
                del self.gen                  # the last reference but the caller's
                gc.collect()
                for call in (g.close, lambda: g.throw(KeyError), lambda: next(g), lambda: g.send(None)):
                    try:
                        call()
                    except ValueError:
                        pass
                return str.split(self, sep)

        t = Text("a.b.c"); g = wrap_split(t, ".", 2); t.gen = g
        assert list(g) == ["a.", "b.", "c"]

        class Name(str):
            pass

        for i in range(200):              # cycles through the state and through a name
            t = Text("a.b"); g = wrap_split(t); t.gen = g
            n = Name("n"); n.gen = g; g.__name__ = n
            if i % 2:
                g.close()
            del t, g, n
        gc.collect()

        class Slow(Processor):
            def _process_str(self, data, index, locations=None):
                if data == "slow":
                    time.sleep(0.05)          # lets go of the GIL while the step runs
                return super()._process_str(data, index, locations=locations)

        p = Slow(); p({})
        entries = p._iter_mutable_mapping({"slow": 1, "b": 2}, [])
        refused = []
        def other():
            time.sleep(0.01)
            for call in (entries.close, lambda: entries.throw(KeyError), lambda: next(entries)):
                try:
                    call()
                except ValueError as exc:
                    refused.append(str(exc))
        thread = threading.Thread(target=other); thread.start()
        assert list(entries) == [("slow", 1), ("b", 2)]
        thread.join()
        assert refused == ["generator already executing"] * 3, refused

        try:
            raise KeyError("k")
        except KeyError as exc:
            tb = exc.__traceback__
        g = wrap_split("a.b.c", ".", 2)
        next(g)
        try:
            g.throw(ValueError, ValueError("x"), tb)
        except ValueError as exc:
            assert exc.__traceback__ is not None
        del g
        gc.collect()
        print("ok")
    """
    env = dict(os.environ, PYTHONMALLOC="debug")
    assert run_python(code, env=env, options=("-W", "ignore::DeprecationWarning")).stdout.strip() == "ok"
