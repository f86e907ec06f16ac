// zelvo.utils.locations: source positions of loaded YAML.  `Location` is a position (file, line
// and column, 0-based inside, printed 1-based) that is at the same time the dictionary of the
// positions of its children; `LocSafeLoader` fills a tree of them while it loads a document; the
// location-aware merges keep such a tree in step with its data.
//
// The tree mirrors the data key for key (list items under their integer index); every scalar
// value is also entered, under the value itself, in the Location of its key or list item.
#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/module.hpp>

#include <unordered_set>

namespace {

// ---- Module state -------------------------------------------------------------------------------

// Every module-level name is looked up at the moment of use (callers may rebind them).  The state
// holds the class and the constructor the body made (to make Locations directly while `Location`
// is still that class) and dict.__init__.
struct {
    zelvo::Lookup os{"os"};
    zelvo::Lookup location{"Location"};
    zelvo::Lookup safe_loader{"SafeLoader"};
    zelvo::Lookup mapping_node{"MappingNode"};
    zelvo::Lookup scalar_node{"ScalarNode"};
    zelvo::Lookup sequence_node{"SequenceNode"};
    zelvo::ListExtendMarker marker{"LIST_EXTEND_PATTERN"};
    zelvo::Lookup max{"max"};
    zelvo::AbcCheck is_mutable_mapping{"MutableMapping"};
    zelvo::AbcCheck is_mutable_sequence{"MutableSequence"};
    zelvo::SelfCall location_deepcopy{"location_deepcopy"};
    zelvo::SelfCall recursive_location_update{"recursive_location_update"};
    zelvo::SelfCall recursive_location_setdefault{"recursive_location_setdefault"};
    zelvo::Held location_class;  // Location as the body made it
    zelvo::Held location_init;   // its __init__
    zelvo::Held dict_init;       // dict.__init__, the slot wrapper
    zelvo::Held dict_get;        // dict.get, the method descriptor
} state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::for_each;
using zelvo::for_each_item;
using zelvo::for_each_pair;
using zelvo::get_item;
using zelvo::import;
using zelvo::import_from;
using zelvo::keyword_names;
using zelvo::new_dict;
using zelvo::optional_attr;
using zelvo::set_attr;
using zelvo::set_item;

// mapping.get(key, default), through the mapping's own method; read directly where that method is
// dict's own (the tree nodes are dicts and Locations).
py::object get_or(py::handle mapping, py::handle key, py::handle default_value) {
    if (!zelvo::uses_dict_method(mapping, ZELVO_ID(get), state.dict_get.get()))
        return zelvo::call_method(mapping, ZELVO_ID(get), key, default_value);
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) zelvo::throw_python();
    return zelvo::borrow(value != nullptr ? value : default_value.ptr());
}

// mapping.get(key, {}): the new dict is made only when it is the answer or a method of another
// kind may see it.
py::object get_or_new_dict(py::handle mapping, py::handle key) {
    if (!zelvo::uses_dict_method(mapping, ZELVO_ID(get), state.dict_get.get()))
        return zelvo::call_method(mapping, ZELVO_ID(get), key, new_dict());
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) zelvo::throw_python();
    return value != nullptr ? zelvo::borrow(value) : new_dict();
}

// ---- Location -----------------------------------------------------------------------------------

// Location(*args, **kwargs): the children go to the dictionary constructor; the position is unset.
struct LocationInit {
    static constexpr const char *signature = "__init__(self, /, *args, **kwargs)";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], args = a[1], kwargs = a[2];
        PyObject *keywords = PyDict_GET_SIZE(kwargs.ptr()) > 0 ? kwargs.ptr() : nullptr;
        zelvo::SuperAttribute init = zelvo::super_lookup(a.owner(), self, ZELVO_ID(__init__));
        if (init.value.ptr() == state.dict_init.ptr()) {  // the usual case, without binding the slot wrapper
            zelvo::check_status(PyDict_Type.tp_init(self.ptr(), args.ptr(), keywords));
        } else {
            py::object bound = init.unbound ? zelvo::steal(PyMethod_New(init.value.ptr(), self.ptr())) : init.value;
            zelvo::steal(PyObject_Call(bound.ptr(), args.ptr(), keywords));
        }
        py::object unset = zelvo::integer(-1);
        set_attr(self, ZELVO_ID(file), ZELVO_STR(""));
        set_attr(self, ZELVO_ID(line), unset);
        set_attr(self, ZELVO_ID(column), unset);
        return zelvo::borrow(Py_None);
    }
};

