"""Hostile objects, and a sweep that hands them to every public callable of a module.

Run as a script in a fresh interpreter by tests/test_robustness_hostile.py:

    python hostile.py MODULE [SECTION ...]     (default: every section)

The sections:
- plain: every use of the module (tests/hostile_uses.py) once, untouched; each must succeed.
- junk, hostile: every public function, class and method given junk, impostors and hostile
  containers, strings and numbers (methods that raise, give junk, re-enter or mutate).
- globals: every module-level name rebound to junk, then the callables called.
- mixins: every public class subclassed with a mixin on either side, its methods called.
- attributes: real instances, each attribute of the instance and each data attribute of its class
  rebound to a value of another SHAPE (a list for a tuple, a tuple whose iteration disagrees with
  its indexes, a text whose methods give other shapes, a generator, pairs, data that contains
  itself, data nested DEEP levels...), then the instance used.
- overrides: every overridable method of every public class overridden in a subclass to give each
  SHAPE of what the base gives, then the subclass used.
- contexts: every module-level callable and module, and the built-ins looked up through the
  module, replaced by factories of context managers that swallow errors in `__exit__` (or give a
  truth that raises, or raise in `__enter__` or `__exit__`), then every use.
- shapes: every module-level name replaced by one of another shape (classes by subclasses and by
  stand-ins whose results have other shapes, functions and objects likewise, data reshaped), then
  every use.
- collector: every object of ours that takes part in collection (the functions the module holds,
  the functions and generators it makes at call time) put in a cycle that the collector frees; a
  finaliser reaches the object through a weak reference while the collector clears the cycle and
  uses it in every way, and keeps it, to use it in every way again once it is cleared.

Every call may return or raise any exception; the process must neither crash nor hang, and no call
may run past INTERRUPT_SECONDS. Each case is announced on stderr before it runs (so a crash names
its case), faulthandler's watchdog turns a hang into a traceback, stdout has a line per section
(`SECTION: calls N`, or `SECTION: nothing to sweep`), the `interrupted:` and `failed:` lines, and
last the calls made in all.
"""
import collections.abc
import copy
import faulthandler
import gc
import importlib
import inspect
import itertools
import os
import pickle
import re
import signal
import sys
import threading
import types
import weakref
import zlib

import hostile_uses

# A call still running after INTERRUPT_SECONDS is interrupted (a mapping that claims to hold every
# key may make a search run as long as its documented bound, as it would in Python); one that does
# not end within HANG_SECONDS after that has hung. tools/sanitize, whose builds run several times
# slower, sets ZELVO_SANITIZE_TIME_FACTOR to lengthen the first.
INTERRUPT_SECONDS = 1.0 * float(os.environ.get("ZELVO_SANITIZE_TIME_FACTOR") or 1)
HANG_SECONDS = 30
# The default sweep is a sample that keeps the test run short; ZELVO_HOSTILE_FULL=1 makes it
# whole. The hostile section hands each callable every STRIDE-th kind (a different share to each
# callable, all of them over the module); the globals section rebinds each name to one junk. The
# sections on real instances try every attribute, method and name with every shape, but run only a
# recipe's main use and one other on each (`sample_uses`); methods of bases from other packages get
# every STRIDE-th shape, and the contexts that misbehave otherwise than by swallowing one use.
FULL = os.environ.get("ZELVO_HOSTILE_FULL", "") not in ("", "0")
STRIDE = 1 if FULL else 16


SECTIONS = ["plain", "junk", "hostile", "globals", "mixins", "attributes", "overrides", "contexts", "shapes",
            "collector"]


class TookTooLong(BaseException):
    """Raised into a call that ran longer than INTERRUPT_SECONDS."""


IN_CALL = [False]


def interrupt(signum, frame):
    if IN_CALL[0]:
        IN_CALL[0] = False
        raise TookTooLong()


class Hostile(Exception):
    """What the hostile methods raise."""


# The call being made, re-entered by the hostile methods that re-enter.
REENTRY = threading.local()


def reenter():
    call = getattr(REENTRY, "call", None)
    depth = getattr(REENTRY, "depth", 0)
    if call is None or depth > 3:  # deeper re-entry is the RecursionError cases' business
        return
    REENTRY.depth = depth + 1
    try:
        call()
    except BaseException:
        pass
    finally:
        REENTRY.depth = depth


JUNK = [None, 7, -1, 10**30, "", "junk", b"x", 1.5, float("nan"), object(), [1, [2]], {"k": object()}, (1, 2)]


def behaviour(mode, junk, normal):
    """A method body: raise, return junk, re-enter the call, or mutate `self` (through `normal`'s
    first argument) before doing what the base does."""
    if mode == "raise":
        def method(self, *args, **kwargs):
            raise Hostile("hostile")
    elif mode == "junk":
        def method(self, *args, **kwargs):
            if normal.__name__ == "__getitem__":
                # Junk for what the container holds; the rest missing as before: a container that
                # claims every key or index would keep any search or iteration going for ever, in
                # Python as in the modules.
                normal(self, *args, **kwargs)
            return junk
    elif mode == "reenter":
        def method(self, *args, **kwargs):
            reenter()
            return normal(self, *args, **kwargs)
    elif mode == "mutate":
        def method(self, *args, **kwargs):
            mutate(self)
            return normal(self, *args, **kwargs)
    else:
        raise ValueError(mode)
    return method


def mutate(obj):
    """Changes a container in the middle of a call: empties it and puts other entries in."""
    try:
        if isinstance(obj, dict):
            dict.clear(obj)
            for i in range(20):
                dict.__setitem__(obj, f"new{i}", [i])
        elif isinstance(obj, list):
            list.clear(obj)
            list.extend(obj, [[i] for i in range(20)])
        elif hasattr(obj, "data"):
            obj.data = type(obj.data)()
    except BaseException:
        pass


MAPPING_METHODS = ["__getitem__", "__iter__", "keys", "items", "values", "__len__", "__contains__", "get",
                   "__eq__", "copy", "__bool__", "__reversed__", "__or__"]
SEQUENCE_METHODS = ["__getitem__", "__iter__", "__len__", "__contains__", "__eq__", "__bool__", "__reversed__",
                    "index", "count", "copy", "__add__"]
STR_METHODS = ["__eq__", "__hash__", "__str__", "__repr__", "__lt__", "__len__", "__iter__", "__getitem__",
               "lower", "upper", "split", "strip", "startswith", "replace", "__contains__", "encode", "format",
               "__format__", "join", "__add__", "__mod__", "__bool__"]
SCALAR_METHODS = ["__index__", "__int__", "__float__", "__eq__", "__lt__", "__gt__", "__le__", "__ge__", "__hash__",
                  "__str__", "__repr__", "__bool__", "__len__", "__iter__", "__getattr__", "__add__", "__sub__",
                  "__call__", "__getitem__"]


class AbcMapping(collections.abc.Mapping):
    def __init__(self, data):
        self.data = dict(data)

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class AbcMutableMapping(AbcMapping, collections.abc.MutableMapping):
    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]


