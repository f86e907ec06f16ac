"""zelvo.utils.objects: searches with several requirements against a model of the finder.

The model below is a plain Python finder written from the description of the search (its intake,
driver, intersection, state recording, grouping stage and index option, with the matching of one
object and the path templates they use), sharing no code with the module: only the requirement and
operator objects, which are the inputs of a search, come from it.  Hypothesis generates searches
(several requirements, several path lists, patterns, named groups, operators, keyword requirements,
`filter_`, `index`, `all_keys`) over small trees, and each one runs on a new `Find` and on the model;
both must end alike: the same result (or the same exception and message) and the same recorded
`found_objects`.

CI runs a few hundred derandomized searches; `ZELVO_MODEL_EXAMPLES=100000` runs a long random one.
"""
import copy
import os
import re
from collections.abc import Iterable

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from zelvo.topology.bases import TopologyObject
from zelvo.utils.objects import Contains, Find, Not, NotExists, Operator, R

EXAMPLES = int(os.environ.get("ZELVO_MODEL_EXAMPLES", "400"))


# ---- The model --------------------------------------------------------------------------------------

def text(value):
    return value if type(value) is str else str(value)


def is_pattern(value):
    return isinstance(value, str) and value.startswith("(")


def contains(sequence, value):
    """`value in sequence` with the value on the left of each comparison, identity first."""
    return any(element is value or value == element for element in sequence)


def compile_or_refuse(pattern, shown):
    try:
        return re.compile(pattern)
    except Exception as error:
        raise ValueError("'{key}' is not a valid regex expression".format(key=shown)) from error


def attribute_of(obj, name):
    """getattr(obj, name), refusing a name that is not a string in the words of 3.11 and later
    (3.10's getattr says it otherwise)."""
    if not isinstance(name, str):
        raise TypeError(f"attribute name must be string, not '{type(name).__name__}'")
    return getattr(obj, name)


def each_found(found):
    """The found pairs of a found result: a list gives its elements, nested lists flattened."""
    if isinstance(found, list):
        for element in found:
            yield from each_found(element)
    else:
        yield found


