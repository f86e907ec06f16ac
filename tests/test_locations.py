"""zelvo.utils.locations: Location, the position-recording loader and the location-aware merges."""
import functools
import inspect
import io
import os
import sys
import types
from collections import OrderedDict

import pytest
import yaml

from conftest import run_python
from zelvo.utils import locations as module
from zelvo.utils.locations import (
    Location,
    LocSafeLoader,
    location_deepcopy,
    recursive_location_setdefault,
    recursive_location_update,
)


def make_location(line, column, file="data.yaml", **children):
    location = Location(children)
    location.file, location.line, location.column = file, line, column
    return location


def positions(tree, path=()):
    """Every entry of a locations tree by its path: (file, line, column) for a Location, None for a
    node without a position."""
    found = {}
    for key, entry in tree.items():
        found[path + (key,)] = (entry.file, entry.line, entry.column) if isinstance(entry, Location) else None
        found.update(positions(entry, path + (key,)))
    return found


def load(text, tree=None, **kwargs):
    """Loads one document with LocSafeLoader, filling `tree`."""
    loader = LocSafeLoader(text, locations=tree, **kwargs)
    try:
        return loader.get_single_data()
    finally:
        loader.dispose()


def test_module_binds_its_names_in_order():
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == [
        "os", "re", "MutableMapping", "MutableSequence", "MappingNode", "SafeLoader", "ScalarNode",
        "SequenceNode", "LIST_EXTEND_PATTERN", "Location", "location_deepcopy", "recursive_location_update",
        "recursive_location_setdefault", "LocSafeLoader",
    ]
    from zelvo.utils import dicts

    assert module.LIST_EXTEND_PATTERN is dicts.LIST_EXTEND_PATTERN
    assert module.SafeLoader is yaml.SafeLoader


def test_module_has_no_docstrings():
    assert module.__doc__ is None
    for obj in (Location, LocSafeLoader, location_deepcopy, recursive_location_update, recursive_location_setdefault,
                Location.__init__, Location.extract, LocSafeLoader.construct_object):
        assert obj.__doc__ is None, obj


# ---- Location -----------------------------------------------------------------------------------


def test_new_location_is_empty_and_unset():
    location = Location()
    assert location == {} and len(location) == 0
    assert (location.file, location.line, location.column) == ("", -1, -1)
    assert vars(location) == {"file": "", "line": -1, "column": -1}
    assert str(location) == " line:0 column:0"
    assert location.extract() == {"file": "", "line": -1, "column": -1}
    assert list(location.extract()) == ["file", "line", "column"]


@pytest.mark.parametrize("args, kwargs", [(({"k": 1},), {}), ((), {"k": 1}), (([("k", 1)],), {})])
def test_children_go_to_the_dictionary_constructor(args, kwargs):
    location = Location(*args, **kwargs)
    assert location == {"k": 1}
    assert (location.file, location.line, location.column) == ("", -1, -1)


def test_bad_constructor_arguments_fail_as_for_dict():
    with pytest.raises(TypeError):
        Location(5)
    with pytest.raises(TypeError):
        Location({}, {})


def test_text_form_is_one_based_and_shows_the_base_name_only():
    location = make_location(0, 0, file="/srv/conf/data.yaml")
    assert str(location) == "data.yaml line:1 column:1"
    location.line, location.column = 41, 6
    assert str(location) == "data.yaml line:42 column:7"
    location.file = None
    with pytest.raises(TypeError):
        str(location)


def test_equality_is_on_children_only_and_there_is_no_hash():
    a, b = make_location(1, 2, k=1), make_location(5, 6, file="other.yaml", k=1)
    assert a == b == {"k": 1}
    assert repr(a) == "{'k': 1}"
    with pytest.raises(TypeError):
        hash(a)


def test_extract_gives_the_position_only_as_a_new_dict():
    location = make_location(3, 4, k=make_location(3, 7))
    extracted = location.extract()
    assert extracted == {"file": "data.yaml", "line": 3, "column": 4}
    extracted["line"] = 99
    assert location.line == 3


def test_location_is_a_real_dict_class():
    assert Location.__bases__ == (dict,)
    assert Location.__module__ == "zelvo.utils.locations"
    assert "__slots__" not in vars(Location)
    assert str(inspect.signature(Location.extract)) == "(self)"


def test_location_subclass():
    class Tagged(Location):
        def __init__(self, *args, tag=None, **kwargs):
            super().__init__(*args, **kwargs)
            self.tag = tag

        def __str__(self):
            return "<" + super().__str__() + ">"

    location = Tagged({"k": 1}, tag="t")
    assert (location, location.tag, location.line) == ({"k": 1}, "t", -1)
    assert str(location) == "< line:0 column:0>"
    assert isinstance(location_deepcopy(location), Location)


# ---- LocSafeLoader ------------------------------------------------------------------------------

WORKED_EXAMPLE = "a:\n  b: 1\n  c:\n    - x\n    - y\n"


def test_worked_example():
    tree = {}
    data = load(WORKED_EXAMPLE, tree, file_name="data.yaml")
    assert data == {"a": {"b": 1, "c": ["x", "y"]}}
    assert positions(tree) == {
        ("a",): ("data.yaml", 0, 0),
        ("a", "b"): ("data.yaml", 1, 2),
        ("a", "b", 1): ("data.yaml", 1, 5),
        ("a", "c"): ("data.yaml", 2, 2),
        ("a", "c", 0): ("data.yaml", 3, 6),
        ("a", "c", 0, "x"): ("data.yaml", 3, 6),
        ("a", "c", 1): ("data.yaml", 4, 6),
        ("a", "c", 1, "y"): ("data.yaml", 4, 6),
    }
    assert str(tree["a"]["c"][1]) == "data.yaml line:5 column:7"
    assert type(tree) is dict  # the caller's root itself


