"""Hostile objects, and a sweep that hands them to every public callable of a module.

Run as a script in a fresh interpreter by tests/test_robustness_hostile.py:

    python hostile.py MODULE [SECTION ...]     (junk, hostile, globals, mixins; default all)

Every call may return or raise any exception; the process must neither crash nor hang. Each case
is announced on stderr before it runs (so a crash names its case), faulthandler's watchdog turns a
hang into a traceback, and the last line on stdout counts the calls made.
"""
import collections.abc
import faulthandler
import importlib
import inspect
import os
import signal
import sys
import threading
import zlib

# A call still running after INTERRUPT_SECONDS is interrupted (a mapping that claims to hold every
# key may make a search run as long as its documented bound, as it would in Python); one that does
# not end within HANG_SECONDS after that has hung.
INTERRUPT_SECONDS = 1.0
HANG_SECONDS = 30
# The default sweep is a sample that keeps the test run short; ZELVO_HOSTILE_FULL=1 makes it
# whole. The hostile section hands each callable every STRIDE-th kind (a different share to each
# callable, all of them over the module); the globals section rebinds each name to GLOBAL_JUNK.
FULL = os.environ.get("ZELVO_HOSTILE_FULL", "") not in ("", "0")
STRIDE = 1 if FULL else 16


SECTIONS = ["junk", "hostile", "globals", "mixins"]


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


def announce(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


INTERRUPTED = []


def call(fn, args, label):
    faulthandler.dump_traceback_later(INTERRUPT_SECONDS + HANG_SECONDS, exit=True)
    announce(label)
    REENTRY.call = lambda: fn(*args)
    REENTRY.depth = 0
    IN_CALL[0] = True
    signal.setitimer(signal.ITIMER_REAL, INTERRUPT_SECONDS)
    try:
        result = fn(*args)
        if inspect.isgenerator(result) or type(result).__name__.endswith("iterator"):
            for _, _ in zip(range(50), result):
                pass
    except TookTooLong:
        INTERRUPTED.append(label)
    except BaseException:
        pass
    finally:
        IN_CALL[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        REENTRY.call = None


def sweep(module, section):
    calls = 0
    entries = public_callables(module)
    if section == "hostile":
        kinds = hostile_kinds()
        for name, fn, n in entries:
            offset = zlib.crc32(name.encode())
            for kind, make in kinds[offset % STRIDE::STRIDE]:
                # the hostile object in every position at once, then in the first only
                call(fn, [make() for _ in range(n)], f"{name} <- {kind} x{n}")
                calls += 1
                if n > 1:
                    call(fn, [make()] + ["a"] * (n - 1), f"{name} <- {kind} first")
                    calls += 1
    elif section == "junk":
        # Junk, and objects that pass the instance test of each class of the module by their
        # `__class__` alone.
        impostors = [impostor(cls) for cls in vars(module).values()
                     if isinstance(cls, type) and getattr(cls, "__module__", None) == module.__name__]
        for name, fn, n in entries:
            for junk in JUNK + impostors:
                call(fn, [junk] * n, f"{name} <- {junk!r}")
                calls += 1
                if n > 1:
                    call(fn, ["a", junk] + ["a"] * (n - 2), f"{name} <- 'a', {junk!r}")
                    calls += 1
    elif section == "mixins":
        kinds = hostile_kinds()[::STRIDE * 6]
        for name, cls in mixin_subclasses(module):
            for n in range(3):
                call(cls, ["a"] * n, f"{name}({n} args)")
                calls += 1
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
                        calls += 1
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
                            calls += 1
                finally:
                    setattr(module, global_name, saved)
    else:
        raise ValueError(section)
    faulthandler.cancel_dump_traceback_later()
    return calls


def main():
    module_name, *sections = sys.argv[1:]
    faulthandler.enable()
    signal.signal(signal.SIGALRM, interrupt)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 3000))
    module = importlib.import_module(module_name)
    calls = sum(sweep(module, section) for section in sections or SECTIONS)
    for label in INTERRUPTED:
        print(f"interrupted: {label}")
    print(f"calls {calls}")


if __name__ == "__main__":
    main()