class AbcSequence(collections.abc.Sequence):
    def __init__(self, data):
        self.data = list(data)

    def __getitem__(self, index):
        return self.data[index]

    def __len__(self):
        return len(self.data)


class Scalar:
    """A plain object with a value, for the scalar hostile kinds."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return 3

    def __int__(self):
        return 3

    def __float__(self):
        return 3.0

    def __str__(self):
        return "a"

    def __repr__(self):
        return "Scalar()"

    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return 3

    def __lt__(self, other):
        return False

    __gt__ = __le__ = __ge__ = __lt__

    def __bool__(self):
        return True

    def __len__(self):
        return 1

    def __iter__(self):
        return iter(["a"])

    def __add__(self, other):
        return other

    __sub__ = __add__

    def __call__(self, *args, **kwargs):
        return None

    def __getitem__(self, key):
        return "a"

    def __getattr__(self, name):
        raise AttributeError(name)


MAPPING_DATA = {"a": {"b": [1, "x"]}, "%EXTEND_LIST{l}": [1], "l": [2], 1: "one", "k": "v"}
SEQUENCE_DATA = ["a", {"b": 1}, [1, 2], "x=y", 3]


def hostile_kinds():
    """(name, factory) of every hostile object; each factory makes a fresh one."""
    kinds = []
    bases = [("dict", dict, MAPPING_METHODS, MAPPING_DATA), ("Mapping", AbcMapping, MAPPING_METHODS, MAPPING_DATA),
             ("MutableMapping", AbcMutableMapping, MAPPING_METHODS, MAPPING_DATA),
             ("list", list, SEQUENCE_METHODS, SEQUENCE_DATA), ("Sequence", AbcSequence, SEQUENCE_METHODS, SEQUENCE_DATA),
             ("str", str, STR_METHODS, "a.b=c"), ("int", int, SCALAR_METHODS, 3),
             ("object", Scalar, SCALAR_METHODS, None)]
    for base_name, base, methods, data in bases:
        for method in methods:
            normal = getattr(base, method, None)
            if normal is None:
                continue
            modes = ["raise", "junk", "reenter"] + (["mutate"] if base_name in ("dict", "list", "MutableMapping",
                                                                                 "Mapping", "Sequence") else [])
            for mode in modes:
                junks = JUNK[:4] if mode == "junk" else [None]
                for junk in junks:
                    cls = type(f"{base_name}_{method}_{mode}", (base,), {method: behaviour(mode, junk, normal)})
                    if method == "__eq__":
                        cls.__hash__ = base.__hash__
                    name = f"{base_name}.{method} {mode}" + (f" {junk!r}" if mode == "junk" else "")
                    kinds.append((name, (lambda cls=cls, data=data: cls(data))))
    kinds.append(("self-containing dict", self_containing_dict))
    kinds.append(("self-containing list", self_containing_list))
    kinds.append(("dict in its own list", dict_in_own_list))
    return kinds


def impostor(cls):
    """An object that claims to be an instance of `cls` and is nothing like one."""

    class Impostor:
        __class__ = property(lambda self: cls)

        def __repr__(self):
            return f"impostor of {cls.__name__}"

    return Impostor()


def self_containing_dict():
    d = {"a": 1, "%EXTEND_LIST{a}": [1]}
    d["self"] = d
    return d


def self_containing_list():
    items = ["a"]
    items.append(items)
    return items


def dict_in_own_list():
    d = {"a": 1}
    d["l"] = [d, {"x": d}]
    return d


# ---- The callables of a module ------------------------------------------------------------------

# Callables a sweep leaves alone: they wait for input, signal the process, go to the network (host
# names included) or write to the disk where the hostile object can name any place.
SKIP = {"ask_for_input", "sigint_handler", "send", "put", "get", "copy_from_device", "copy_to_device",
        "deletefile", "renamefile", "chmod", "load_module_from_file", "install", "getspace", "dir", "stat",
        "translate_host"}


def public_callables(module):
    """(qualified name, callable, number of parameters to fill) for every public function, class and
    method of `module` (methods taken from the class, so `self` is one of the hostile objects too)."""
    found = []
    for name, obj in sorted(vars(module).items()):
        if name.startswith("__") or name in SKIP or not callable(obj):
            continue
        owner = getattr(obj, "__module__", None)
        if owner != module.__name__:
            continue
        found.append((name, obj, arity(obj)))
        if isinstance(obj, type):
            for attr_name, attr in sorted(vars(obj).items()):
                if attr_name in SKIP or attr_name in ("__new__", "__init_subclass__", "__class_getitem__",
                                                      "__subclasshook__", "__del__"):
                    continue
                target = getattr(obj, attr_name, None)
                if isinstance(attr, property):
                    for part, fn in (("fget", attr.fget), ("fset", attr.fset)):
                        if fn is not None:
                            found.append((f"{name}.{attr_name}.{part}", fn, arity(fn)))
                elif callable(target) and not isinstance(target, type):
                    found.append((f"{name}.{attr_name}", target, arity(target)))
    return found


def arity(fn):
    try:
        params = inspect.signature(fn).parameters.values()
    except (TypeError, ValueError):
        return 2
    required = [p for p in params if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    return max(1, len(required))


def mixin_subclasses(module):
    """Every public class of the module subclassed with a mixin on either side."""

    class Mixin:
        flavour = "mixin"

        def describe(self):
            return self.flavour

    made = []
    for name, obj in sorted(vars(module).items()):
        if isinstance(obj, type) and getattr(obj, "__module__", None) == module.__name__ and not name.startswith("__"):
            for layout in ("after", "before"):
                try:
                    bases = (obj, Mixin) if layout == "after" else (Mixin, obj)
                    made.append((f"{name} + mixin {layout}", type(f"{name}Sub", bases, {})))
                except TypeError:
                    pass  # a layout the interpreter refuses
    return made


# ---- Results and attributes of other shapes -----------------------------------------------------
#
# A shape turns a value into one of another shape that a caller could plausibly hand over in its
# place: a list for a tuple, a tuple whose iteration disagrees with its indexes, a text whose
# methods give other shapes, a generator, pairs for a mapping, data that contains itself, data
# nested far deeper than any walk should go unguarded.

DEEP = 100_000  # the depth of the "deep" shape: far past any recursion limit a walk may rely on


class OddTuple(tuple):
    """A tuple whose iteration gives other items than its indexes: the items reversed, then one more."""

    def __iter__(self):
        items = list(tuple.__iter__(self))
        items.reverse()
        items.append("odd")
        return iter(items)


def _odd(method, convert):
    def odd(self, *args, **kwargs):
        return convert(method(self, *args, **kwargs))

    odd.__name__ = method.__name__
    return odd


class OddStr(str):
    """A text whose methods give other shapes: `split` a tuple, `partition` a list, the texts it
    derives texts of this class, `encode` a bytearray, `startswith` an int."""

    split = _odd(str.split, tuple)
    rsplit = _odd(str.rsplit, tuple)
    splitlines = _odd(str.splitlines, tuple)
    partition = _odd(str.partition, list)
    rpartition = _odd(str.rpartition, list)
    encode = _odd(str.encode, bytearray)
    startswith = _odd(str.startswith, int)
    endswith = _odd(str.endswith, int)

    def __iter__(self):
        return iter([OddStr(c) for c in str.__str__(self)])


for _name in ("strip", "lstrip", "rstrip", "lower", "upper", "casefold", "replace", "format", "join", "title",
              "__getitem__", "__add__", "__mod__", "__mul__", "zfill", "expandtabs"):
    setattr(OddStr, _name, _odd(getattr(str, _name), OddStr))


def odd_text(value):
    if isinstance(value, str):
        return OddStr(value)
    if isinstance(value, tuple):
        return [odd_text(v) for v in value]
    return value


class OddMatch:
    """Stands in for a match: its groups are OddStr texts, `groups` a list, `groupdict` pairs and
    `span` a list."""

    def __init__(self, match):
        self._match = match
        self.string = OddStr(match.string)
        self.re, self.pos, self.endpos = match.re, match.pos, match.endpos
        self.lastindex, self.lastgroup = match.lastindex, match.lastgroup

    def group(self, *indexes):
        return odd_text(self._match.group(*indexes))

    def __getitem__(self, index):
        return odd_text(self._match[index])

    def groups(self, default=None):
        return [odd_text(g) for g in self._match.groups(default)]

    def groupdict(self, default=None):
        return [[k, odd_text(v)] for k, v in self._match.groupdict(default).items()]

    def span(self, *group):
        return list(self._match.span(*group))

    def start(self, *group):
        return self._match.start(*group)

    def end(self, *group):
        return self._match.end(*group)

    def expand(self, template):
        return OddStr(self._match.expand(template))


MATCH = type(re.match("", ""))


def rebuild(value, tuples=None, lists=None, texts=None, match=None, depth=0, memo=None):
    """`value` with the tuples, lists, texts and matches inside it (20 levels down, mapping values
    included) made by the given functions; the rest as it is."""
    if memo is None:
        memo = {}
    if id(value) in memo:
        return memo[id(value)]
    if depth > 20:
        return value
    again = (lambda v: rebuild(v, tuples, lists, texts, match, depth + 1, memo))
    if isinstance(value, MATCH):
        return match(value) if match else value
    if isinstance(value, str):
        return texts(value) if texts else value
    if isinstance(value, tuple) and tuples:
        return tuples([again(v) for v in value])
    if isinstance(value, list) and lists:
        made = lists([])
        memo[id(value)] = made
        items = [again(v) for v in value]
        try:
            made.extend(items)
        except AttributeError:
            made = lists(items)
        return made
    if isinstance(value, dict):
        try:
            made = copy.copy(value)
        except Exception:
            made = dict(value)
        memo[id(value)] = made
        try:
            for key, item in list(made.items()):
                made[key] = again(item)
        except Exception:
            pass
        return made
    if isinstance(value, collections.abc.Iterator) and (lists or tuples):
        return iter([again(v) for v in value])  # still an iterator, of items of the other shapes
    if isinstance(value, (set, frozenset)) and lists:
        return lists([again(v) for v in value])
    return value


def as_pairs(value, depth=0):
    if isinstance(value, dict) and depth < 20:
        return [[k, as_pairs(v, depth + 1)] for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [[v, [v]] for v in value]
    return [[value, value]]


def as_generator(value):
    try:
        items = list(value) if not isinstance(value, (str, bytes)) else [value]
    except Exception:
        items = [value]
    return (item for item in items)


def self_containing(value):
    if isinstance(value, dict):
        made = dict(value)
        made["self"] = made
        return made
    made = list(value) if isinstance(value, (list, tuple)) else [value]
    made.append(made)
    return made


def as_abc(value):
    if isinstance(value, dict):
        return AbcMapping(value)
    if isinstance(value, (list, tuple, str)):
        return AbcSequence(value)
    return AbcMapping({"value": value})


DEEP_CHAIN = []


def deep(value):
    """`value`, beside a list nested DEEP levels deep (made once: every case shares it)."""
    if not DEEP_CHAIN:
        made = []
        for _ in range(DEEP):
            made = [made]
        DEEP_CHAIN.append(made)
    return [value, DEEP_CHAIN[0]]


SHAPES = [
    ("None", lambda v: None),
    ("text", lambda v: "a.b"),
    ("number", lambda v: 3),
    ("list", lambda v: rebuild(v, tuples=list, lists=list, match=lambda m: [m.group(0), *m.groups()])),
    ("tuple subclass", lambda v: rebuild(v, tuples=OddTuple, lists=OddTuple,
                                         match=lambda m: OddTuple((m.group(0), *m.groups())))),
    ("str subclass", lambda v: rebuild(v, texts=OddStr, match=OddMatch)),
    ("generator", as_generator),
    ("pairs", as_pairs),
    ("self-containing", self_containing),
    ("abc", as_abc),
    ("deep", deep),
]


def sampled(items, key):
    """The whole list in the full sweep; else every STRIDE-th item, from an offset that `key` picks."""
    if FULL:
        return list(items)
    items = list(items)
    return items[zlib.crc32(key.encode()) % STRIDE::STRIDE]


# ---- Context managers that swallow ---------------------------------------------------------------


class Raiser:
    """What a swallowing context hands to its body: every attribute is a method that raises."""

    def __getattr__(self, name):
        def method(*args, **kwargs):
            raise Hostile(f"{name} refused")

        return method


class BadTruth:
    def __bool__(self):
        raise Hostile("no truth")


class Context:
    """A context manager: `enter` gives what its body gets (or raises), `exit` what `__exit__` returns
    (or raises)."""

    def __init__(self, enter, exit):
        self._enter, self._exit = enter, exit

    def __enter__(self):
        return self._enter()

    def __exit__(self, *exc):
        return self._exit(*exc)

    def __getattr__(self, name):  # a context that is also used as the object itself
        return getattr(self._enter(), name)


def _raise(*args):
    raise Hostile("refused")


def around_real(real, exit):
    """A factory like `real` whose objects are used through a context that enters the real one and
    leaves it with `exit`."""

    def factory(*args, **kwargs):
        made = real(*args, **kwargs)

        def enter():
            enter_made = getattr(type(made), "__enter__", None)
            return enter_made(made) if enter_made is not None else made

        def leave(*exc):
            leave_made = getattr(type(made), "__exit__", None)
            if leave_made is not None:
                try:
                    leave_made(made, *exc)
                except Exception:
                    pass
            return exit(*exc)

        return Context(enter, leave)

    return factory


# A context manager that swallows, as an argument too: its body is refused, and so is every method.
JUNK.append(Context(Raiser, lambda *exc: True))

# name -> factory of context managers, given the real object (or None).
CONTEXTS = [
    ("swallows, body refused", lambda real: lambda *a, **k: Context(Raiser, lambda *exc: True)),
    ("swallows the real one's errors", lambda real: around_real(real, lambda *exc: True) if callable(real) else None),
    ("swallows, truth refused", lambda real: lambda *a, **k: Context(Raiser, lambda *exc: BadTruth())),
    ("swallows, with a number", lambda real: lambda *a, **k: Context(Raiser, lambda *exc: 2)),
    ("exit raises", lambda real: lambda *a, **k: Context(Raiser, _raise)),
    ("enter raises", lambda real: lambda *a, **k: Context(_raise, lambda *exc: True)),
]


class Stand(types.ModuleType):
    """Stands in for a module or an object: every attribute that `wrap` turns into something else
    is that, the rest is the real attribute."""

    def __init__(self, real, wrap):
        super().__init__(getattr(real, "__name__", type(real).__name__))
        self.__dict__["_real"] = real
        self.__dict__["_wrap"] = wrap

    def __getattr__(self, name):
        attr = getattr(self.__dict__["_real"], name)
        made = self.__dict__["_wrap"](attr)
        return attr if made is None else made


def stand_in_names(module):
    """The module-level names that the module may call or use as a context: its callables and
    modules, and the built-ins it may look up through its namespace."""
    names = [n for n, v in vars(module).items()
             if not (n.startswith("__") and n.endswith("__")) and (callable(v) or isinstance(v, types.ModuleType))]
    return sorted(names) + [n for n in ("open", "print", "input", "len", "isinstance") if n not in vars(module)]


def builtin_of(name):
    import builtins
    return getattr(builtins, name, None)


# ---- Module-level names of other shapes ------------------------------------------------------------


# A case's replaced methods and functions give junk this many times, then raise: code that calls
# them until they give what it waits for (PyYAML's scanner, say) would wait for ever, in Python as
# in the modules.
JUNK_BUDGET = 200
JUNK_GIVEN = [0]


def give(shape, value):
    if JUNK_GIVEN[0] >= JUNK_BUDGET:
        raise Hostile("no more junk in this case")
    JUNK_GIVEN[0] += 1
    return shape(value)


def reshaped_call(shape, real, *args, **kwargs):
    """`shape` of what `real(*args, **kwargs)` gives. Its errors that end a look-up or an iteration
    pass through; any other error gives junk too (the replacement takes what the real one refuses)."""
    try:
        value = real(*args, **kwargs)
    except (LookupError, StopIteration, AttributeError, Hostile):
        raise
    except Exception:
        value = None
    return give(shape, value)


def reshaping_function(real, shape):
    def reshaped(*args, **kwargs):
        return reshaped_call(shape, real, *args, **kwargs)

    return reshaped


def reshaping_subclass(cls, shape, only=None):
    """A subclass of `cls` whose methods give `shape` of what the base's give (the base's errors
    pass through), or None where `cls` cannot be subclassed."""
    namespace = {}
    for name, attr in overridable(cls):
        if only is None or name == only:
            made = reshaped_attribute(attr, shape)
            if made is not None:
                namespace[name] = made
    try:
        return type(cls.__name__, (cls,), namespace)
    except Exception:
        return None


NEVER_OVERRIDDEN = {"__init__", "__new__", "__init_subclass__", "__class_getitem__", "__subclasshook__", "__del__",
                    "__getattribute__", "__setattr__", "__delattr__", "__class__", "__dict__", "__weakref__",
                    "__slots__", "__module__", "__doc__", "__qualname__", "__reduce__", "__reduce_ex__",
                    "__getstate__", "__setstate__", "__sizeof__", "__abstractmethods__", "_abc_impl",
                    "__getnewargs__", "__getnewargs_ex__", "__instancecheck__", "__subclasscheck__"}
# The methods of built-in bases that code may call on an instance of a subclass.
BUILTIN_METHODS = {
    dict: ["keys", "items", "values", "get", "__getitem__", "__iter__", "__len__", "__contains__", "copy",
           "setdefault", "pop", "update", "__eq__"],
    str: ["split", "strip", "lower", "upper", "startswith", "replace", "format", "join", "__getitem__", "__iter__",
          "__len__", "__str__", "__eq__", "__hash__"],
    tuple: ["__iter__", "__getitem__", "__len__", "__eq__", "__hash__", "index", "count"],
    list: ["__iter__", "__getitem__", "__len__", "append", "extend", "copy", "__eq__"],
}


def overridable(cls):
    """(name, attribute) of every method and property a subclass of `cls` may override: those of
    its Python classes, and the common ones of its built-in bases."""
    seen = {}
    for klass in cls.__mro__:
        if klass is object:
            continue
        if klass in BUILTIN_METHODS:
            names = BUILTIN_METHODS[klass]
        elif klass.__module__ == "builtins":
            continue
        else:
            names = list(vars(klass))
        for name in names:
            if name in seen or name in NEVER_OVERRIDDEN:
                continue
            attr = vars(klass).get(name)
            if attr is None:
                continue
            if isinstance(attr, (property, classmethod, staticmethod)) or callable(attr):
                if isinstance(attr, type):
                    continue
                seen[name] = attr
    return sorted(seen.items())


def reshaped_attribute(attr, shape):
    """What overrides `attr` (a function, property, classmethod or staticmethod) in a subclass:
    the same call, whose result is given in `shape`."""
    if isinstance(attr, property):
        fget = attr.fget
        if fget is None:
            return None
        return property(lambda self: reshaped_call(shape, fget, self), attr.fset, attr.fdel)
    if isinstance(attr, classmethod):
        func = attr.__func__
        return classmethod(lambda cls, *args, **kwargs: reshaped_call(shape, func, cls, *args, **kwargs))
    if isinstance(attr, staticmethod):
        func = attr.__func__
        return staticmethod(lambda *args, **kwargs: reshaped_call(shape, func, *args, **kwargs))
    if callable(attr):
        def method(self, *args, **kwargs):
            return reshaped_call(shape, attr, self, *args, **kwargs)

        method.__name__ = getattr(attr, "__name__", "method")
        return method
    return None


def unshaped(value):
    """`value` with the lists inside it made tuples again: what a stand-in hands back to the real
    object it stands for, which may take only tuples (OddTuple included)."""
    return rebuild(value, tuples=tuple, lists=tuple)


def duck_class(cls, shape):
    """A class that is no subclass of `cls` but stands for it: each instance holds a real one and
    forwards every call to it, the arguments' lists made tuples again and the results given in
    `shape` (the real one's errors as in `reshaped_call`)."""

    def init(self, *args, **kwargs):
        self.__dict__["_real"] = cls(*unshaped(list(args)), **kwargs)

    def forward(name):
        def method(self, *args, **kwargs):
            real = getattr(self.__dict__["_real"], name)
            return reshaped_call(shape, real, *unshaped(list(args)), **kwargs)

        return method

    def getattr_(self, name):
        attr = getattr(self.__dict__["_real"], name)
        if callable(attr):
            return lambda *args, **kwargs: reshaped_call(shape, attr, *unshaped(list(args)), **kwargs)
        return give(shape, attr)

    namespace = {"__init__": init, "__getattr__": getattr_}
    for name in ("__getitem__", "__iter__", "__len__", "__contains__", "__call__", "__setitem__", "__enter__",
                 "__exit__"):
        if hasattr(cls, name):
            namespace[name] = forward(name)
    return type(f"{cls.__name__}Duck", (), namespace)


def reshaping_stand_in(value, shape, duck=False):
    """What replaces the module-level `value` by one whose results (or whose own value) have
    another shape, or None."""
    if isinstance(value, type):
        if issubclass(value, BaseException):
            return None
        if duck:
            return duck_class(value, shape)
        return reshaping_subclass(value, shape) or reshaping_function(value, shape)
    if isinstance(value, types.ModuleType) or isinstance(value, re.Pattern) or (
            not isinstance(value, (str, bytes, int, float, tuple, list, dict, type(None))) and not callable(value)):
        return Stand(value, lambda attr: reshaping_function(attr, shape) if callable(attr) and not isinstance(
            attr, type) else None)
    if callable(value):
        return reshaping_function(value, shape)
    return shape(value)


def recipe_targets(module):
    """(class name, class, make, uses) of every recipe, and the names of public classes without one."""
    have = {}
    for cls_name, make, uses in hostile_uses.recipes(module.__name__):
        have[cls_name] = (cls_name, getattr(module, cls_name), make, uses)
    public = [n for n, v in vars(module).items() if isinstance(v, type) and not n.startswith("__")
              and getattr(v, "__module__", None) == module.__name__]
    return [have[n] for n in sorted(have)], [n for n in public if n not in have]


def class_data_attributes(cls):
    """The data attributes of `cls` and of its bases from the same package (read through the
    instance or the class): name -> value."""
    found = {}
    for klass in reversed(cls.__mro__):
        if not klass.__module__.startswith("zelvo"):
            continue
        for name, value in vars(klass).items():
            if name in NEVER_OVERRIDDEN or (name.startswith("__") and name.endswith("__")):
                continue
            if callable(value) or isinstance(value, (property, classmethod, staticmethod)):
                continue
            found[name] = value
    return found


def sample_uses(uses, key):
    """The uses a case runs: every one in the full sweep; else the first (a recipe's main use) and
    one of the others, picked by `key`."""
    items = list(uses.items()) if isinstance(uses, dict) else list(uses)
    if FULL or len(items) < 2:
        return items
    rest = items[1:]
    return [items[0], rest[zlib.crc32(key.encode()) % len(rest)]]


def attr_owner(cls, name):
    for klass in cls.__mro__:
        if name in vars(klass):
            return klass
    return cls


def make_with_class_attribute(spec):
    """An instance of a subclass whose class attribute `name` has `shape` of the base's value."""
    cls, name, shape, make = spec
    sub = type(cls.__name__, (cls,), {name: shape(getattr(cls, name))})
    return make(sub)


def stand_in_and_use(module, name, real, present, shape, duck, use):
    """`use()` while the module-level `name` is replaced by one of another shape."""
    stand = reshaping_stand_in(real, shape, duck)
    if stand is None and real is not None:
        return None
    setattr(module, name, stand)
    try:
        return use()
    finally:
        if present:
            setattr(module, name, real)
        else:
            delattr(module, name)


def run_use(make, cls, use, before=None):
    """Makes an instance of `cls`, hands it to `before`, then to `use`."""
    obj = make(cls)
    if before is not None:
        before(obj)
    return use(obj)


# ---- The clear-time probe -----------------------------------------------------------------------
#
# An object of ours is put in a cycle with a holder that it reaches (through its arguments, what it
# carries, or its own `__dict__`) and a trigger held by the holder.  The collector runs the
# trigger's finaliser before it clears anything: it hands the holder a probe that reaches the
# object through a weak reference.  The probe's finaliser runs when the holder's attributes are
# released (the probe's first, while the object still lives), which happens while the collector
# clears the cycle: it uses the object in every way and keeps it, so that once the collection is
# over the object, cleared, is used in every way again.


class Holder:
    """Closes a cycle through a probed object."""


PROBED = []  # the labels of the objects that a probe reached
CLEARED = []  # (label, object) kept by the probes of the collection under way


class ClearTimeProbe:
    def __init__(self, label, ref, uses):
        self.label, self.ref, self.uses = label, ref, uses

    def __del__(self):
        obj = self.ref()
        if obj is None:
            return
        PROBED.append(self.label)
        if self.uses:
            use_every_way(obj, self.label, "while the collector clears it")
        CLEARED.append((self.label, obj))


class ClearTimeTrigger:
    def __init__(self, holder, label, uses):
        self.holder, self.label, self.uses = holder, label, uses

    def __del__(self):
        self.holder.probe = ClearTimeProbe(self.label, weakref.ref(self.holder.obj), self.uses)


def clear_time_uses(obj, label):
    """(what, use) for every way of using `obj`: its texts, hash, truth and comparisons, pickling
    and copying, a weak reference, every attribute read and every method called without
    arguments, attributes written; a callable called (unless its label names a callable that the
    sweeps leave alone), bound and inspected; an iterator stepped, sent to, thrown into, closed."""
    uses = [("repr", repr), ("str", str), ("hash", hash), ("bool", bool), ("==", lambda o: o == o),
            ("!=", lambda o: o != JUNK[3]), ("<", lambda o: o < o), ("__reduce__", lambda o: o.__reduce__()),
            ("__reduce_ex__", lambda o: o.__reduce_ex__(2)), ("pickle", pickle.dumps), ("copy", copy.copy),
            ("deepcopy", copy.deepcopy), ("weak reference", lambda o: weakref.ref(o)()), ("dir", dir),
            ("vars", vars)]
    skipped = label.rsplit(".", 1)[-1] in SKIP
    try:
        names = dir(obj)
    except BaseException:
        names = []
    for name in names:
        uses.append((f".{name}", lambda o, name=name: getattr(o, name)))
        if not (skipped and name == "__call__"):
            uses.append((f".{name}()", lambda o, name=name: getattr(o, name)()))
    for name, value in (("__name__", "renamed"), ("__qualname__", "Renamed.renamed"), ("__doc__", None),
                        ("__defaults__", ("a",)), ("__kwdefaults__", {}), ("__annotations__", {}), ("extra", 1)):
        uses.append((f"set {name}", lambda o, name=name, value=value: setattr(o, name, value)))
    if callable(obj) and not skipped:
        n = arity(obj)
        uses += [("call", lambda o: o(*["a"] * n)), ("call without arguments", lambda o: o()),
                 ("call with too many", lambda o: o(*range(12))), ("call by keyword", lambda o: o(no_such=1)),
                 ("call bound", lambda o: o.__get__(Holder(), Holder)(*["a"] * (n - 1))),
                 ("signature", inspect.signature)]
    if isinstance(obj, collections.abc.Iterator):
        uses += [("next", next), ("send", lambda o: o.send(None)), ("send a value", lambda o: o.send(1)),
                 ("throw", lambda o: o.throw(Hostile("thrown"))), ("close", lambda o: o.close()),
                 ("list", lambda o: list(itertools.islice(o, 5)))]
    return uses


USE = "  use: "  # what starts the line that announces one use of a probed object on stderr


def use_every_way(obj, label, when):
    for what, use in clear_time_uses(obj, label):
        sys.stderr.write(f"{USE}{label} {when}: {what}\n")
        sys.stderr.flush()
        try:
            use(obj)
        except BaseException:
            pass


def collect_cycles(make, uses=True):
    """Puts every object that `make()` gives, as (label, object, holder), in a cycle through its
    holder (none: a new one in the object's own `__dict__`) and lets the collector free the cycles,
    the probes using each object as they reach it unless `uses` is false; gives the objects that
    the probes kept, cleared, as (label, object)."""
    del CLEARED[:]
    build_cycles(make, uses)
    gc.collect()
    kept = CLEARED[:]
    del CLEARED[:]
    return kept


def build_cycles(make, uses):
    for label, obj, holder in make():
        if holder is None:
            holder = Holder()
            obj.clear_time_holder = holder
        holder.probe = None  # first: released first
        holder.obj = obj
        holder.trigger = ClearTimeTrigger(holder, label, uses)


def probe_collection(make):
    """The probes of a collection of the cycles through what `make()` gives, then every use of the
    objects they kept, cleared."""
    for label, obj in collect_cycles(make):
        use_every_way(obj, label, "once cleared")


def is_ours(obj, module):
    """Whether `obj` is one of the module's functions."""
    kind = type(obj)
    return kind is not types.FunctionType and repr(kind) == f"<class '{module.__name__}.function'>"


def forget(mapping, value):
    """Removes every entry of the dict `mapping` whose value is `value`: through the class whose
    namespace it is, if any, so that the interpreter's caches of the class learn of it."""
    owners = [r for r in gc.get_referrers(mapping) if isinstance(r, type) and gc.get_referents(vars(r)) == [mapping]]
    for key in [k for k, v in mapping.items() if v is value]:
        if owners:
            delattr(owners[0], key)
        else:
            del mapping[key]


def held_functions(module):
    """(label, take) for each entry of the module's namespace and of its classes' namespaces that
    holds functions of ours (a function, a class or static method, a property); `take()` removes
    the entry, and every entry of a dict that holds one of its functions, and gives its functions
    as (label, function, None)."""
    found = []

    def add(label, namespace_of, name, entry):
        if isinstance(entry, property):
            functions = [(f"{label}.{part}", fn) for part, fn in (("fget", entry.fget), ("fset", entry.fset),
                                                                  ("fdel", entry.fdel)) if is_ours(fn, module)]
        elif isinstance(entry, (classmethod, staticmethod)):
            functions = [(label, entry.__func__)] if is_ours(entry.__func__, module) else []
        else:
            functions = [(label, entry)] if is_ours(entry, module) else []
        if functions:
            def take(namespace_of=namespace_of, name=name, labels=[lb for lb, _ in functions]):
                namespace = namespace_of()
                entry = vars(namespace)[name]
                delattr(namespace, name)
                if isinstance(entry, property):
                    fns = [entry.fget, entry.fset, entry.fdel]
                elif isinstance(entry, (classmethod, staticmethod)):
                    fns = [entry.__func__]
                else:
                    fns = [entry]
                fns = [fn for fn in fns if is_ours(fn, module)]
                for fn in fns:  # out of the registries that hold it too (a representer, an import)
                    for holder in gc.get_referrers(fn):
                        if isinstance(holder, dict):
                            forget(holder, fn)
                return [(lb, fn, None) for lb, fn in zip(labels, fns)]

            found.append((label, take))

    for name, value in sorted(vars(module).items()):
        add(name, lambda: module, name, value)
        if isinstance(value, type) and value.__module__ == module.__name__:
            for attr_name, attr in sorted(vars(value).items()):
                add(f"{name}.{attr_name}", lambda value=value: value, attr_name, attr)
    return found


class Width(int):
    """A text width that, when a function compares itself with it, keeps the functions of the
    parser module that carry it; what is subtracted from it is a width of the same kind."""

    def __sub__(self, other):
        made = Width(int(self) - other)
        made.carriers = self.carriers
        self.subtracted = made
        return made

    def __lt__(self, other):
        self.carriers.extend(r for r in gc.get_referrers(self) if is_ours(r, sys.modules["zelvo.utils.parser"])
                             and r not in self.carriers)
        return int.__lt__(self, other)


# How far a generator is stepped before its cycle is made.
GENERATOR_STAGES = {"new": lambda g: None, "started": next, "exhausted": list}


def wrap_split_generators(strings):
    class Text(str):
        pass

    made = []
    for stage, step in GENERATOR_STAGES.items():
        text = Text("one.two.three")
        g = strings.wrap_split(text, ".", 4)
        step(g)
        made.append((f"wrap_split generator, {stage}", g, text))
    return made


def mapping_entries(markup):
    class Data(dict):
        pass

    made = []
    for stage, step in GENERATOR_STAGES.items():
        data = Data(a="%ENV{HOME}", b=[1])
        g = markup.Processor(ask=False)._iter_mutable_mapping(data, [], None)
        step(g)
        made.append((f"Processor._iter_mutable_mapping generator, {stage}", g, data))
    return made


def sigint_handler(nimbal):
    callback = Holder()
    before = signal.getsignal(signal.SIGINT)
    nimbal.enable_double_ctrl_c(callback)
    handler = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, before)
    return [("enable_double_ctrl_c.<locals>.sigint_handler", handler, callback)]