def test_recorded_locations_are_ordinary_locations():
    tree = {}
    load("k: v\n", tree, file_name="data.yaml")
    entry = tree["k"]["v"]
    assert type(entry) is Location
    assert vars(entry) == {"file": "data.yaml", "line": 0, "column": 3}
    entry.extra = 1
    entry.line = 7
    assert vars(entry) == {"file": "data.yaml", "line": 7, "column": 3, "extra": 1}


def test_loader_and_deepcopy_use_the_module_level_location(monkeypatch):
    class Recorded(Location):
        made = 0

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            Recorded.made += 1

    monkeypatch.setattr(module, "Location", Recorded)
    tree = {}
    load("k: [v]\n", tree)
    assert Recorded.made == 5  # the mapping, the key, the list, its item and the value
    assert type(tree["k"]) is type(tree["k"][0]) is type(tree["k"][0]["v"]) is Recorded
    assert (tree["k"][0]["v"].line, tree["k"][0]["v"].column) == (0, 4)
    copy = location_deepcopy(tree)
    assert type(copy["k"]) is Recorded and copy["k"] == tree["k"]


@pytest.mark.parametrize("method", ["__init__", "__setattr__"])
def test_loader_honours_a_patched_location_class(monkeypatch, method):
    seen = []
    original = getattr(Location, method)

    def spy(self, *args, **kwargs):
        seen.append(method)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(Location, method, spy)
    tree = {}
    load("k: v\n", tree)
    assert seen  # every Location went through the patched method
    assert (tree["k"]["v"].line, tree["k"]["v"].column) == (0, 3)


def test_loader_honours_a_class_attribute_of_a_position_name(monkeypatch):
    load("k: v\n", {})  # the class was seen as made before it changed
    seen = []

    def set_line(self, value):
        seen.append(value)
        self.__dict__["line"] = value

    monkeypatch.setattr(Location, "line", property(lambda self: self.__dict__["line"], set_line), raising=False)
    tree = {}
    load("k:\n  v\n", tree)
    assert seen == [-1, 0, -1, 0, -1, 1]  # each Location made unset, then positioned: mapping, key, value
    assert (tree["k"].line, tree["k"]["v"].line) == (0, 1)
    monkeypatch.undo()
    seen.clear()
    tree = {}
    load("k: v\n", tree)
    assert not seen and tree["k"]["v"].line == 0


def test_loader_follows_a_base_method_replaced_after_a_load(monkeypatch):
    load("k: v\n", {})
    built = []
    original = yaml.constructor.BaseConstructor.construct_object

    def counting(self, node, deep=False):
        built.append(node.tag)
        return original(self, node, deep=deep)

    monkeypatch.setattr(yaml.constructor.BaseConstructor, "construct_object", counting)
    tree = {}
    assert load("k: v\n", tree) == {"k": "v"} and tree["k"]["v"].column == 3
    assert len(built) == 3  # the mapping, the key and the value
    monkeypatch.undo()
    built.clear()
    assert load("k: v\n", {}) == {"k": "v"} and not built


def test_import_survives_node_classes_it_cannot_prepare():
    run_python("""
        import yaml

        class Refusing(yaml.ScalarNode):
            def __setattr__(self, name, value):
                if name.startswith("_"):
                    raise AttributeError(name)
                super().__setattr__(name, value)

        class Failing(yaml.MappingNode):
            def __init__(self, *args, **kwargs):
                raise ValueError("no")

        real = yaml.ScalarNode, yaml.MappingNode
        yaml.ScalarNode, yaml.MappingNode = Refusing, Failing
        from zelvo.utils import locations
        yaml.ScalarNode, yaml.MappingNode = real
        locations.ScalarNode, locations.MappingNode = real
        tree = {}
        loader = locations.LocSafeLoader("k: v\\n", locations=tree)
        assert loader.get_single_data() == {"k": "v"} and tree["k"]["v"].column == 3
    """)


def test_loads_through_the_yaml_entry_points():
    tree = {}
    data = yaml.load(WORKED_EXAMPLE, Loader=functools.partial(LocSafeLoader, locations=tree))
    assert data == yaml.safe_load(WORKED_EXAMPLE)
    assert tree["a"]["c"][1]["y"].line == 4


DOCUMENTS = [
    WORKED_EXAMPLE,
    "",
    "just text",
    "- 1\n- 2.5\n- true\n- null\n- 2001-12-14\n- !!binary aGVsbG8=\n",
    "a: &x {b: [1, 2]}\nc: *x\n",
    "base: &b {x: 1, y: 2}\nother:\n  <<: *b\n  y: 3\n",
    "m:\n  <<: {x: 1, y: 2}\n  y: 3\n",
    "m:\n  <<: [{x: 1}, {x: 2, z: 3}]\n",
    "k: v\nk: w\n",
    "? |\n  block key\n: pair\n",
    "empty:\nset: !!set {a, b}\nomap: !!omap [{a: 1}]\n",
]