class Model:
    """A finder as the description tells it, step by step."""

    # -- matching one object --

    def loopable(self, obj):
        if isinstance(obj, str):
            raise TypeError("string")
        if isinstance(obj, dict):
            return obj.values()
        if isinstance(obj, Iterable) and not isinstance(obj, TopologyObject):
            return obj
        raise TypeError("not iterable")

    def match(self, obj, wanted, use__syntax=True, filter_=True):
        if obj == None:  # noqa: E711 (an equality test, as described)
            return False
        keys, whole = {}, []
        for key in wanted:
            try:
                if not use__syntax:
                    raise ValueError("taken whole")
                prefix, rest = key.split("__", 1)
                try:
                    keys[prefix][rest] = wanted[key]
                except KeyError:
                    keys[prefix] = {rest: wanted[key]}
            except Exception:
                keys[key] = wanted[key]
                whole.append(key)
        soft_miss = False if filter_ else []
        found, found_key, kind = [], None, None  # kind: "leaf", "nested" or "pairs"
        is_dict = isinstance(obj, dict)
        for key, value in keys.items():
            if isinstance(value, dict) and value and not contains(whole, key):
                if is_dict:
                    try:
                        nested = obj[key]
                    except KeyError:
                        return False
                else:
                    try:
                        nested = attribute_of(obj, key)
                    except Exception:
                        return False
                try:
                    if isinstance(nested, dict):
                        ret = self.match(nested, value, use__syntax, filter_=filter_)
                    else:
                        ret = False
                        for element in self.loopable(nested):
                            ret = self.match(element, value, use__syntax, filter_=filter_)
                            if ret:
                                break
                except TypeError:
                    ret = self.match(nested, value, use__syntax, filter_=filter_)
                if not ret:
                    return False
                found, found_key, kind = ret, key, "nested"
                continue
            if callable(value):
                try:
                    if key == "callable_":
                        assert value(obj)
                        continue
                    item = obj[key] if is_dict else attribute_of(obj, key)
                    assert value(item)
                except Exception:
                    return False
                if is_dict:
                    found, found_key, kind = [(item, [key])], key, "pairs"
                continue
            try:
                outcome = self.dict_case(obj, key, value, filter_) if is_dict else self.attribute_case(obj, key, value)
            except (KeyError, AssertionError, AttributeError):
                return False
            if outcome is None:
                return soft_miss
            if outcome is False:
                return False
            found, found_key, kind = outcome[0], key, outcome[1]
        if filter_:
            return True
        if kind == "leaf":
            return (found, [found_key])
        if not found:
            return None
        if kind == "nested" and is_dict:
            out = []
            for value, path in each_found(found):
                path.insert(0, found_key)
                out.append((value, path))
            return out if isinstance(found, list) else out[0]
        if isinstance(found, list):
            return list(each_found(found))
        value, path = found
        return (value, path)

    def dict_case(self, obj, key, value, filter_):
        """(found, kind) when the entry holds, False or None (the soft miss) when it does not."""
        if isinstance(key, Operator):
            key.parent = obj
            if isinstance(value, Operator) and value.regex:
                pairs = [(v, [k]) for k, v in obj.items() if key == text(k) and value == text(v)]
            elif is_pattern(value):
                pattern = compile_or_refuse(value, value)
                pairs = [(v, [k]) for k, v in obj.items()
                         if key == text(k) and (isinstance(key, NotExists) or pattern.match(text(v)))]
            else:
                pairs = [(v, [k]) for k, v in obj.items() if key == k and v == value]
            return (pairs, "pairs") if pairs else False
        if text(key).startswith("("):
            key_pattern = compile_or_refuse(key, key)
            pairs = []
            if is_pattern(value):
                value_pattern = compile_or_refuse(value, value)
                pairs = [(v, [k]) for k, v in obj.items() if key_pattern.match(text(k)) and value_pattern.match(text(v))]
            else:
                for k, v in obj.items():
                    if key_pattern.match(text(k)):
                        if isinstance(value, NotExists):
                            value.parent = v
                        if value == v:
                            pairs.append((v, [k]))
            return (pairs, "pairs") if pairs else False
        if isinstance(value, Operator) and value.regex:
            hit = None
            for k, v in obj.items():
                if k != key:
                    continue
                if isinstance(value, NotExists):
                    value.parent = v
                if value == text(v):
                    hit = (v, "leaf")
            return hit
        if is_pattern(value):
            pattern = compile_or_refuse(value, value)
            hit = None
            for k, v in obj.items():
                if k != key:
                    continue
                if pattern.match(text(v)):
                    hit = (v, "leaf")
            return hit
        item = obj[key]
        if isinstance(value, NotExists):
            value.parent = item
        assert value == item
        return (item, "leaf")

    def attribute_case(self, obj, key, value):
        attribute = attribute_of(obj, key)
        if isinstance(value, Operator) and value.regex:
            holds = value == text(attribute)
        elif is_pattern(value):
            holds = compile_or_refuse(value, value).match(text(attribute))
        else:
            holds = value == attribute
        return ((attribute_of(obj, key), [key]), "pair") if holds else None

    # -- path templates --

    def populate_path(self, path, keys, device=None):
        if not path:
            return path
        paths = []
        for key in keys:
            for p in path:
                loc, abandoned = [], False

                def fill(pattern, shown, op=None):
                    names = list(pattern.groupindex)
                    if not names or names[0] not in key:
                        loc.append(shown)
                        return True
                    mapped = key[names[0]]
                    mapped_text = text(mapped)
                    if (op == mapped_text) if op is not None else pattern.match(mapped_text):
                        loc.append(mapped)
                        return True
                    return False

                for step in p:
                    if isinstance(step, Operator):
                        if isinstance(step, NotExists):
                            continue
                        if not isinstance(step.value, str):
                            loc.append(step.value)
                        elif step.value == "{uut}":
                            loc.append(device)
                        elif step.regex and step.value.startswith("("):
                            abandoned = not fill(step.regex, step.value, step)
                        else:
                            loc.append(step.value)
                    elif not isinstance(step, str):
                        loc.append(step)
                    elif step == "{uut}":
                        loc.append(device)
                    elif step.startswith("("):
                        try:
                            pattern = re.compile(step)
                        except Exception as error:
                            raise ValueError("'{item}' is not a valid regex expression".format(item=step)) from error
                        abandoned = not fill(pattern, step)
                    else:
                        loc.append(step)
                    if abandoned:
                        break
                if not abandoned:
                    paths.append(loc)
        return [list(t) for t in set(tuple(loc) for loc in paths)]

    # -- named groups --

    @staticmethod
    def group_keys(source, reqs, all_keys=False):
        if not all_keys:
            source = [source]
        sources = [[found[1] + [found[0]] for found in group] for group in source]
        sources.sort()
        out = []
        for group, found_req in zip(sources, reqs):
            for found_path in group:
                mapping = {}
                for element, step in zip(found_path, found_req):
                    regex = step.regex if isinstance(step, Operator) else False
                    if not regex and element == step:
                        continue
                    if isinstance(step, str) and step.startswith("(?P<"):
                        pattern = compile_or_refuse(step, step)
                    elif regex and step.value.startswith("(?P<"):
                        pattern = regex
                    else:
                        continue
                    mapping[list(pattern.groupindex)[0]] = element
                out.append(mapping)
        return out

    # -- normalisation of the first path lists --

    def normalize(self, requirements):
        if not requirements or not requirements[1:] or not requirements[0].args:
            return requirements
        lists = []
        for req in requirements:
            if not req.args:
                return requirements
            lists.append(req.args[0])
        shortest = min(len(first) for first in lists)
        for index in range(shortest):
            values = [first[index] for first in lists]
            try:
                distinct = set(values)
            except TypeError:
                continue
            if len(distinct) < 2:
                continue
            literals = [v for v in distinct if not is_pattern(v)]
            if len(literals) > 1:
                break
            if literals:
                for first, v in zip(lists, values):
                    if is_pattern(v):
                        first[index] = literals[0]
        return [R(*req.args) for req in requirements]

    # -- intersection --

    def unhashable_intersection(self, lists):
        if not lists:
            return []
        result = []
        for item in lists[0][:]:
            if not any(item is kept for kept in result):
                result.append(item)
        for item in result[:]:
            for other in lists[1:]:
                if not contains(other, item) and contains(result, item):
                    at = next(i for i, element in enumerate(result) if element is item or element == item)
                    del result[at]
        return result

    # -- the search --

    def reset_keys(self):
        for name in ("found_objects", "initial_object", "initial_requirements", "initial_found_objects"):
            if hasattr(self, name):
                delattr(self, name)

    def find(self, from_, *requirements, type_=None, filter_=True, index=None, _first=True, all_keys=False):
        if _first:
            self.reset_keys()
        if not from_:
            return []
        if isinstance(from_, dict) or not isinstance(from_, Iterable):
            from_ = [from_]
        if type_ is None:
            type_ = []
        if not isinstance(type_, list):
            type_ = [type_]
        requirements = self.normalize(requirements)
        if not hasattr(self, "initial_object"):
            self.initial_object = copy.copy(from_)
            self.initial_requirements = requirements
            if not isinstance(from_, set) and isinstance(from_[0], dict):
                self.to_find_dict = True
        r_return_objs = []
        for req in requirements:
            assert isinstance(req, R)
            results = []
            for item in from_:
                if type_ and not any(isinstance(item, t) for t in type_):
                    continue
                if not req.args:
                    ret = self.match(item, req.kwargs, filter_=filter_)
                    if ret:
                        results.extend([item] if filter_ else each_found(ret))
                    continue
                holds = True
                for arg_list in req.args:
                    assert isinstance(arg_list, list) and len(arg_list) >= 2
                    if len(arg_list) == 2:
                        ret = self.match(item, {arg_list[0]: arg_list[1]}, False, filter_=filter_)
                        if filter_ and not ret:
                            holds = False
                            break
                        if not filter_ and ret:
                            results.extend(each_found(ret))
                        continue
                    step = arg_list[0]
                    try:
                        if isinstance(item, dict) and text(step).startswith("("):
                            pattern = compile_or_refuse(step, step)
                            children = [(v, k) for k, v in item.items() if pattern.match(text(k))]
                        elif isinstance(item, dict):
                            if isinstance(step, Operator):
                                step.parent = item
                            children = [(item[step], step)]
                        else:
                            children = [(attribute_of(item, step), step)]
                    except ValueError as error:
                        if "is not a valid regex expression" in str(error):
                            raise
                        holds = False
                        break
                    except Exception:
                        holds = False
                        break
                    any_child = False
                    for child, key in children:
                        child_obj = self.find([child], R(arg_list[1:]), filter_=filter_, _first=False,
                                              all_keys=all_keys)
                        if filter_:
                            if child_obj:
                                any_child = True
                                break
                            continue
                        for element in child_obj:
                            if isinstance(element, (list, tuple)):
                                for pair in each_found(element) if isinstance(element, list) else [element]:
                                    value, path = pair
                                    path.insert(0, key)
                                    results.append(pair)
                    if filter_ and not any_child:
                        holds = False
                        break
                if filter_ and holds:
                    results.append(item)
            r_return_objs.append(results)

        return_objs = []
        if r_return_objs:
            return_objs = r_return_objs[0]
            for r_item in r_return_objs:
                try:
                    return_objs = list(set(return_objs).intersection(set(r_item)))
                except TypeError as error:
                    if not str(error).startswith("unhashable type"):
                        raise
                    return_objs = self.unhashable_intersection(r_return_objs)

        count = self.record(from_, return_objs)
        found_objects = getattr(self, "found_objects", None)
        if not filter_ and found_objects and not return_objs and len(found_objects) == count:
            self.grouping(return_objs, all_keys)

        if filter_ is False and index is not None and len(from_) == 1:
            out = []
            for value, path in return_objs:
                if len(path) < index:
                    raise ValueError("Cannot use index of size '{i}' on '{s}'".format(i=index, s=path))
                out.append((self.build_dict(from_[0], path, index), path))
            return_objs = out
        return return_objs

    def record(self, from_, return_objs):
        """Records the results one level below the first searched item; returns the number of
        initial requirements."""
        requirements = self.initial_requirements
        last_step = False
        if requirements and requirements[0].args:
            key = requirements[0].args[0][0]
            out = {}
            initial = self.initial_object
            if initial and not isinstance(initial, set):  # a false first step is a key like any other
                first = initial[0]
                if getattr(self, "to_find_dict", False) and isinstance(first, dict):
                    out = first.get(key, {})
                else:
                    try:
                        callable_key = "callable" in key
                    except TypeError:
                        callable_key = False
                    if callable_key or isinstance(first, dict):
                        out = {}
                    else:
                        out = getattr(first, key, {}) if isinstance(key, str) else {}
            last_step = (not isinstance(from_, set) and isinstance(from_[0], dict) and out == from_[0]
                         and bool(return_objs))
        count = len(requirements)
        if count > 1 and last_step:
            if not getattr(self, "initial_found_objects", None):
                self.initial_found_objects = return_objs
                self.found_objects = []
            self.found_objects.append(return_objs)
        return count

    def grouping(self, return_objs, all_keys):
        gkeys, all_outputs = {}, []
        for found, req in zip(self.found_objects, self.initial_requirements):
            outputs = self.group_keys(found, req.args)
            temp = {}
            for output in outputs:
                for key, value in output.items():
                    if isinstance(value, dict):
                        value = str(value.keys())
                    if key not in gkeys or value in gkeys[key]:
                        temp.setdefault(key, set()).add(value)
                    else:
                        break
            for key, values in temp.items():
                gkeys[key] = values if key not in gkeys else values.intersection(gkeys[key])
            all_outputs.append(list(outputs))
        for req, outputs in zip(self.initial_requirements, all_outputs):
            entries = []
            for output in outputs:
                paths, keys = req.args, {}
                dropped = False
                for key, value in output.items():
                    if isinstance(value, dict):
                        value = str(value.keys())
                    keys[key] = value
                    if key in gkeys and value not in gkeys[key]:
                        dropped = True
                        break
                if dropped:
                    continue
                for gkey, value in keys.items():
                    paths = self.populate_path(paths, [{gkey: value}])
                if not paths:
                    continue  # every rebuilt path list was abandoned
                entries.append((paths[0][-1], paths[0][:-1]))
            if all_keys:
                return_objs.append(entries)
            else:
                return_objs.extend(entries)

    def build_dict(self, from_, keys, index):
        if not keys or index == 0:
            return from_
        below = from_[keys[0]] if isinstance(from_, dict) else attribute_of(from_, keys[0])
        return self.build_dict(below, keys[1:], index - 1)