// int(value + 1), the 1-based form of a 0-based number.
py::object one_based(py::handle value) {
    py::object next = zelvo::steal(PyNumber_Add(value.ptr(), zelvo::integer(1).ptr()));
    return zelvo::steal(PyNumber_Long(next.ptr()));
}

struct LocationStr {
    static constexpr const char *signature = "__str__(self)";

    // '<base name of file> line:<line + 1> column:<column + 1>'
    static py::object call(zelvo::Args a) {
        py::handle self = a[0];
        py::object path = zelvo::attr(state.os.get(), ZELVO_ID(path));
        py::object base = zelvo::call_method(path, ZELVO_ID(basename), zelvo::attr(self, ZELVO_ID(file)));
        py::object line = one_based(zelvo::attr(self, ZELVO_ID(line)));
        py::object column = one_based(zelvo::attr(self, ZELVO_ID(column)));
        return zelvo::format("%S line:%S column:%S", base.ptr(), line.ptr(), column.ptr());
    }
};

struct LocationExtract {
    static constexpr const char *signature = "extract(self)";

    static py::object call(zelvo::Args a) {
        py::object position = new_dict();
        for (PyObject *name : {ZELVO_ID(file), ZELVO_ID(line), ZELVO_ID(column)})
            set_item(position, name, zelvo::attr(a[0], name));
        return position;
    }
};

// Whether Location() may be made directly: the module's `Location` is still the class the body
// made, and that class still creates and initialises its instances as the body made it do.
bool location_is_ours(py::handle cls) {
    if (cls.ptr() != state.location_class.ptr()) return false;
    PyTypeObject *type = state.location_class.type();
    if (type->tp_new != PyDict_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return false;
    py::object dict = zelvo::steal(zelvo::compat::type_dict(type));
    PyObject *init = PyDict_GetItemWithError(dict.ptr(), ZELVO_ID(__init__));
    if (init == nullptr && PyErr_Occurred()) zelvo::throw_python();
    return init == state.location_init.ptr();
}

// What Location() and the assignment of file, line and column give.  While `Location` is this
// module's own class, the instance is made directly, with its attribute dictionary in one piece:
// the loader makes one or two for every node.
py::object make_location(py::handle file, py::handle line, py::handle column) {
    py::object cls = state.location.get();
    if (location_is_ours(cls)) {
        PyTypeObject *type = state.location_class.type();
        static PyObject *const no_arguments = zelvo::check(PyTuple_New(0));
        py::object location = zelvo::steal(type->tp_new(type, no_arguments, nullptr));
        py::object attributes = new_dict();
        set_item(attributes, ZELVO_ID(file), file);
        set_item(attributes, ZELVO_ID(line), line);
        set_item(attributes, ZELVO_ID(column), column);
        zelvo::check_status(PyObject_GenericSetDict(location.ptr(), attributes.ptr(), nullptr));
        return location;
    }
    py::object location = zelvo::call(cls);
    set_attr(location, ZELVO_ID(file), file);
    set_attr(location, ZELVO_ID(line), line);
    set_attr(location, ZELVO_ID(column), column);
    return location;
}

// A new Location() with its position unset.
py::object new_location() {
    py::object cls = state.location.get();
    if (!location_is_ours(cls)) return zelvo::call(cls);
    py::object unset = zelvo::integer(-1);
    return make_location(ZELVO_STR(""), unset, unset);
}

// ---- location_deepcopy --------------------------------------------------------------------------

// A Location stays a Location with its position, any other mutable mapping becomes a plain dict;
// keys and everything that is no mutable mapping are shared with the original.
py::object deepcopy(py::handle d) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    py::object location = state.location.get();
    py::object copy;
    if (zelvo::isinstance(d, location)) {
        copy = zelvo::call(location);
        for (PyObject *name : {ZELVO_ID(file), ZELVO_ID(line), ZELVO_ID(column)})
            set_attr(copy, name, zelvo::attr(d, name));
    } else if (state.is_mutable_mapping(d)) {
        copy = new_dict();
    } else {
        return zelvo::borrow(d.ptr());
    }
    for_each_item(d, [&](py::handle key, py::handle value) {
        set_item(copy, key,
                 state.location_deepcopy([&] { return deepcopy(value); },
                                         [&](py::handle function) { return zelvo::call(function, value); }));
    });
    return copy;
}