def get_lines(parser):
    import argparse

    target = argparse.ArgumentParser(prog="tool")
    for i in range(8):
        target.add_argument(f"--option-{i}", help="an option")
    formatter = parser.Zelvo_HelpFormatter("tool")
    formatter._width = width = Width(30)
    width.carriers = []
    formatter._format_usage(None, target._actions, target._mutually_exclusive_groups, None)
    carriers = list(width.carriers)
    width.carriers.clear()
    return [("Zelvo_HelpFormatter._format_usage.<locals>.get_lines", fn, width.subtracted) for fn in carriers]


def copy_callbacks(xferkit):
    server = hostile_uses.ftp_server()
    if server is None:
        return []
    from ftp_server import PASSWORD, USER

    caught = []

    class Capturing(xferkit.FTP):
        def storbinary(self, cmd, fp, blocksize=8192, callback=None, rest=None):
            caught.append(callback)
            return super().storbinary(cmd, fp, blocksize, callback, rest)

        def retrbinary(self, cmd, callback, blocksize=8192, rest=None):
            caught.append(callback)
            return super().retrbinary(cmd, callback, blocksize, rest)

    kits = [xferkit.Xferkit({"127.0.0.1": (USER, PASSWORD)}) for _ in range(2)]
    real = xferkit.FTP
    xferkit.FTP = Capturing
    try:
        kits[0].copyfile(hostile_uses.work_path("upload.txt"), server.url("/pub/collected.txt"), 5, upload=True)
        kits[1].copyfile(server.url("/pub/collected.txt"), hostile_uses.work_path("collected.txt"), 5, upload=False)
    finally:
        xferkit.FTP = real
    callbacks = list(caught)
    caught.clear()
    return [(f"Xferkit.copyfile.<locals>.{name}", callback, kit)
            for name, callback, kit in zip(("upload_cb", "download_cb"), callbacks, kits)]


