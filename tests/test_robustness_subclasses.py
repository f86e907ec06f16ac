"""Subclasses of the classes users may subclass, with a mixin on either side and cooperative
super() chains.

Each case runs in a fresh interpreter (a subclass with a mixin after the base has crashed the
process): the subprocess imports this file and runs one case, which raises on a wrong result.
"""
import pathlib
from collections import OrderedDict

import pytest
import yaml

from conftest import run_python
from zelvo.utils.locations import Location, LocSafeLoader
from zelvo.utils.strings import TypeGuesser, force_lower_str, force_upper_str
from zelvo.utils.yaml.dumper import OrderedSafeDumper

TESTS = str(pathlib.Path(__file__).resolve().parent)


class Plain:
    """A mixin that joins in nothing: an attribute and a method of its own."""

    flavour = "plain"

    def describe(self):
        return f"{type(self).__name__} is {self.flavour}"


def positions(tree, path=()):
    """Every entry of a locations tree by its path, with the position of each Location."""
    found = {}
    for key, entry in tree.items():
        found[path + (key,)] = (entry.file, entry.line, entry.column) if isinstance(entry, Location) else None
        found.update(positions(entry, path + (key,)))
    return found


# ---- What each base does, and the cooperative mixins --------------------------------------------
#
# `exercise(cls)` uses a class the way its users do and returns everything observable; a subclass
# must give what the base gives.  `mixin(calls)` is a mixin whose overrides of the base's methods
# record themselves in `calls` and hand over with super(); `own(calls, base, mixin)` is a subclass
# `class Sub(base, mixin)` whose own overrides do the same.  The expected call logs follow
# Python's method resolution: a mixin after the base is reached only where every class before it
# hands over (the dict, str and PyYAML methods do not).


def exercise_location(cls):
    child = cls(v=1)
    location = cls({"k": child}, extra=2)
    return {
        "children": (location == {"k": {"v": 1}, "extra": 2}, location["k"] is child, len(location)),
        "position": (location.file, location.line, location.column),
        "child position": (child.file, child.line, child.column),
        "attributes": vars(location),
        "text": str(location),
        "extract": location.extract(),
        "types": (type(location) is cls, type(child) is cls, isinstance(location, dict)),
    }


def location_mixin(calls):
    class Cooperative:
        def __init__(self, *args, **kwargs):
            calls.append(("Cooperative.__init__",))
            super().__init__(*args, **kwargs)

        def extract(self):
            calls.append(("Cooperative.extract",))
            return super().extract()

    return Cooperative


def location_own(calls, base, mixin):
    class Sub(base, mixin):
        def __init__(self, *args, **kwargs):
            calls.append(("Sub.__init__",))
            super().__init__(*args, **kwargs)

        def extract(self):
            calls.append(("Sub.extract",))
            return super().extract()

    return Sub


DOCUMENT = "a: 1\nb: [x, {c: 2}]\n"


def exercise_loader(cls):
    tree = {}
    data = yaml.load(DOCUMENT, Loader=lambda stream: cls(stream, locations=tree))
    return {"data": data, "tree": positions(tree)}


def loader_mixin(calls):
    class Cooperative:
        def __init__(self, stream, **kwargs):
            calls.append(("Cooperative.__init__",))
            super().__init__(stream, **kwargs)

        def construct_document(self, node):
            calls.append(("Cooperative.construct_document",))
            return super().construct_document(node)

    return Cooperative


def loader_own(calls, base, mixin):
    class Sub(base, mixin):
        def __init__(self, stream, **kwargs):
            calls.append(("Sub.__init__",))
            super().__init__(stream, **kwargs)

        def construct_document(self, node):
            calls.append(("Sub.construct_document",))
            return super().construct_document(node)

    return Sub


def exercise_guesser(cls):
    guesser = cls()
    results = [guesser(v) for v in ("12", "yes", "text")]
    return {"values": [(r, type(r)) for r in results], "is_bool": guesser.is_bool("Off")}


def guesser_mixin(calls):
    class Cooperative:
        def __init__(self):
            calls.append(("Cooperative.__init__",))
            super().__init__()

        def is_bool(self, value):
            calls.append(("Cooperative.is_bool", value))
            return super().is_bool(value)

    return Cooperative


def guesser_own(calls, base, mixin):
    class Sub(base, mixin):
        def __init__(self):
            calls.append(("Sub.__init__",))
            super().__init__()

        def is_bool(self, value):
            calls.append(("Sub.is_bool", value))
            return super().is_bool(value)

    return Sub


def exercise_folded(cls):
    folded, other = cls("MiXeD"), cls("mIxEd")
    return {"text": str(folded), "types": (type(folded) is cls, type(other) is cls), "is str": isinstance(folded, str),
            "equal": folded == other, "hash": hash(folded) == hash(str(folded))}


def folded_mixin(calls):
    class Cooperative:
        def __new__(cls, arg):
            calls.append(("Cooperative.__new__", arg))
            return super().__new__(cls, arg)

        def __init__(self, arg):
            calls.append(("Cooperative.__init__", arg))
            super().__init__()

    return Cooperative


def folded_own(calls, base, mixin):
    class Sub(base, mixin):
        def __new__(cls, arg):
            calls.append(("Sub.__new__", arg))
            return super().__new__(cls, arg)

    return Sub


def exercise_dumper(cls):
    return {"text": yaml.dump(OrderedDict([("b", 1), ("a", [2, 3])]), Dumper=cls)}