struct LocationDeepcopy {
    static constexpr const char *signature = "location_deepcopy(d)";
    static py::object call(zelvo::Args a) { return deepcopy(a[0]); }
};

// ---- The location-aware merges ------------------------------------------------------------------

// Both merges refuse, before changing anything, data that are not two mutable mappings.
void require_two_mutable_mappings(py::handle data, py::handle new_data, const char *function) {
    if (!state.is_mutable_mapping(data) || !state.is_mutable_mapping(new_data))
        zelvo::raise(PyExc_TypeError, "%s takes two dicts", function);
}

// A pair whose value is a mutable mapping while `data` holds one under the same key: merged in
// place, not assigned back.  `token` is the caller's snapshot for the test of the value.
bool merges_in_place(py::handle data, py::handle key, py::handle value, zelvo::AbcToken &token) {
    return state.is_mutable_mapping(value, token) && state.is_mutable_mapping(get_or(data, key, Py_None));
}

// The incoming value with its location entry, entered under `key` in place of what was there.
void take_over(py::handle data, py::handle locations, py::handle new_locations, py::handle key, py::handle value) {
    set_item(locations, key, get_or_new_dict(new_locations, key));
    set_item(data, key, value);
}

// Extends the list under `name` in `data` by the marker's list in place; the incoming item
// entries are renumbered to follow the largest index recorded for the list.
void extend_list(py::handle data, py::handle new_data, py::handle locations, py::handle new_locations,
                 py::handle marker, py::handle name) {
    py::object recorded = zelvo::call_method(locations, ZELVO_ID(setdefault), name, new_dict());
    py::object max_idx = zelvo::integer(-1);
    if (zelvo::truth(recorded)) max_idx = zelvo::call(state.max.get(), zelvo::call_method(recorded, ZELVO_ID(keys)));
    py::object one = zelvo::integer(1);
    for_each_item(get_or(new_locations, marker, new_dict()), [&](py::handle i, py::handle entry) {
        py::object shifted = zelvo::steal(PyNumber_Add(max_idx.ptr(), i.ptr()));
        shifted = zelvo::steal(PyNumber_Add(shifted.ptr(), one.ptr()));
        set_item(get_item(locations, name), shifted, entry);
    });
    py::object extend = zelvo::attr(get_item(data, name), ZELVO_ID(extend));
    zelvo::call(extend, get_item(new_data, marker));
}

py::object location_update(py::handle data, py::handle new_data, py::handle locations, py::handle new_locations,
                           py::handle list_extend) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    require_two_mutable_mappings(data, new_data, "recursive_location_update");
    zelvo::for_each_mapping_item(new_data, [&](py::handle key, py::handle value) {
        zelvo::AbcToken token;  // the value's tests, mapping then sequence, share one snapshot
        if (merges_in_place(data, key, value, token)) {
            // The arguments are read in the order a Python call reads them.
            py::object held = get_item(data, key);
            py::object entry = get_or_new_dict(locations, key);
            py::object new_entry = get_or_new_dict(new_locations, key);
            state.recursive_location_update(
                [&] { return location_update(held, value, entry, new_entry, list_extend); },
                [&](py::handle function) {
                    static PyObject *const names = keyword_names({"list_extend"});
                    return zelvo::call_with_keywords(function, names, held, value, entry, new_entry, list_extend);
                });
            return;
        }
        py::object target = zelvo::borrow(key.ptr());
        py::object list_name = state.marker.name(key, value, list_extend, state.is_mutable_sequence, token);
        if (list_name) {
            if (state.is_mutable_sequence(get_or(data, list_name, Py_None))) {
                extend_list(data, new_data, locations, new_locations, key, list_name);
                return;
            }
            // The marker's list replaces what `data` holds under the name; its entry moves from
            // the marker key to the name in the incoming tree too.
            set_item(new_locations, list_name, zelvo::call_method(new_locations, ZELVO_ID(pop), key, new_dict()));
            target = list_name;
        }
        take_over(data, locations, new_locations, target, value);
    });
    return zelvo::borrow(data.ptr());
}