def libyaml_roads(locations):
    """Loaders on the libyaml road, with the road itself: before its first document, with a
    document composed ahead, in the middle of the stream and at its end.  Each cycle runs through
    the road: the loader holds it, and libyaml's composer that it holds holds the holder."""
    made = []
    steps = {"chosen": lambda loader: loader.check_node(),
             "in the middle": lambda loader: (loader.check_node(), loader.get_node(), loader.check_node()),
             "at the end": lambda loader: [loader.get_node() for _ in iter(loader.check_node, False)]}
    for stage, step in steps.items():
        for what in ("LocSafeLoader on the libyaml road", "LocSafeLoader's libyaml road"):
            loader = locations.LocSafeLoader("--- a\n--- [b, {c: d}]\n--- e\n", locations={})
            step(loader)
            road = vars(loader).get("_nodes")
            composers = [o for o in gc.get_referents(road) if type(o).__name__ == "LibyamlComposer"]
            if not composers:
                continue  # PyYAML without libyaml: no road
            holder = Holder()
            composers[0].clear_time_holder = holder
            made.append((f"{what}, {stage}", loader if what.startswith("LocSafeLoader on") else road, holder))
    return made


# The functions and generators that a module makes at call time: (module, function of the module
# giving them as (label, object, holder)).
MADE_AT_CALL_TIME = [
    ("zelvo.utils.locations", libyaml_roads),
    ("zelvo.utils.strings", wrap_split_generators),
    ("zelvo.utils.yaml.markup", mapping_entries),
    ("zelvo.utils.nimbal", sigint_handler),
    ("zelvo.utils.parser", get_lines),
    ("zelvo.utils.xferkit.plugins.localhost.ftp.xferkit", copy_callbacks),
]