@pytest.mark.parametrize("text", DOCUMENTS)
def test_data_are_those_of_the_safe_loader(text):
    expected = yaml.load(text, Loader=yaml.SafeLoader)
    assert yaml.load(text, Loader=LocSafeLoader) == expected
    assert load(text, {}) == expected


def test_without_a_tree_nothing_is_recorded_on_the_nodes():
    loader = LocSafeLoader(WORKED_EXAMPLE)
    node = loader.get_single_node()
    assert loader.construct_document(node) == yaml.safe_load(WORKED_EXAMPLE)
    stack = [node]
    while stack:
        current = stack.pop()
        assert not hasattr(current, "_location") and not hasattr(current, "_parent")
        if isinstance(current, yaml.MappingNode):
            stack += [n for pair in current.value for n in pair]
        elif isinstance(current, yaml.SequenceNode):
            stack += current.value


def test_nodes_keep_their_records():
    tree = {}
    loader = LocSafeLoader("a: [x]\n", locations=tree)
    node = loader.get_single_node()
    loader.construct_document(node)
    (key, value), = node.value
    assert node._parent is tree
    assert key._parent is tree and key._location is tree["a"]
    assert value._parent is tree["a"] and (value._location.line, value._location.column) == (0, 3)
    assert value._location not in tree["a"].values()  # a list's own position is entered nowhere


def test_empty_stream_leaves_the_tree_untouched():
    tree = {"kept": Location()}
    assert load("", tree) is None
    assert list(tree) == ["kept"] and tree["kept"] == {}


@pytest.mark.parametrize(
    "text, expected",
    [
        ("hello\n", {("hello",): ("", 0, 0)}),
        ("- a\n- 7\n", {(0,): ("", 0, 2), (0, "a"): ("", 0, 2), (1,): ("", 1, 2), (1, 7): ("", 1, 2)}),
        ("k: v\n", {("k",): ("", 0, 0), ("k", "v"): ("", 0, 3)}),
        ("k:\n", {("k",): ("", 0, 0), ("k", None): ("", 0, 2)}),
        ("k: 1\n", {("k",): ("", 0, 0), ("k", 1): ("", 0, 3)}),
        ("- same\n- same\n", {(0,): ("", 0, 2), (0, "same"): ("", 0, 2), (1,): ("", 1, 2), (1, "same"): ("", 1, 2)}),
        ("[a, [b]]\n", {(0,): ("", 0, 1), (0, "a"): ("", 0, 1), (1,): ("", 0, 4), (1, 0): ("", 0, 5),
                        (1, 0, "b"): ("", 0, 5)}),
        ("- {k: v}\n", {(0,): ("", 0, 2), (0, "k"): ("", 0, 3), (0, "k", "v"): ("", 0, 6)}),
    ],
)
def test_tree_shapes(text, expected):
    tree = {}
    load(text, tree)
    assert positions(tree) == expected


def test_duplicate_keys_keep_the_later_key_and_value():
    tree = {}
    assert load("k: v\nk: w\n", tree) == {"k": "w"}
    assert positions(tree) == {("k",): ("", 1, 0), ("k", "w"): ("", 1, 3)}


def test_file_name(tmp_path):
    path = tmp_path / "real.yaml"
    path.write_text("k: v\n")
    for kwargs, expected in [({}, str(path)), ({"file_name": ""}, str(path)), ({"file_name": "data.yaml"}, "data.yaml")]:
        tree = {}
        with open(path) as stream:
            load(stream, tree, **kwargs)
        assert tree["k"].file == expected == tree["k"]["v"].file
    tree = {}
    load(b"k: v\n", tree)
    assert tree["k"].file == ""


def test_stream_name_errors():
    class Nameless(io.StringIO):
        @property
        def name(self):
            raise AttributeError("no name")

    class Broken(io.StringIO):
        @property
        def name(self):
            raise ValueError("broken")

    assert LocSafeLoader(Nameless("a: 1"))._file == ""
    with pytest.raises(ValueError, match="broken"):
        LocSafeLoader(Broken("a: 1"))


def test_constructor_signature():
    assert str(inspect.signature(LocSafeLoader.__init__)) == "(self, stream, *, locations=None, file_name=None)"
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        LocSafeLoader("a: 1", {})
    loader = LocSafeLoader("a: 1", locations=None)
    assert (loader._file, loader._locations) == ("", None)


def test_several_documents_record_into_one_root():
    tree = {}
    loader = LocSafeLoader("a: 1\nb: 2\n---\na: 3\n", locations=tree)
    documents = []
    while loader.check_data():
        documents.append(loader.get_data())
    assert documents == [{"a": 1, "b": 2}, {"a": 3}]
    assert positions(tree) == {("a",): ("", 3, 0), ("a", 3): ("", 3, 3), ("b",): ("", 1, 0), ("b", 2): ("", 1, 3)}


def test_alias_records_under_its_last_occurrence():
    tree = {}
    data = load("a: &l [1, 2]\nb: *l\n", tree)
    assert data["a"] is data["b"]
    assert positions(tree) == {
        ("a",): ("", 0, 0),
        ("b",): ("", 1, 0),
        ("b", 0): ("", 0, 7),
        ("b", 0, 1): ("", 0, 7),
        ("b", 1): ("", 0, 10),
        ("b", 1, 2): ("", 0, 10),
    }