def dumper_mixin(calls):
    class Cooperative:
        def __init__(self, stream, **kwargs):
            calls.append(("Cooperative.__init__",))
            super().__init__(stream, **kwargs)

        def represent_dict(self, data):
            calls.append(("Cooperative.represent_dict",))
            return super().represent_dict(data)

    return Cooperative


def dumper_own(calls, base, mixin):
    class Sub(base, mixin):
        def __init__(self, stream, **kwargs):
            calls.append(("Sub.__init__",))
            super().__init__(stream, **kwargs)

        def represent_dict(self, data):
            calls.append(("Sub.represent_dict",))
            return super().represent_dict(data)

    return Sub


# base, exercise, mixin, own subclass, and the call logs of the two cooperative layouts.
BASES = {
    "Location": (
        Location, exercise_location, location_mixin, location_own,
        # Cooperative before Location: it runs for each of the two instances, and once for extract.
        [("Cooperative.__init__",)] * 2 + [("Cooperative.extract",)],
        # After Location: dict.__init__ ends the chain, Location.extract is found first.
        [("Sub.__init__",)] * 2 + [("Sub.extract",)],
    ),
    "LocSafeLoader": (
        LocSafeLoader, exercise_loader, loader_mixin, loader_own,
        [("Cooperative.__init__",), ("Cooperative.construct_document",)],
        # SafeLoader.__init__ calls its bases by name; construct_document is PyYAML's.
        [("Sub.__init__",), ("Sub.construct_document",)],
    ),
    "TypeGuesser": (
        TypeGuesser, exercise_guesser, guesser_mixin, guesser_own,
        [("Cooperative.__init__",), ("Cooperative.is_bool", "yes"), ("Cooperative.is_bool", "text"),
         ("Cooperative.is_bool", "Off")],
        # TypeGuesser has no __init__ of its own: the mixin's is next.
        [("Sub.__init__",), ("Cooperative.__init__",), ("Sub.is_bool", "yes"), ("Sub.is_bool", "text"),
         ("Sub.is_bool", "Off")],
    ),
    "force_lower_str": (
        force_lower_str, exercise_folded, folded_mixin, folded_own,
        [("Cooperative.__new__", "MiXeD"), ("Cooperative.__init__", "MiXeD"),
         ("Cooperative.__new__", "mIxEd"), ("Cooperative.__init__", "mIxEd")],
        # force_lower_str.__new__ ends the __new__ chain; str has no __init__: the mixin's runs.
        [("Sub.__new__", "MiXeD"), ("Cooperative.__init__", "MiXeD"),
         ("Sub.__new__", "mIxEd"), ("Cooperative.__init__", "mIxEd")],
    ),
    "force_upper_str": (
        force_upper_str, exercise_folded, folded_mixin, folded_own,
        [("Cooperative.__new__", "MiXeD"), ("Cooperative.__init__", "MiXeD"),
         ("Cooperative.__new__", "mIxEd"), ("Cooperative.__init__", "mIxEd")],
        [("Sub.__new__", "MiXeD"), ("Cooperative.__init__", "MiXeD"),
         ("Sub.__new__", "mIxEd"), ("Cooperative.__init__", "mIxEd")],
    ),
    "OrderedSafeDumper": (
        OrderedSafeDumper, exercise_dumper, dumper_mixin, dumper_own,
        [("Cooperative.__init__",), ("Cooperative.represent_dict",)],
        [("Sub.__init__",), ("Sub.represent_dict",)],
    ),
}

LAYOUTS = ["plain after", "plain before", "cooperative before", "cooperative after"]


def run_case(base_name, layout):
    """Builds the subclass of one layout and checks it against the base; raises on a difference."""
    base, exercise, make_mixin, make_own, calls_before, calls_after = BASES[base_name]
    expected = exercise(base)
    calls = []
    if layout == "plain after":
        sub = type("Sub", (base, Plain), {})
    elif layout == "plain before":
        sub = type("Sub", (Plain, base), {})
    elif layout == "cooperative before":
        sub = type("Sub", (make_mixin(calls), base), {})
    else:
        sub = make_own(calls, base, make_mixin(calls))
    got = exercise(sub)
    assert got == expected, (got, expected)
    if layout.startswith("plain"):
        assert calls == []
        instance = sub("x") if base in (force_lower_str, force_upper_str) else (
            sub("a: 1") if base is LocSafeLoader else sub(None) if base is OrderedSafeDumper else sub())
        assert instance.describe() == "Sub is plain"
    else:
        assert calls == (calls_before if layout == "cooperative before" else calls_after), calls


def test_exercise_gives_the_documented_results():
    # What the subclasses are compared with.
    assert exercise_location(Location)["position"] == ("", -1, -1)
    assert exercise_location(Location)["attributes"] == {"file": "", "line": -1, "column": -1}
    assert exercise_loader(LocSafeLoader)["data"] == {"a": 1, "b": ["x", {"c": 2}]}
    assert exercise_loader(LocSafeLoader)["tree"][("b", 1, "c", 2)] == ("", 1, 11)
    assert exercise_guesser(TypeGuesser)["values"] == [(12, int), (True, bool), ("text", str)]
    assert exercise_folded(force_lower_str)["text"] == "mixed"
    assert exercise_folded(force_upper_str)["text"] == "MIXED"
    assert exercise_dumper(OrderedSafeDumper)["text"] == "b: 1\na:\n- 2\n- 3\n"


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("base_name", list(BASES))
def test_subclass_with_mixin_behaves_like_the_base(base_name, layout):
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {TESTS!r})
        import test_robustness_subclasses as cases
        cases.run_case({base_name!r}, {layout!r})
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"