def probe_the_collector(module):
    """The collector section: what the module makes at call time, each of which a probe must reach,
    then every entry that holds functions of ours, taken out of its namespace (a function that
    something else holds too is never collected, and no probe reaches it)."""
    for name, made in MADE_AT_CALL_TIME:
        if name != module.__name__:
            continue
        expected = []

        def make(made=made, expected=expected):
            items = made(module)
            expected.extend(label for label, _, _ in items)
            return items

        call(probe_collection, [make], f"collector: {made.__name__}", seconds=10 * INTERRUPT_SECONDS)
        for label in expected:
            if label not in PROBED:
                print(f"failed: collector: no probe reached {label}")
        if not expected:
            print(f"failed: collector: {made.__name__} made nothing")
    for label, take in held_functions(module):
        call(probe_collection, [take], f"collector: {label}", seconds=10 * INTERRUPT_SECONDS)
    print(f"collector: probed {len(set(PROBED))}")


def announce(text):
    sys.stderr.write(CASE + text + "\n")
    sys.stderr.flush()


INTERRUPTED = []


CASE = "case: "  # what starts the line that announces a case on stderr

# ZELVO_HOSTILE_AFTER=LABEL skips every case of the run up to the one announced as LABEL, that one
# included: after a crash, the sweep goes on past it (tests/hostile_all.py does that).
AFTER = [os.environ.get("ZELVO_HOSTILE_AFTER") or None]