def test_merge_of_an_anchored_mapping_records_under_the_anchor():
    tree = {}
    data = load("base: &b\n  x: 1\n  y: 2\nother:\n  <<: *b\n  z: 3\n", tree)
    assert data == {"base": {"x": 1, "y": 2}, "other": {"x": 1, "y": 2, "z": 3}}
    assert positions(tree) == {
        ("base",): ("", 0, 0),
        ("base", "x"): ("", 1, 2),
        ("base", "x", 1): ("", 1, 5),
        ("base", "y"): ("", 2, 2),
        ("base", "y", 2): ("", 2, 5),
        ("other",): ("", 3, 0),
        ("other", "z"): ("", 5, 2),
        ("other", "z", 3): ("", 5, 5),
    }


# A merge key whose value is written in place (not an alias) brings in key nodes that no mapping
# linked: they record in the merging mapping's node, where the merged keys stand in the data.
@pytest.mark.parametrize(
    "text, expected",
    [
        (
            "m:\n  <<: {x: 1, y: 2}\n  y: 3\n",
            {("m",): (0, 0), ("m", "x"): (1, 7), ("m", "x", 1): (1, 10), ("m", "y"): (2, 2), ("m", "y", 3): (2, 5)},
        ),
        (
            "m:\n  <<: [{x: 1}, {x: 2, z: 3}]\n",
            # The first mapping of the list wins, in the data and in the tree.
            {("m",): (0, 0), ("m", "x"): (1, 8), ("m", "x", 1): (1, 11), ("m", "z"): (1, 22), ("m", "z", 3): (1, 25)},
        ),
        (
            "m:\n  <<: {<<: {x: 1}, y: 2}\n",
            {("m",): (0, 0), ("m", "x"): (1, 12), ("m", "x", 1): (1, 15), ("m", "y"): (1, 19), ("m", "y", 2): (1, 22)},
        ),
        (
            "- <<: {x: 1}\n",
            {(0,): (0, 2), (0, "x"): (0, 7), (0, "x", 1): (0, 10)},
        ),
    ],
)
def test_merge_of_a_mapping_written_in_place(text, expected):
    tree = {}
    assert load(text, tree) == yaml.safe_load(text)
    assert positions(tree) == {path: ("", line, column) for path, (line, column) in expected.items()}


def test_merge_of_an_anchor_built_later_loads():
    # The anchored mapping stands deeper than the merge, so the merged keys are built first.
    text = "a:\n  b:\n    c: &m {k: 1}\nd:\n  <<: *m\n"
    tree = {}
    assert load(text, tree) == yaml.safe_load(text)
    assert tree["d"]["k"] is tree["a"]["b"]["c"]["k"]  # the key's one Location, under both
    assert (tree["d"]["k"].line, tree["d"]["k"].column) == (2, 11)


def test_ordered_maps_and_pairs_record_their_pairs_under_their_items():
    # Their constructor builds the pairs of each one-pair mapping without building the mapping.
    text = "o: !!omap [{a: 1}, {b: [x]}]\np: !!pairs [{a: 1}, {a: 2}]\n"
    tree = {}
    assert load(text, tree) == yaml.safe_load(text)
    found = positions(tree)
    assert found[("o", 0, "a", 1)] == ("", 0, 15)
    assert found[("o", 1, "b", 0, "x")] == ("", 0, 24)
    assert found[("p", 1, "a", 2)] == ("", 1, 24)


def test_a_node_built_outside_a_document_records_nowhere():
    tree = {}
    loader = LocSafeLoader("k: [v]\n", locations=tree)
    node = loader.get_single_node()
    data = loader.construct_object(node, deep=True)
    assert data == {"k": ["v"]}
    assert tree == {}


def test_recursive_alias_loads():
    tree = {}
    data = load("&a [1, *a]\n", tree)
    assert data[1] is data
    assert tree[0][1].column == 4


def test_deep_construction_links_children_first():
    class DeepLoader(LocSafeLoader):
        pass

    DeepLoader.add_constructor("!deep", lambda loader, node: loader.construct_mapping(node, deep=True))
    tree = {}
    data = load_with(DeepLoader, "top: !deep {a: [x], b: {c: 1}}\n", tree)
    assert data == {"top": {"a": ["x"], "b": {"c": 1}}}
    assert positions(tree)[("top", "b", "c", 1)] == ("", 0, 27)
    assert "!deep" not in yaml.SafeLoader.yaml_constructors


def load_with(loader_class, text, tree):
    loader = loader_class(text, locations=tree)
    try:
        return loader.get_single_data()
    finally:
        loader.dispose()


def test_errors_pass_through_and_the_tree_keeps_what_was_recorded():
    tree = {}
    with pytest.raises(yaml.constructor.ConstructorError):
        load("a: 1\nb: !unknown x\n", tree)
    assert "a" in tree
    with pytest.raises(yaml.parser.ParserError):
        load("a: [1\n", {})


def test_loader_subclass_overrides_and_cooperates():
    seen = []

    class Spy(yaml.SafeLoader):
        def construct_object(self, node, deep=False):
            seen.append(type(node).__name__)
            return super().construct_object(node, deep=deep)

    class Counting(LocSafeLoader, Spy):
        def __init__(self, stream, **kwargs):
            super().__init__(stream, **kwargs)
            self.documents = 0

        def construct_document(self, node):
            self.documents += 1
            return super().construct_document(node)

    assert Counting.__mro__[1:3] == (LocSafeLoader, Spy)
    tree = {}
    loader = Counting("k: [v]\n", locations=tree)
    assert loader.get_single_data() == {"k": ["v"]}
    assert loader.documents == 1
    assert seen == ["MappingNode", "ScalarNode", "SequenceNode", "ScalarNode"]  # the base's order
    assert positions(tree) == {("k",): ("", 0, 0), (0,) and ("k", 0): ("", 0, 4), ("k", 0, "v"): ("", 0, 4)}