# ---- Generated searches -----------------------------------------------------------------------------

class Box:
    """An object searched by its attributes."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)

    def __repr__(self):
        return f"Box({self.__dict__})"

    def __eq__(self, other):
        return type(other) is Box and other.__dict__ == self.__dict__

    __hash__ = None


# 0, "" and False are keys too (a slot or a VLAN numbered 0); 0 and False are one key of a dict.
KEYS = ["a", "b", "vrf", "x1", "up", 0, "", False]
LEAVES = st.sampled_from(["up", "down", "x1", "", 0, 1, None])
TREES = st.recursive(
    LEAVES,
    lambda inner: st.one_of(st.dictionaries(st.sampled_from(KEYS), inner, min_size=1, max_size=3),
                            st.lists(inner, min_size=1, max_size=2)),
    max_leaves=12)
ITEMS = st.one_of(st.dictionaries(st.sampled_from(KEYS), TREES, min_size=1, max_size=3),
                  st.dictionaries(st.sampled_from(["a", "vrf"]), TREES, min_size=1, max_size=2).map(lambda d: Box(**d)))
FROM = st.one_of(ITEMS, st.lists(ITEMS, min_size=1, max_size=3))

# Requirements are described by plain data (an operator as (class name, value)) and built anew for
# each finder: a search writes into path lists and into the operators' `parent`.  Most path lists
# follow a path of the searched data, with steps and the expected value swapped for patterns and
# operators, so that searches find something.
OPERATORS = {"Operator": Operator, "Not": Not, "Contains": Contains, "NotExists": NotExists}
OTHER_STEPS = st.one_of(
    st.sampled_from(KEYS + ["(?P<g>.*)", "(?P<h>[ab].*)", "(.*)", "(v.*)", "(?P<g>x.*)", 0, ""]),
    st.tuples(st.sampled_from(["Operator", "Not"]), st.sampled_from(["a", "(?P<g>.*)", "(a.*)"])),
)
OTHER_EXPECTED = st.one_of(
    LEAVES,
    st.sampled_from(["(u.*)", "(?P<s>.*)", "(d.*)"]),
    st.tuples(st.sampled_from(["Operator", "Not", "Contains", "NotExists"]),
              st.sampled_from(["up", "(?P<s>u.*)", "(do.*)", "a", "x1"])),
)


def step_for(key):
    """A step that reaches `key`: itself, or a pattern or operator that takes it."""
    if not isinstance(key, str):
        return st.just(key)
    return st.sampled_from([key, key, "(?P<g>.*)", "(?P<h>" + re.escape(key[:1]) + ".*)", "(.*)",
                            ("Operator", "(?P<g>.*)"), ("Operator", key), ("Not", "zz")])


def expected_for(leaf):
    """An expected value that holds for `leaf`, or one that may not."""
    choices = [st.just(leaf), OTHER_EXPECTED, st.just(("NotExists", "zz")), st.just(("Not", "zz"))]
    if isinstance(leaf, str):
        choices += [st.just("(?P<s>" + re.escape(leaf[:1]) + ".*)"), st.just(("Operator", "(?P<s>.*)")),
                    st.just(("Contains", leaf[:1]))]
    return st.one_of(choices)


@st.composite
def path_list(draw, item):
    steps, node = [], item.__dict__ if isinstance(item, Box) else item
    while isinstance(node, (dict, list)) and node and len(steps) < 4:
        if isinstance(node, list):
            node = draw(st.sampled_from(node))  # a list level is searched through, not named
            continue
        key = draw(st.sampled_from(sorted(node, key=repr)))
        steps.append(key)
        node = node[key]
        if draw(st.integers(0, 3)) == 0:
            break
    if not steps or draw(st.integers(0, 9)) == 0:
        return draw(st.lists(OTHER_STEPS, min_size=1, max_size=3)) + [draw(OTHER_EXPECTED)]
    first_literal = isinstance(item, Box)  # an attribute name is looked up as it is
    chosen = [steps[0] if first_literal else draw(step_for(steps[0]))] + [draw(step_for(k)) for k in steps[1:]]
    leaf = node if not isinstance(node, (dict, list)) else draw(LEAVES)
    return chosen + [draw(expected_for(leaf))]


@st.composite
def keywords(draw, item):
    node = item.__dict__ if isinstance(item, Box) else item
    names = sorted((key for key in node if isinstance(key, str)), key=repr) if isinstance(node, dict) else []
    if not names or draw(st.integers(0, 3)) == 0:
        return draw(st.dictionaries(st.sampled_from(["a", "vrf", "a__b", "vrf__x1", "b__up"]), OTHER_EXPECTED,
                                    min_size=1, max_size=2))
    out = {}
    for _ in range(draw(st.integers(1, 2))):
        key = draw(st.sampled_from(names))  # keyword names are texts
        value = node[key]
        inner_names = sorted((k for k in value if isinstance(k, str)), key=repr) if isinstance(value, dict) else []
        if inner_names and draw(st.booleans()):
            inner = draw(st.sampled_from(inner_names))
            out[f"{key}__{inner}"] = draw(expected_for(value[inner] if not isinstance(value[inner], (dict, list))
                                                       else "up"))
        else:
            out[key] = draw(expected_for(value if not isinstance(value, (dict, list)) else "up"))
    return out


@st.composite
def searches(draw):
    from_ = draw(FROM)
    items = from_ if isinstance(from_, list) else [from_]
    description = []
    for _ in range(draw(st.integers(2, 3))):
        item = draw(st.sampled_from(items))
        if draw(st.integers(0, 4)) == 0:
            description.append(("kwargs", draw(keywords(item))))
        else:
            description.append(("args", [draw(path_list(item)) for _ in range(draw(st.integers(1, 2)))]))
    options = draw(st.fixed_dictionaries({
        "filter_": st.sampled_from([True, False, False]),
        "index": st.sampled_from([None, None, 0, 1, 2]),
        "all_keys": st.booleans(),
    }))
    return from_, description, options


def build(value):
    if value == ("callable",):
        return lambda obj: True
    if isinstance(value, tuple):
        return OPERATORS[value[0]](value[1])
    return value


def requirements_from(description):
    out = []
    for kind, content in description:
        if kind == "args":
            out.append(R(*[[build(step) for step in path] for path in content]))
        else:
            out.append(R(**{name: build(value) for name, value in content.items()}))
    return out


def canonical(value):
    """`value` with each operator object replaced by its class and value (the two finders hold
    operators of their own, which compare by pattern, not as objects)."""
    if isinstance(value, Operator):
        return (type(value).__name__, canonical(value.value))
    if isinstance(value, (list, tuple)):
        return type(value)(canonical(v) for v in value)
    if isinstance(value, dict):
        return {canonical(k): canonical(v) for k, v in value.items()}
    return value


def outcome(search):
    try:
        return ("ok", canonical(search()))
    except Exception as error:  # the exception's class and message (addresses aside) are compared
        return ("raised", type(error), re.sub(r" at 0x[0-9a-f]+", " at 0x", str(error)))


def run_both(from_, description, options):
    finder, model = Find(), Model()
    built = outcome(lambda: finder.find(from_, *requirements_from(description), **options))
    modelled = outcome(lambda: model.find(from_, *requirements_from(description), **options))
    return ((built, canonical(getattr(finder, "found_objects", None))),
            (modelled, canonical(getattr(model, "found_objects", None))))


@settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize="ZELVO_MODEL_EXAMPLES" not in os.environ,
          suppress_health_check=list(HealthCheck))
@given(searches())
def test_searches_with_several_requirements_agree_with_the_model(search):
    built, modelled = run_both(*search)
    assert built == modelled


# ---- Cases the model found, kept as they are ------------------------------------------------------

VRF = {"vrf": {"a": "up", "b": "down"}}


@pytest.mark.parametrize(
    "from_, description, options",
    [
        # A pattern step right before the expected value, beside a second requirement: found pairs
        # are grouped, not lists of them.
        (VRF, [("args", [["vrf", "(?P<v>.*)", "up"]]), ("args", [["vrf", "(?P<v>.*)", "down"]])],
         {"filter_": False}),
        # A keyword requirement whose value is found under a pattern-like nested key.
        ({"a": {"b": 1, "c": 1}}, [("kwargs", {"a__b": 1}), ("args", [["a", "(b|c)", 1]])],
         {"filter_": False, "index": 1}),
        # Items, not pairs, when filter_ is true: nothing to group.
        ([{"x": {"a": 1, "b": 2}}, {"x": {"a": 1, "c": 3}}],
         [("args", [["x", "a", 1], ["x", "b", 2]]), ("args", [["x", "c", 3]])], {}),
        # A false first step: the results one level below are still recorded.
        ([{"": {}}, {}], [("args", [["", "callable_", ("callable",)]]), ("args", [["", "callable_", ("callable",)]])],
         {}),
    ],
)
def test_cases_the_model_found(from_, description, options):
    built, modelled = run_both(from_, description, options)
    assert built == modelled