struct RecursiveLocationUpdate {
    static constexpr const char *signature =
        "recursive_location_update(data, new_data, locations, new_locations, list_extend=False)";
    static py::object call(zelvo::Args a) { return location_update(a[0], a[1], a[2], a[3], a[4]); }
};

py::object location_setdefault(py::handle data, py::handle new_data, py::handle locations, py::handle new_locations) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    require_two_mutable_mappings(data, new_data, "recursive_location_setdefault");
    zelvo::for_each_mapping_item(new_data, [&](py::handle key, py::handle value) {
        zelvo::AbcToken token;
        if (merges_in_place(data, key, value, token)) {
            py::object held = get_item(data, key);
            py::object entry = get_item(locations, key);
            py::object new_entry = get_item(new_locations, key);
            state.recursive_location_setdefault(
                [&] { return location_setdefault(held, value, entry, new_entry); },
                [&](py::handle function) { return zelvo::call(function, held, value, entry, new_entry); });
            return;
        }
        if (zelvo::contains(data, key)) return;  // the value held and its entry stay
        set_item(locations, key, get_item(new_locations, key));
        set_item(data, key, value);
    });
    return zelvo::borrow(data.ptr());
}

struct RecursiveLocationSetdefault {
    static constexpr const char *signature = "recursive_location_setdefault(data, new_data, locations, new_locations)";
    static py::object call(zelvo::Args a) { return location_setdefault(a[0], a[1], a[2], a[3]); }
};

// ---- LocSafeLoader ------------------------------------------------------------------------------

// Recording is on while the loader holds a tree (its `_locations` is not None).
bool recording(py::handle loader) { return !zelvo::attr(loader, ZELVO_ID(_locations)).is_none(); }

// isinstance(node, <node class>), with the class looked up in the module namespace.  PyYAML's node
// classes are plain classes: their test is a subtype check (a failed isinstance would also ask
// the node for its __class__, on every node that is not of the class).
bool is_node(py::handle node, const zelvo::Lookup &node_class) {
    py::object cls = node_class.get();
    if (PyType_CheckExact(cls.ptr()))
        return PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()));
    return zelvo::isinstance(node, cls);
}

// Sets the position of `location` to where `node` starts in the source `file`.
void position_at(py::handle location, py::handle file, py::handle node) {
    py::object mark = zelvo::attr(node, ZELVO_ID(start_mark));
    set_attr(location, ZELVO_ID(file), file);
    set_attr(location, ZELVO_ID(line), zelvo::attr(mark, ZELVO_ID(line)));
    set_attr(location, ZELVO_ID(column), zelvo::attr(mark, ZELVO_ID(column)));
}

// A new Location() positioned where `node` starts in the source `file`.
py::object location_at(py::handle file, py::handle node) {
    py::object mark = zelvo::attr(node, ZELVO_ID(start_mark));
    py::object line = zelvo::attr(mark, ZELVO_ID(line));
    return make_location(file, line, zelvo::attr(mark, ZELVO_ID(column)));
}

// The node's own Location, made (unset) the first time it is asked for.
py::object own_location(py::handle node) {
    py::object location = optional_attr(node, ZELVO_ID(_location));
    if (!location) {
        location = new_location();
        set_attr(node, ZELVO_ID(_location), location);
    }
    return location;
}

// Gives the node its own Location when it has none, and positions it (again) at the node.
void position_node(py::handle node, py::handle file) {
    if (py::object location = optional_attr(node, ZELVO_ID(_location))) {
        position_at(location, file, node);
    } else {
        set_attr(node, ZELVO_ID(_location), location_at(file, node));
    }
}