class SwitchingLoader(LocSafeLoader):
    """Runs `switch(loader)` while it constructs the text "switch", between the steps before and
    after the base builds that scalar."""

    switch = None

    def construct_scalar(self, node):
        value = super().construct_scalar(node)
        if value == "switch":
            type(self).switch(self)
        return value


class LaterLocation(Location):
    pass


@pytest.mark.parametrize("switch, expected", [
    (lambda loader: setattr(loader, "_file", "other.yaml"),
     {("a",): ("x.yaml", 0, 0), ("a", "switch"): ("x.yaml", 0, 3), ("b",): ("other.yaml", 1, 0),
      ("b", "c"): ("other.yaml", 1, 3)}),
    (lambda loader: setattr(loader, "_locations", None), {("a",): ("x.yaml", 0, 0)}),
    (lambda loader: setattr(module, "ScalarNode", int), {("a",): ("x.yaml", 0, 0)}),
    (lambda loader: setattr(module, "Location", LaterLocation),
     {("a",): ("x.yaml", 0, 0), ("a", "switch"): ("x.yaml", 0, 3), ("b",): ("x.yaml", 1, 0),
      ("b", "c"): ("x.yaml", 1, 3)}),
], ids=["file", "locations", "ScalarNode", "Location"])
def test_what_the_loader_reads_for_every_node_is_read_again_after_a_change(monkeypatch, switch, expected):
    for name in ("ScalarNode", "Location"):
        monkeypatch.setattr(module, name, getattr(module, name))  # put back afterwards
    monkeypatch.setattr(SwitchingLoader, "switch", staticmethod(switch))
    tree = {}
    loader = SwitchingLoader("a: switch\nb: c\n", locations=tree, file_name="x.yaml")
    assert loader.get_single_data() == {"a": "switch", "b": "c"}
    assert positions(tree) == expected
    if module.Location is LaterLocation:  # the key's Location was made before the switch
        assert (type(tree["b"]), type(tree["b"]["c"])) == (Location, LaterLocation)


def test_the_loader_reads_its_attributes_through_a_class_that_defines_them():
    reads = []

    def stored(name):
        def get(self):
            reads.append(name)
            return self.__dict__["stored" + name]

        return property(get, lambda self, value: self.__dict__.__setitem__("stored" + name, value))

    class Defining(LocSafeLoader):
        _file = stored("_file")
        _locations = stored("_locations")

    tree = {}
    assert Defining("a: b\n", locations=tree, file_name="x.yaml").get_single_data() == {"a": "b"}
    assert positions(tree) == {("a",): ("x.yaml", 0, 0), ("a", "b"): ("x.yaml", 0, 3)}
    # Each of the three nodes: `_locations` before and after the base builds it, `_file` once.
    assert reads.count("_file") == 3 and reads.count("_locations") == 6 + 1  # and once for the document


class SmallLoader(LocSafeLoader):
    """A loader of few attributes (kept inside the object itself where the interpreter can): it sets
    its own attributes and makes only the constructor's, and is handed composed nodes."""

    def __init__(self, locations, file):
        self._file = file
        self._locations = locations
        self._nodes = None
        yaml.constructor.SafeConstructor.__init__(self)


def small_loader(tree, file):
    return SmallLoader(tree, file)


def full_loader(tree, file):
    return LocSafeLoader("", locations=tree, file_name=file)


def set_through_dict(loader, name, value):
    loader.__dict__[name] = value


def replace_dict(loader, name, value):
    loader.__dict__ = {**loader.__dict__, name: value}


@pytest.mark.parametrize("make", [small_loader, full_loader], ids=["few attributes", "full loader"])
@pytest.mark.parametrize("store", [setattr, set_through_dict, replace_dict], ids=["setattr", "__dict__ item", "new __dict__"])
def test_each_node_reads_the_loaders_file_and_tree_as_they_are_now(make, store):
    first, second = {}, {}
    loader = make(first, "one.yaml")
    nodes = [yaml.compose(text) for text in ("a\n", "b\n", "c\n", "d\n")]
    for node, parent in zip(nodes, (first, first, second, second)):
        node._parent = parent

    loader.construct_object(nodes[0])
    store(loader, "_file", "two.yaml")
    loader.construct_object(nodes[1])
    store(loader, "_locations", second)  # the tree is read for on or off only; parents come from the nodes
    store(loader, "_file", "three.yaml")
    loader.construct_object(nodes[2])
    store(loader, "_locations", None)
    loader.construct_object(nodes[3])
    assert positions(first) == {("a",): ("one.yaml", 0, 0), ("b",): ("two.yaml", 0, 0)}
    assert positions(second) == {("c",): ("three.yaml", 0, 0)}
    assert not hasattr(nodes[3], "_location")