MADE = [0]  # the calls made


def call(fn, args, label, seconds=None):
    label = re.sub(r" at 0x[0-9a-f]+", "", label).replace("\n", " ")  # the same in every run
    if AFTER[0] is not None:
        if label == AFTER[0]:
            AFTER[0] = None
        return
    MADE[0] += 1
    seconds = seconds or INTERRUPT_SECONDS
    faulthandler.dump_traceback_later(seconds + HANG_SECONDS, exit=True)
    announce(label)
    REENTRY.call = lambda: fn(*args)
    REENTRY.depth = 0
    JUNK_GIVEN[0] = 0
    IN_CALL[0] = True
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        result = fn(*args)
        if (inspect.isgenerator(result) or isinstance(result, collections.abc.Generator)
                or type(result).__name__.endswith("iterator")):
            for _, _ in zip(range(50), result):
                pass
            if isinstance(result, collections.abc.Generator):
                result.close()
    except TookTooLong:
        INTERRUPTED.append(label)
    except BaseException:
        pass
    finally:
        IN_CALL[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        REENTRY.call = None


def sweep(module, section):
    """Runs one section on the module (the calls made are counted in MADE)."""
    if section == "collector":  # before anything here holds the module's functions
        probe_the_collector(module)
        faulthandler.cancel_dump_traceback_later()
        return
    entries = public_callables(module)
    if section == "hostile":
        kinds = hostile_kinds()
        for name, fn, n in entries:
            offset = zlib.crc32(name.encode())
            for kind, make in kinds[offset % STRIDE::STRIDE]:
                # the hostile object in every position at once, then in the first only
                call(fn, [make() for _ in range(n)], f"{name} <- {kind} x{n}")
                if n > 1:
                    call(fn, [make()] + ["a"] * (n - 1), f"{name} <- {kind} first")
    elif section == "junk":
        # Junk, and objects that pass the instance test of each class of the module by their
        # `__class__` alone.
        impostors = [impostor(cls) for cls in vars(module).values()
                     if isinstance(cls, type) and getattr(cls, "__module__", None) == module.__name__]
        for name, fn, n in entries:
            for junk in JUNK + impostors:
                call(fn, [junk] * n, f"{name} <- {junk!r}")
                if n > 1:
                    call(fn, ["a", junk] + ["a"] * (n - 2), f"{name} <- 'a', {junk!r}")
    elif section == "mixins":
        kinds = hostile_kinds()[::STRIDE * 6]
        for name, cls in mixin_subclasses(module):
            for n in range(3):
                call(cls, ["a"] * n, f"{name}({n} args)")
            instances = []
            for args in ((), ("a",), ({"a": 1},), ("a", "b")):
                try:
                    instances.append(cls(*args))
                except BaseException:
                    pass
            for instance in instances[:4 if FULL else 1]:
                for attr_name in sorted(dir(cls)):
                    if attr_name in SKIP or attr_name in ("__del__", "__init_subclass__", "__class__"):
                        continue
                    try:
                        method = getattr(instance, attr_name)
                    except BaseException:
                        continue
                    if not callable(method) or isinstance(method, type):
                        continue
                    n = min(arity(method), 3)
                    for kind, make in kinds:
                        call(method, [make() for _ in range(n - 1 if inspect.ismethod(method) else n)] or [],
                             f"{name}.{attr_name} <- {kind}")
    elif section == "globals":
        # Every module-level name rebound to junk in turn, then the callables with plain arguments.
        plain = [("a",), ({"a": {"b": 1}}, {"a": {"c": 2}}), ("a.b", ".", 2), ({"a": 1},), (["a"],)]
        if not FULL:
            plain = plain[1:3]
        names = [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]
        for global_name in names:
            saved = vars(module)[global_name]
            for junk in (None, 7, object()) if FULL else (object(),):
                setattr(module, global_name, junk)
                try:
                    for name, fn, n in entries:
                        for args in plain:
                            call(fn, list(args[:n]) + ["a"] * (n - len(args)), f"{global_name}={junk!r}: {name}{args}")
                finally:
                    setattr(module, global_name, saved)
    elif section == "plain":
        # Every use once, untouched: each must succeed, or the sections below sweep nothing real.
        _, missing = recipe_targets(module)
        for name in missing:
            print(f"failed: no recipe for the class {name}")
        for label, use in hostile_uses.all_uses(module.__name__):
            failures = []

            def recorded(use=use, failures=failures, wrong=label.endswith("wrong")):
                try:
                    use()
                except Exception as exc:
                    if not wrong:
                        failures.append(exc)
                else:
                    if wrong:
                        failures.append(AssertionError("no error"))

            call(recorded, [], label)
            for exc in failures:
                print(f"failed: {label}: {type(exc).__name__}: {exc}"[:500])
    elif section == "attributes":
        # Every attribute of a real instance (and every data attribute of its class, on a subclass)
        # rebound to each shape in turn, then the instance used.
        targets, _ = recipe_targets(module)
        for cls_name, cls, make, uses in targets:
            try:
                made = make(cls)
            except Exception:
                continue  # the plain section reports it
            instance_names = sorted(vars(made)) if hasattr(made, "__dict__") else []
            class_names = [n for n in class_data_attributes(cls) if n not in instance_names]
            for attr_name in instance_names + class_names:
                for shape_name, shape in SHAPES:
                    label = f"{cls_name}.{attr_name} = {shape_name}"
                    for use_name, use in sample_uses(uses, label):
                        if attr_name in instance_names:
                            def rebind(obj, attr_name=attr_name, shape=shape):
                                setattr(obj, attr_name, shape(getattr(obj, attr_name)))

                            args = [make, cls, use, rebind]
                        else:
                            args = [make_with_class_attribute, (cls, attr_name, shape, make), use]
                        call(run_use, args, f"{label}: {use_name}")
    elif section == "overrides":
        # Every overridable method of every class overridden in a subclass to give each shape of
        # what the base gives, then the subclass used.
        targets, _ = recipe_targets(module)
        for cls_name, cls, make, uses in targets:
            for method_name, attr in overridable(cls):
                own = attr_owner(cls, method_name).__module__.startswith("zelvo")
                for shape_name, shape in (SHAPES if own else sampled(SHAPES, f"{cls_name}.{method_name}")):
                    label = f"{cls_name}.{method_name} -> {shape_name}"
                    sub = reshaping_subclass(cls, shape, only=method_name)
                    if sub is None:
                        continue
                    for use_name, use in sample_uses(uses, label):
                        call(run_use, [make, sub, use], f"{label}: {use_name}")
    elif section == "contexts":
        # Every module-level callable, module and looked-up built-in replaced by a factory of
        # context managers that swallow in `__exit__` (or misbehave otherwise), then every use.
        uses = hostile_uses.all_uses(module.__name__)
        for name in stand_in_names(module):
            present = name in vars(module)
            real = vars(module)[name] if present else builtin_of(name)
            for index, (variant, factory_of) in enumerate(CONTEXTS):
                if isinstance(real, types.ModuleType):
                    stand = Stand(real, lambda attr, factory_of=factory_of: factory_of(attr) if callable(attr)
                                  and not isinstance(attr, types.ModuleType) else None)
                else:
                    stand = factory_of(real)
                if stand is None:
                    continue
                label = f"{name} -> {variant}"
                chosen = uses if FULL or index < 2 else sampled(uses, label)[:1]
                setattr(module, name, stand)
                try:
                    for use_label, use in chosen:
                        call(use, [], f"{label}: {use_label}")
                finally:
                    if present:
                        setattr(module, name, real)
                    else:
                        delattr(module, name)
    elif section == "shapes":
        # Every module-level name replaced by one of another shape: classes by subclasses whose
        # methods give other shapes, functions, modules and objects by ones whose results do, data
        # by data of other shapes; then every use.
        uses = hostile_uses.all_uses(module.__name__)
        names = sorted(n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))) + ["open"]
        for name in names:
            present = name in vars(module)
            real = vars(module)[name] if present else builtin_of(name)
            # A class is replaced by a subclass, then by a class that only stands for it.
            for how in ("subclass ", "stand-in ") if isinstance(real, type) else ("",):
                for shape_name, shape in SHAPES:
                    label = f"{name} -> {how}{shape_name}"
                    duck = how == "stand-in "
                    chosen = uses if FULL else sample_uses(uses, label)
                    for use_label, use in chosen:
                        call(stand_in_and_use, [module, name, real, present, shape, duck, use], f"{label}: {use_label}")
    else:
        raise ValueError(section)
    faulthandler.cancel_dump_traceback_later()