// Links one pair of a mapping: the key records into `parent`, the value into the key's Location.
void link_pair(py::handle key_node, py::handle value_node, py::handle parent) {
    py::object key_location = own_location(key_node);
    set_attr(key_node, ZELVO_ID(_parent), parent);
    set_attr(value_node, ZELVO_ID(_parent), key_location);
}

bool has_tag(py::handle node, PyObject *tag) { return zelvo::compare(zelvo::attr(node, ZELVO_ID(tag)), tag, Py_EQ); }

PyObject *merge_tag() { return ZELVO_STR("tag:yaml.org,2002:merge"); }

// Ordered maps and pairs are lists of one-pair mappings whose pairs the constructor builds
// directly, without building the mappings.
bool holds_bare_pairs(py::handle sequence_node) {
    return has_tag(sequence_node, ZELVO_STR("tag:yaml.org,2002:omap")) ||
           has_tag(sequence_node, ZELVO_STR("tag:yaml.org,2002:pairs"));
}

// Links the pairs of a mapping node that no mapping has linked yet into `parent`, following
// merge keys and lists of mappings; pairs already linked keep their links.  It serves the pairs
// that the constructor builds without building their mapping: those a `<<` key brings in (a
// mapping written in place, or an anchored one that is not built yet), which then record in the
// merging mapping's node, where the merged keys stand in the data; and those of ordered maps.
// Each node is walked once: a merge may name the mapping it stands in (`&m {<<: *m}`).
void adopt(py::handle node, py::handle parent, std::unordered_set<PyObject *> &seen) {
    zelvo::RecursionGuard depth(zelvo::while_calling);
    if (!seen.insert(node.ptr()).second) return;
    if (is_node(node, state.sequence_node)) {
        for_each(zelvo::attr(node, ZELVO_ID(value)), [&](py::handle item) { adopt(item, parent, seen); });
        return;
    }
    if (!is_node(node, state.mapping_node)) return;  // the constructor refuses it
    for_each_pair(zelvo::attr(node, ZELVO_ID(value)), [&](py::handle key_node, py::handle value_node) {
        if (has_tag(key_node, merge_tag())) {
            adopt(value_node, parent, seen);
        } else if (!optional_attr(key_node, ZELVO_ID(_parent))) {
            link_pair(key_node, value_node, parent);
        }
    });
}

void adopt(py::handle node, py::handle parent) {
    std::unordered_set<PyObject *> seen;  // the nodes stay alive in the document while it is walked
    adopt(node, parent, seen);
}

// Positions the node and links its children to the tree nodes they record into, before the
// base constructor builds anything of it.  A node that was never linked itself (built by a
// constructor of its own outside a document) records nowhere.
void link_node(py::handle loader, py::handle node) {
    py::object file = zelvo::attr(loader, ZELVO_ID(_file));
    position_node(node, file);
    if (is_node(node, state.mapping_node)) {
        py::object parent = optional_attr(node, ZELVO_ID(_parent));
        for_each_pair(zelvo::attr(node, ZELVO_ID(value)), [&](py::handle key_node, py::handle value_node) {
            if (parent) {
                link_pair(key_node, value_node, parent);
                if (has_tag(key_node, merge_tag())) adopt(value_node, parent);
            } else {
                set_attr(value_node, ZELVO_ID(_parent), own_location(key_node));
            }
        });
    } else if (is_node(node, state.sequence_node)) {
        py::object parent = optional_attr(node, ZELVO_ID(_parent));
        const bool bare_pairs = holds_bare_pairs(node);
        Py_ssize_t index = 0;
        for_each(zelvo::attr(node, ZELVO_ID(value)), [&](py::handle item_node) {
            py::object item_location = location_at(file, item_node);
            if (parent) set_item(parent, zelvo::integer(index), item_location);
            ++index;
            set_attr(item_node, ZELVO_ID(_parent), item_location);
            if (bare_pairs) adopt(item_node, item_location);
        });
    }
}

// Enters a scalar's Location in its parent under the constructed value.  A scalar node whose tag
// makes a container (`!!omap b`) gives an unhashable value: it is entered nowhere, and the base
// constructor refuses the node itself as it would without a tree.
void record_scalar(py::handle node, py::handle data) {
    py::object parent = optional_attr(node, ZELVO_ID(_parent));
    if (!parent) return;
    if (PyObject_Hash(data.ptr()) == -1) {
        zelvo::expect_error(PyExc_TypeError);
        return;
    }
    set_item(parent, data, zelvo::attr(node, ZELVO_ID(_location)));
}