@pytest.mark.parametrize("name, second, expected", [
    ("_file", '"".join(["sec", "ond.yaml"])', "second.yaml"),
    ("_locations", "None", None),
], ids=["_file", "_locations"])
def test_a_rebound_loader_attribute_is_never_read_after_it_is_freed(name, second, expected):
    # The first value lives only in the loader: rebinding frees it, and the allocator of the debug
    # build fills freed memory, so a read of the old object crashes or shows garbage.
    proc = run_python(f"""
        import gc
        import yaml
        from zelvo.utils.locations import LocSafeLoader

        class Loader(LocSafeLoader):
            def __init__(self):
                self._file = "".join(["fir", "st.yaml"])
                self._locations = {{"root": 1}}
                self._nodes = None
                yaml.constructor.SafeConstructor.__init__(self)

        loader = Loader()
        scratch = yaml.compose("x")
        scratch._parent = {{}}
        loader.construct_object(scratch)
        del scratch
        loader.constructed_objects.clear()
        loader.{name} = {second}
        gc.collect()
        node = yaml.compose("y")
        node._parent = {{}}
        loader.construct_object(node)
        location = getattr(node, "_location", None)
        print(repr(location if location is None else location.file))
    """, env=dict(os.environ, PYTHONMALLOC="debug"))
    assert proc.stdout.strip() == repr(expected)


def test_loader_class_shape():
    assert LocSafeLoader.__bases__ == (yaml.SafeLoader,)
    assert [n for n in vars(LocSafeLoader) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "check_node", "get_node", "get_single_node", "construct_document", "construct_object"]
    assert str(inspect.signature(LocSafeLoader.construct_object)) == "(self, node, deep=False)"


# ---- location_deepcopy --------------------------------------------------------------------------


def test_deepcopy_of_a_location_tree():
    shared = [1, 2]
    original = make_location(1, 2, child=make_location(3, 4, leaf=shared), other=OrderedDict(x=make_location(5, 6)))
    copy = location_deepcopy(original)
    assert type(copy) is Location and copy is not original
    assert (copy.file, copy.line, copy.column) == ("data.yaml", 1, 2)
    assert copy == original
    assert type(copy["child"]) is Location and copy["child"] is not original["child"]
    assert copy["child"].line == 3
    assert copy["child"]["leaf"] is shared
    assert type(copy["other"]) is dict and type(copy["other"]["x"]) is Location
    copy["child"]["new"] = 1
    assert "new" not in original["child"]


@pytest.mark.parametrize("value", [[1, 2], 5, None, "text", types.MappingProxyType({"a": 1})])
def test_deepcopy_gives_anything_else_back(value):
    assert location_deepcopy(value) is value


def test_deepcopy_of_an_ordered_dict_is_a_dict():
    copy = location_deepcopy(OrderedDict(a={"b": 1}))
    assert type(copy) is dict and copy == {"a": {"b": 1}}


# ---- recursive_location_update ------------------------------------------------------------------


@pytest.fixture
def marks():
    """Three distinct Locations, L1 to L3."""
    return [make_location(i, i) for i in range(1, 4)]


class CountingLocation(Location):
    """A tree node of a subclass whose `get` is its own."""

    calls = 0

    def get(self, key, default=None):
        CountingLocation.calls += 1
        return super().get(key, default)


def test_update_reads_tree_nodes_through_their_own_get(monkeypatch, marks):
    monkeypatch.setattr(CountingLocation, "calls", 0)
    l1, l2, _ = marks
    incoming = CountingLocation({"a": CountingLocation({"x": l2}), "b": l2})
    locations = CountingLocation({"a": CountingLocation({"x": l1})})
    recursive_location_update({"a": {"x": 1}}, {"a": {"x": 2}, "b": 3}, locations, incoming)
    assert CountingLocation.calls == 4  # "a" in both trees, then "x" and "b" in the incoming one
    assert locations == {"a": {"x": l2}, "b": l2}
    node = Location({"b": l2})
    seen = []
    node.get = lambda key, default: seen.append(key) or l1  # an attribute of the instance itself
    target = {}
    recursive_location_update({}, {"b": 3}, target, node)
    assert seen == ["b"] and target == {"b": l1}


def test_update_of_data_changing_size_fails_as_its_iteration_does():
    same = {"a": 1, "%EXTEND_LIST{x}": [1]}
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        recursive_location_update(same, same, {}, {}, True)
    assert same == {"a": 1, "%EXTEND_LIST{x}": [1], "x": [1]}


def test_update_extends_the_list_named_by_a_marker(marks):
    l1, l2, l3 = marks
    target = [1]
    data, locations = {"a": target}, {"a": {0: l1}}
    new_data, new_locations = {"%EXTEND_LIST{a}": [2, 3]}, {"%EXTEND_LIST{a}": {0: l2, 1: l3}}
    assert recursive_location_update(data, new_data, locations, new_locations, True) is data
    assert data == {"a": [1, 2, 3]} and data["a"] is target
    assert locations == {"a": {0: l1, 1: l2, 2: l3}}
    assert locations["a"][1] is l2 and locations["a"][2] is l3


def test_update_extends_an_empty_list(marks):
    _, l2, l3 = marks
    data, locations = {"a": []}, {"a": {}}
    recursive_location_update(data, {"%EXTEND_LIST{ a }": [2, 3]}, locations,
                              {"%EXTEND_LIST{ a }": {0: l2, 1: l3}}, list_extend=True)
    assert data == {"a": [2, 3]}
    assert locations == {"a": {0: l2, 1: l3}}


def test_update_extends_a_list_without_an_entry(marks):
    _, l2, _ = marks
    data, locations = {"a": [1]}, {}
    recursive_location_update(data, {"%EXTEND_LIST{a}": [2]}, locations, {"%EXTEND_LIST{a}": {0: l2}}, True)
    assert data == {"a": [1, 2]}
    assert locations == {"a": {0: l2}} and type(locations["a"]) is dict


