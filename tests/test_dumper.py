"""zelvo.utils.yaml.dumper: the ordered safe dumper."""
import inspect
from collections import OrderedDict

import pytest
import yaml

from zelvo.utils.yaml import dumper as dumper_module
from zelvo.utils.yaml.dumper import OrderedSafeDumper


def dump(data, **kwargs):
    return yaml.dump(data, Dumper=OrderedSafeDumper, **kwargs)


def test_module_binds_its_names_in_order():
    names = [n for n in vars(dumper_module) if not n.startswith("__")]
    assert names == ["SafeDumper", "OrderedDict", "OrderedSafeDumper"]
    assert dumper_module.SafeDumper is yaml.SafeDumper
    assert dumper_module.OrderedDict is OrderedDict


def test_class_shape():
    assert OrderedSafeDumper.__bases__ == (yaml.SafeDumper,)
    assert OrderedSafeDumper.__doc__ == "Order safe dumper"
    assert OrderedSafeDumper.__module__ == "zelvo.utils.yaml.dumper"
    assert isinstance(vars(OrderedSafeDumper)["ordereddict_representer"], staticmethod)
    assert set(vars(OrderedSafeDumper)) - {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"} == {
        "ordereddict_representer", "yaml_representers"}
    assert str(inspect.signature(OrderedSafeDumper.ordereddict_representer)) == "(dumper, data)"
    assert OrderedSafeDumper.yaml_representers[OrderedDict] is OrderedSafeDumper.ordereddict_representer


def test_insertion_order_beats_key_sorting():
    assert dump(OrderedDict([("b", 1), ("a", 2)])) == "b: 1\na: 2\n"
    assert dump({"b": 1, "a": 2}) == "a: 2\nb: 1\n"  # a plain dict is still sorted


def test_output_carries_no_tag_and_loads_back_in_file_order():
    text = dump(OrderedDict([("z", 1), ("m", [1, 2]), ("a", "x")]))
    assert "!!" not in text and "!" not in text
    loaded = yaml.safe_load(text)
    assert type(loaded) is dict
    assert list(loaded) == ["z", "m", "a"]


def test_nested_values():
    inner = OrderedDict([("y", 1), ("x", 2)])
    data = OrderedDict([("b", inner), ("a", [inner, {"d": 1, "c": 2}])])
    assert dump(data) == "b: &id001\n  y: 1\n  x: 2\na:\n- *id001\n- c: 2\n  d: 1\n"
    fresh = OrderedDict([("b", OrderedDict([("y", 1), ("x", 2)])), ("a", [{"d": 1, "c": 2}])])
    assert dump(fresh, sort_keys=False) == "b:\n  y: 1\n  x: 2\na:\n- d: 1\n  c: 2\n"


def test_empty_ordered_dict():
    assert dump(OrderedDict()) == "{}\n"


def test_subclass_of_ordered_dict_is_refused():
    class Sub(OrderedDict):
        pass

    with pytest.raises(yaml.representer.RepresenterError):
        dump(Sub(a=1))


def test_safe_dumper_itself_is_unchanged():
    assert OrderedDict not in yaml.SafeDumper.yaml_representers
    with pytest.raises(yaml.representer.RepresenterError):
        yaml.dump(OrderedDict(a=1), Dumper=yaml.SafeDumper)


def test_representer_hands_the_item_view_to_represent_dict():
    calls = []

    class Dumper:
        def __getattr__(self, name):
            calls.append(("dumper." + name))
            return lambda items: calls.append(("represent_dict", type(items).__name__, list(items))) or "node"

    class Data(OrderedDict):
        def __getattribute__(self, name):
            if name == "items":
                calls.append("data.items")
            return super().__getattribute__(name)

    node = OrderedSafeDumper.ordereddict_representer(Dumper(), Data(b=1, a=2))
    assert node == "node"
    assert calls == ["dumper.represent_dict", "data.items", ("represent_dict", "odict_items", [("b", 1), ("a", 2)])]


def test_subclass_registers_on_itself_only():
    class Tagged:
        pass

    class MyDumper(OrderedSafeDumper):
        pass

    MyDumper.add_representer(Tagged, lambda d, data: d.represent_str("tagged"))
    assert yaml.dump([Tagged(), OrderedDict(b=1, a=2)], Dumper=MyDumper) == "- tagged\n- b: 1\n  a: 2\n"
    assert Tagged not in OrderedSafeDumper.yaml_representers
    with pytest.raises(yaml.representer.RepresenterError):
        dump(Tagged())