struct LoaderInit {
    static constexpr const char *signature = "__init__(self, stream, *, locations=None, file_name=None)";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], stream = a[1];
        py::object file = zelvo::borrow(a[3].ptr());
        if (!zelvo::truth(file)) {
            // A file opened by path records its path; other streams record empty text.
            file = optional_attr(stream, ZELVO_ID(name));
            if (!file) file = zelvo::borrow(ZELVO_STR(""));
        }
        set_attr(self, ZELVO_ID(_file), file);
        set_attr(self, ZELVO_ID(_locations), a[2]);
        zelvo::call(zelvo::attr(state.safe_loader.get(), ZELVO_ID(__init__)), self, stream);
        return zelvo::borrow(Py_None);
    }
};

struct ConstructDocument {
    static constexpr const char *signature = "construct_document(self, node)";

    // Every document of the stream records into the one tree root.
    static py::object call(zelvo::Args a) {
        py::handle self = a[0], node = a[1];
        py::object locations = zelvo::attr(self, ZELVO_ID(_locations));
        if (!locations.is_none()) set_attr(node, ZELVO_ID(_parent), locations);
        return zelvo::super_call(a.owner(), self, ZELVO_ID(construct_document), nullptr, node);
    }
};

struct ConstructObject {
    static constexpr const char *signature = "construct_object(self, node, deep=False)";

    // The base builds each node once, and the children of a mapping or list after this call has
    // returned; linking them here, on every call, puts each record where the node was met last.
    static py::object call(zelvo::Args a) {
        static PyObject *const deep_keyword = keyword_names({"deep"});
        py::handle self = a[0], node = a[1];
        if (recording(self)) link_node(self, node);
        py::object data = zelvo::super_call(a.owner(), self, ZELVO_ID(construct_object), deep_keyword, node, a[2]);
        if (recording(self) && is_node(node, state.scalar_node)) record_scalar(node, data);
        return data;
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(zelvo::Module m) {
    m.set("os", import("os"));
    m.set("re", import("re"));
    for (const char *name : {"MutableMapping", "MutableSequence"}) m.set(name, import_from("collections.abc", name));
    for (const char *name : {"MappingNode", "SafeLoader", "ScalarNode", "SequenceNode"})
        m.set(name, import_from("yaml", name));
    m.set("LIST_EXTEND_PATTERN", zelvo::import_relative("dicts", "LIST_EXTEND_PATTERN"));
    state.marker.reset(m.get("LIST_EXTEND_PATTERN"));
    state.is_mutable_mapping.reset(m.get("MutableMapping"));
    state.is_mutable_sequence.reset(m.get("MutableSequence"));

    py::object location = zelvo::ClassBuilder("Location", zelvo::tuple_of(zelvo::type_handle(&PyDict_Type)))
                              .method<LocationInit>()
                              .method<LocationStr>()
                              .method<LocationExtract>()
                              .build();
    m.set("Location", location);

    state.location_deepcopy.set(m.def<LocationDeepcopy>());
    state.recursive_location_update.set(m.def<RecursiveLocationUpdate>());
    state.recursive_location_setdefault.set(m.def<RecursiveLocationSetdefault>());

    m.set("LocSafeLoader", zelvo::ClassBuilder("LocSafeLoader", zelvo::tuple_of(m.get("SafeLoader")))
                               .method<LoaderInit>()
                               .method<ConstructDocument>()
                               .method<ConstructObject>()
                               .build());

    state.dict_init.set(zelvo::attr(zelvo::type_handle(&PyDict_Type), ZELVO_ID(__init__)));
    state.dict_get.set(zelvo::borrow(_PyType_Lookup(&PyDict_Type, ZELVO_ID(get))));
    state.location_class.set(location);
    state.location_init.set(zelvo::attr(location, ZELVO_ID(__init__)));
}

}  // namespace

ZELVO_MODULE(locations, body)