def test_update_without_list_extend_stores_the_marker(marks):
    l1, l2, _ = marks
    data, locations = {"a": [1]}, {"a": {0: l1}}
    new_list = [2]
    recursive_location_update(data, {"%EXTEND_LIST{a}": new_list}, locations, {"%EXTEND_LIST{a}": l2})
    assert data == {"a": [1], "%EXTEND_LIST{a}": [2]} and data["%EXTEND_LIST{a}"] is new_list
    assert locations["%EXTEND_LIST{a}"] is l2


@pytest.mark.parametrize("held", [None, (1,), "text", 5])
def test_update_marker_list_replaces_what_is_not_a_list(marks, held):
    _, l2, _ = marks
    data = {} if held is None else {"a": held}
    locations = {} if held is None else {"a": Location()}
    incoming = [2, 3]
    new_locations = {"%EXTEND_LIST{a}": l2}
    recursive_location_update(data, {"%EXTEND_LIST{a}": incoming}, locations, new_locations, list_extend=True)
    assert data == {"a": [2, 3]} and data["a"] is incoming  # stored, not copied
    assert locations == {"a": l2} and locations["a"] is l2
    assert new_locations == {"a": l2}  # moved from the marker to the name in the incoming tree too


def test_update_marker_without_an_incoming_entry():
    data, locations, new_locations = {}, {}, {}
    recursive_location_update(data, {"%EXTEND_LIST{a}": [2]}, locations, new_locations, True)
    assert data == {"a": [2]}
    assert locations == {"a": {}} and type(locations["a"]) is dict
    assert locations["a"] is new_locations["a"]


@pytest.mark.parametrize("key", [7, ("%EXTEND_LIST{a}",)])
def test_update_non_text_keys_are_never_markers(marks, key):
    l1, *_ = marks
    data, locations = {"a": [1]}, {}
    recursive_location_update(data, {key: [2]}, locations, {key: l1}, True)
    assert data == {"a": [1], key: [2]}
    assert locations == {key: l1}


@pytest.mark.parametrize("key", ["%EXTEND_LIST{}", "%extend_list{a}", " %EXTEND_LIST{a}", "%EXTEND_LIST{a} "])
def test_update_keys_that_are_no_markers(key):
    data = {"a": [1]}
    recursive_location_update(data, {key: [2]}, {}, {}, True)
    assert data == {"a": [1], key: [2]}


def test_update_marker_with_a_mapping_is_an_ordinary_key():
    data, locations = {}, {}
    recursive_location_update(data, {"%EXTEND_LIST{a}": {"x": 1}}, locations, {}, True)
    assert data == {"%EXTEND_LIST{a}": {"x": 1}}


def test_update_markers_act_at_any_depth(marks):
    l1, l2, _ = marks
    inner = [1]
    data, locations = {"n": {"a": inner}}, {"n": make_location(0, 0, a={0: l1})}
    recursive_location_update(data, {"n": {"%EXTEND_LIST{a}": [2]}}, locations,
                              {"n": make_location(5, 0, **{"%EXTEND_LIST{a}": {0: l2}})}, list_extend=True)
    assert data == {"n": {"a": [1, 2]}} and data["n"]["a"] is inner
    assert locations["n"]["a"] == {0: l1, 1: l2}


def test_update_merges_nested_mappings_in_place():
    inner = {"x": 1}
    key_a, key_x = make_location(0, 0), make_location(1, 2)
    key_a["x"] = key_x
    data, locations = {"a": inner}, {"a": key_a}
    new_key_a, new_key_y = make_location(0, 0, file="new.yaml"), make_location(1, 2, file="new.yaml")
    new_key_a["y"] = new_key_y
    recursive_location_update(data, {"a": {"y": 2}}, locations, {"a": new_key_a})
    assert data == {"a": {"x": 1, "y": 2}} and data["a"] is inner
    assert locations["a"] is key_a  # the entry of the key stays
    assert locations["a"]["y"] is new_key_y and locations["a"]["x"] is key_x


def test_update_stores_incoming_objects_without_copying():
    incoming, entry = {"deep": {"x": 1}}, make_location(3, 0)
    data, locations = {"a": 5}, {"a": make_location(0, 0)}
    recursive_location_update(data, {"a": incoming, "b": incoming}, locations, {"a": entry})
    assert data["a"] is incoming and data["b"] is incoming
    assert locations["a"] is entry
    assert locations["b"] == {} and type(locations["b"]) is dict


def test_update_replaces_scalars_with_their_entries(marks):
    l1, l2, _ = marks
    data, locations = {"k": "old"}, {"k": l1}
    recursive_location_update(data, {"k": "new"}, locations, {"k": l2})
    assert data == {"k": "new"} and locations["k"] is l2


def test_update_records_nothing_below_a_key_without_an_entry(marks):
    l1, *_ = marks
    data, locations = {"a": {}}, {}
    recursive_location_update(data, {"a": {"x": 1}}, locations, {"a": {"x": l1}})
    assert data == {"a": {"x": 1}}
    assert locations == {}


def test_update_renumbering_needs_ordered_integer_indices():
    data, locations = {"a": [1]}, {"a": {"zero": Location()}}
    with pytest.raises(TypeError):
        recursive_location_update(data, {"%EXTEND_LIST{a}": [2]}, locations, {"%EXTEND_LIST{a}": {0: Location()}}, True)