def has_targets(module, section):
    """Whether the module has anything for `section` to sweep: classes for the subclasses, and
    attributes of their instances or classes for the rebinding; every other section has callables."""
    if section in ("mixins", "overrides"):
        return bool(mixin_subclasses(module)) if section == "mixins" else bool(recipe_targets(module)[0])
    if section == "attributes":
        for _, cls, make, _ in recipe_targets(module)[0]:
            try:
                made = make(cls)
            except Exception:
                return True  # the plain section reports it
            if getattr(made, "__dict__", None) or class_data_attributes(cls):
                return True
        return False
    return True


def loopback_only():
    """Keeps every connection and name look-up of the sweep on this machine: a replaced name or a
    rebound attribute may hand any host to the code under test."""
    import socket

    def local(host):
        return host in (None, "", "localhost", "::1") or (isinstance(host, str) and host.startswith("127."))

    real_connect, real_connect_ex, real_getaddrinfo = socket.socket.connect, socket.socket.connect_ex, socket.getaddrinfo

    def check(address):
        if isinstance(address, tuple) and not local(address[0]):
            raise OSError(f"the hostile sweep stays on 127.0.0.1, not {address[0]!r}")

    def connect(self, address):
        check(address)
        return real_connect(self, address)

    def connect_ex(self, address):
        check(address)
        return real_connect_ex(self, address)

    def getaddrinfo(host, *args, **kwargs):
        if not local(host if not isinstance(host, bytes) else host.decode("ascii", "replace")):
            raise socket.gaierror(socket.EAI_NONAME, "the hostile sweep looks up no names")
        return real_getaddrinfo(host, *args, **kwargs)

    socket.socket.connect, socket.socket.connect_ex, socket.getaddrinfo = connect, connect_ex, getaddrinfo
    socket.gethostbyname = socket.gethostbyname_ex = lambda host: getaddrinfo(host, None) and "127.0.0.1"


def main():
    module_name, *sections = sys.argv[1:]
    faulthandler.enable()
    signal.signal(signal.SIGALRM, interrupt)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 3000))
    loopback_only()
    module = importlib.import_module(module_name)
    total = 0
    for section in sections or SECTIONS:
        before = MADE[0]
        sweep(module, section)
        calls = MADE[0] - before
        if calls == 0 and not has_targets(module, section):
            print(f"{section}: nothing to sweep")
        else:
            print(f"{section}: calls {calls}")
        total += calls
    for label in INTERRUPTED:
        print(f"interrupted: {label}")
    print(f"calls {total}")


if __name__ == "__main__":
    main()
