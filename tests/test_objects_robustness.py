"""zelvo.utils.objects: what a subclass, an instance or a caller may hand the finder in another
shape than its own (results of overridden methods, list and str subclasses, generators, found
results nested a million lists deep): a result or a Python exception, never a crash.

Each case runs in a fresh interpreter, on the main thread and on threads with 512 KiB and 1 MiB
stacks (a fault here crashes the process).
"""
import pytest

from conftest import run_python

# The body of each case: it defines `run()`, whose outcome (a result or an exception's class) is
# printed; `expected` is what the case must print.
DEEP = """
def nested(depth=10**6):
    found = [("v", ["k"])]
    for _ in range(depth):
        found = [found]
    return found
"""

CASES = {
    # A `_match` that returns found pairs a million lists deep, for a two-element path list, a
    # keyword requirement and a nested level ("a__b", whose level below the subclass answers).
    "deep _match, path list": (DEEP + """
class Deep(Find):
    def _match(self, obj, wanted, use__syntax=True, filter_=True):
        return nested()

def run():
    return Deep().find([{"a": 1}], R(["a", 1]), filter_=False)
""", "RecursionError"),
    "deep _match, keywords": (DEEP + """
class Deep(Find):
    def _match(self, obj, wanted, use__syntax=True, filter_=True):
        return nested()

def run():
    return Deep().find([{"a": 1}], a=1, filter_=False)
""", "RecursionError"),
    "deep _match, nested level": (DEEP + """
class Deep(Find):
    def _match(self, obj, wanted, use__syntax=True, filter_=True):
        if "b" in wanted:
            return nested()
        return super()._match(obj, wanted, use__syntax, filter_=filter_)

def run():
    return Deep().find([{"a": {"b": 1}}], a__b=1, filter_=False)
""", "RecursionError"),
    # A `find` that answers its own sub-searches with found pairs a million lists deep.
    "deep sub-search": (DEEP + """
class Deep(Find):
    def find(self, from_, *requirements, _first=True, **options):
        if not _first:
            return [nested()]
        return super().find(from_, *requirements, _first=_first, **options)

def run():
    return Deep().find([{"a": {"b": 1}}], R(["a", "b", 1]), filter_=False)
""", "RecursionError"),
    # Found pairs nested a little: flattened, each pair once.
    "nested _match": (DEEP + """
class Nested(Find):
    def _match(self, obj, wanted, use__syntax=True, filter_=True):
        return nested(50)

def run():
    return Nested().find([{"a": 1}], R(["a", 1]), filter_=False, index=0)
""", "[({'a': 1}, ['k'])]"),
    # Overridden methods whose results have another shape.
    "_unhashable_remove gives a tuple": ("""
class Tuples(Find):
    def _unhashable_remove(self, unhashables):
        return tuple(unhashables)

def run():
    return Tuples().find([{"a": 1}, {"a": 2}], R(["a", 1]), R(["a", 2]))
""", "AttributeError"),
    "_unhashable_remove gives a generator": ("""
class Generates(Find):
    def _unhashable_remove(self, unhashables):
        return (u for u in unhashables)

def run():
    return Generates().find([{"a": 1}, {"a": 2}], R(["a", 1]), R(["a", 2]))
""", "TypeError"),
    "_unhashable_intersection gives a generator": ("""
class Generates(Find):
    def _unhashable_intersection(self, unhashables_lists):
        return (u for u in unhashables_lists[0])

def run():
    return Generates().find([{"a": 1}, {"a": 2}], R(["a", 1]))
""", "[{'a': 1}]"),
    "_normalize_r gives a generator": ("""
class Generates(Find):
    def _normalize_r(self, requirements):
        return (r for r in requirements)

def run():
    return Generates().find([{"a": {"b": 1}}], R(["a", "b", 1]), R(["a", "b", 1]), filter_=False)
""", "[(1, ['a', 'b'])]"),
    "_populate_path gives a str subclass": ("""
class Text(str):
    def __getitem__(self, index):
        return ("x", "y")

class Populates(Find):
    def _populate_path(self, path, keys, device=None, _cur_path=None, _first=True):
        return Text("text")

def run():
    data = {"vrf": {"a": "up", "b": "down"}}
    return Populates().find(data, R(["vrf", "(?P<v>.*)", "up"]), R(["vrf", "(?P<v>.*)", "down"]), filter_=False)
""", "[('y', ('x',))]"),
    "_populate_path gives a generator": ("""
class Populates(Find):
    def _populate_path(self, path, keys, device=None, _cur_path=None, _first=True):
        return (p for p in path)

def run():
    data = {"vrf": {"a": "up", "b": "down"}}
    return Populates().find(data, R(["vrf", "(?P<v>.*)", "up"]), R(["vrf", "(?P<v>.*)", "down"]), filter_=False)
""", "TypeError"),
    "GroupKeys rebound, group_keys gives a generator": ("""
class Groups:
    @classmethod
    def group_keys(cls, source, reqs, ret_num=None, all_keys=False):
        return ({"v": path[-1]} for value, path in source)

def run():
    objects.GroupKeys = Groups
    data = {"vrf": {"a": "up", "b": "down"}}
    return find(data, R(["vrf", "(?P<v>.*)", "up"]), R(["vrf", "(?P<v>.*)", "down"]), filter_=False)
""", "[('up', ['vrf', 'a']), ('down', ['vrf', 'b'])]"),  # read once: no value narrowed
    "_match gives a pair with a tuple path": ("""
class Tuples(Find):
    def _match(self, obj, wanted, use__syntax=True, filter_=True):
        return [("v", ("k",))]

def run():
    return Tuples().find([{"a": {"b": 1}}], R(["a", "b", 1]), filter_=False)
""", "AttributeError"),
    # Path lists and type lists of list subclasses, read through their own methods.
    "path list that counts itself short": ("""
class Short(list):
    def __len__(self):
        return 1

def run():
    return find([{"a": 1}], R(Short(["a", 1])))
""", "ValueError"),
    "path list that slices to a tuple": ("""
class Slices(list):
    def __getitem__(self, index):
        value = list.__getitem__(self, index)
        return tuple(value) if isinstance(index, slice) else value

def run():
    return find([{"a": {"b": 1}}], R(Slices(["a", "b", 1])))
""", "TypeError"),
    "type list with its own iteration": ("""
class Types(list):
    def __iter__(self):
        return iter([str])

def run():
    return find([1, "a"], type_=Types([int]))
""", "['a']"),
    # A path of a found pair that shrinks while the index option walks it.
    "path that shrinks under the index option": ("""
path = ["a", "b"]

class Shrinks(dict):
    def __getitem__(self, key):
        del path[:]
        return dict.__getitem__(self, key)

class Pairs(Find):
    def _match(self, obj, wanted, use__syntax=True, filter_=True):
        return (1, path)

def run():
    return Pairs().find(Shrinks(a={"b": 1}), R(["x", 1]), filter_=False, index=2)
""", "[({'b': 1}, [])]"),
}

STACKS = {"main": None, "512 KiB": 512 * 1024, "1 MiB": 1024 * 1024}


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("name", CASES)
def test_shapes_of_other_kinds(name, stack):
    body, expected = CASES[name]
    proc = run_python(f"""
import threading
from zelvo.utils import objects
from zelvo.utils.objects import Find, R, find
{body}

def report():
    try:
        print(repr(run()))
    except Exception as error:
        print(type(error).__name__)

if {STACKS[stack]!r} is None:
    report()
else:
    threading.stack_size({STACKS[stack]!r})
    thread = threading.Thread(target=report)
    thread.start()
    thread.join()
""")
    assert proc.stdout.strip().splitlines()[-1] == expected