MERGES = [
    (recursive_location_update, "recursive_location_update takes two dicts"),
    (recursive_location_setdefault, "recursive_location_setdefault takes two dicts"),
]


@pytest.mark.parametrize("merge, message", MERGES)
@pytest.mark.parametrize(
    "data, new_data",
    [([], {"a": 1}), (None, {"a": 1}), ({"a": 1}, types.MappingProxyType({"b": 2})), ({"a": 1}, [("b", 2)])],
)
def test_merges_refuse_what_is_not_two_mutable_mappings(merge, message, data, new_data):
    locations = {"a": Location()}
    with pytest.raises(TypeError) as raised:
        merge(data, new_data, locations, {"b": Location()})
    assert str(raised.value) == message
    assert locations == {"a": {}}
    assert data in ([], None, {"a": 1})


@pytest.mark.parametrize("merge, _", MERGES)
def test_merges_work_on_any_mutable_mapping(merge, _):
    data = OrderedDict(a=1)
    assert merge(data, OrderedDict(b=2), {}, {"b": Location()}) is data
    assert data == {"a": 1, "b": 2}


def test_argument_binding():
    data = {}
    assert recursive_location_update(data=data, new_data={}, locations={}, new_locations={}, list_extend=True) is data
    assert str(inspect.signature(recursive_location_update)) == (
        "(data, new_data, locations, new_locations, list_extend=False)")
    assert str(inspect.signature(recursive_location_setdefault)) == "(data, new_data, locations, new_locations)"
    assert str(inspect.signature(location_deepcopy)) == "(d)"
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'new_locations'"):
        recursive_location_setdefault({}, {}, {})
    with pytest.raises(TypeError, match="unexpected keyword argument 'list_extend'"):
        recursive_location_setdefault({}, {}, {}, {}, list_extend=True)


@pytest.mark.parametrize("name", ["recursive_location_update", "recursive_location_setdefault", "location_deepcopy"])
def test_nested_levels_call_the_module_level_name(monkeypatch, name):
    calls = []
    real = getattr(module, name)

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(module, name, spy)
    if name == "location_deepcopy":
        real({"a": {"b": 1}})
    else:
        real({"a": {}}, {"a": {"b": 1}}, {"a": {}}, {"a": {"b": Location()}})
    assert calls == ([{"list_extend": False}] if name == "recursive_location_update" else [{}, {}] if name ==
                     "location_deepcopy" else [{}])


# ---- recursive_location_setdefault --------------------------------------------------------------


def test_setdefault_keeps_what_data_holds(marks):
    l1, l2, l3 = marks
    inner = {"x": 1}
    data, locations = {"k": "old", "n": inner}, {"k": l1, "n": make_location(0, 0, x=l1)}
    new_inner = {"x": 9, "y": 2}
    incoming = {"deep": 1}
    recursive_location_setdefault(
        data, {"k": "new", "n": new_inner, "m": incoming}, locations,
        {"k": l2, "n": make_location(4, 0, x=l2, y=l3), "m": l3})
    assert data == {"k": "old", "n": {"x": 1, "y": 2}, "m": {"deep": 1}}
    assert data["n"] is inner and data["m"] is incoming  # filled in place; taken over without copying
    assert locations["k"] is l1 and locations["n"]["x"] is l1
    assert locations["n"]["y"] is l3 and locations["m"] is l3


def test_setdefault_keeps_a_scalar_against_a_mapping(marks):
    l1, l2, _ = marks
    data, locations = {"k": 5}, {"k": l1}
    recursive_location_setdefault(data, {"k": {"x": 1}}, locations, {"k": l2})
    assert data == {"k": 5} and locations["k"] is l1


def test_setdefault_needs_entries_for_what_it_adds(marks):
    l1, *_ = marks
    data, locations = {}, {}
    with pytest.raises(KeyError, match="b"):
        recursive_location_setdefault(data, {"a": 1, "b": 2}, locations, {"a": l1})
    assert data == {"a": 1} and locations == {"a": l1}
    with pytest.raises(KeyError):
        recursive_location_setdefault({"n": {}}, {"n": {"x": 1}}, {}, {"n": {"x": l1}})


# ---- Depth --------------------------------------------------------------------------------------


def nested(depth):
    top = current = {}
    for _ in range(depth):
        current["n"] = {}
        current = current["n"]
    return top


def self_containing():
    d = {}
    d["n"] = d
    return d


@pytest.mark.parametrize("make", [lambda: nested(10 * sys.getrecursionlimit()), self_containing])
@pytest.mark.parametrize(
    "call",
    [
        lambda d: location_deepcopy(d),
        lambda d: recursive_location_update(d, d, {}, {}),
        lambda d: recursive_location_update(d, d, d, d),
        lambda d: recursive_location_setdefault(d, d, d, d),
    ],
)
def test_too_deep_input_raises_recursion_error(make, call):
    with pytest.raises(RecursionError):
        call(make())


def test_a_raised_recursion_limit_still_ends_without_a_crash():
    proc = run_python("""
        import sys
        sys.setrecursionlimit(10**7)
        from zelvo.utils.locations import location_deepcopy, recursive_location_update
        top = current = {}
        for _ in range(3 * 10**6):
            current["n"] = {}
            current = current["n"]
        for call in (lambda: location_deepcopy(top), lambda: recursive_location_update(top, top, {}, {})):
            try:
                call()
            except RecursionError:
                print("RecursionError")
    """)
    assert proc.stdout.split() == ["RecursionError", "RecursionError"]
