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

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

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
    zelvo::Held libyaml_module;  // yaml._yaml, when PyYAML has it
    zelvo::Held c_composer;      // a CParser class whose instances take a loader's resolver; unset without a usable libyaml
    zelvo::Held mark_class;      // the mark class of PyYAML's pure reader
    zelvo::Held mark_init;       // its __init__
    zelvo::Held watched;         // name -> value in SafeLoader of what decides how a stream is parsed
    unsigned int location_as_made = 0;  // the version of location_class last found as the body made it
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

// Whether `type` still creates its instances with `base_new`, sets their attributes the ordinary
// way, and has `init` as its own __init__.
bool creates_as_made(PyTypeObject *type, newfunc base_new, PyObject *init) {
    if (type->tp_new != base_new || type->tp_setattro != PyObject_GenericSetAttr) return false;
    py::object dict = zelvo::steal(zelvo::compat::type_dict(type));
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), ZELVO_ID(__init__));
    if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
    return found == init;
}

// Whether the class the body made as `Location` still creates and initialises its instances as
// the body made it do, and takes `file`, `line` and `column` into the instance dictionary (no
// class attribute of those names stands in the way).  Remembered for as long as the class is not
// changed.
bool location_class_as_made() {
    PyTypeObject *type = state.location_class.type();
    const unsigned int version = zelvo::compat::type_version(type);
    if (version != 0 && version == state.location_as_made) return true;
    bool as_made = creates_as_made(type, PyDict_Type.tp_new, state.location_init.ptr());
    if (as_made) {
        py::object dict = zelvo::steal(zelvo::compat::type_dict(type));
        for (PyObject *name : {ZELVO_ID(file), ZELVO_ID(line), ZELVO_ID(column)}) {
            const int found = PyDict_Contains(dict.ptr(), name);
            zelvo::check_status(found);
            as_made = as_made && found == 0;
        }
    }
    state.location_as_made = as_made ? version : 0;
    return as_made;
}

// Whether Location() may be made directly: the module's `Location` is still the class the body
// made, and that class is still as the body made it.
bool location_is_ours(py::handle cls) { return cls.ptr() == state.location_class.ptr() && location_class_as_made(); }

// What Location() and the assignment of file, line and column give.  While `Location` is this
// module's own class, the instance is made directly, without a call of its __init__: the loader
// makes one or two for every node.
py::object make_location(py::handle file, py::handle line, py::handle column) {
    py::object cls = state.location.get();
    if (location_is_ours(cls)) {
        PyTypeObject *type = state.location_class.type();
        static PyObject *const no_arguments = zelvo::check(PyTuple_New(0));
        py::object location = zelvo::steal(type->tp_new(type, no_arguments, nullptr));
        // One small dictionary of the three attributes: less memory than the class's shared key
        // table gives a dict subclass's instances.
        py::object attributes = new_dict();
        for (auto [name, value] : {std::pair{ZELVO_ID(file), file}, {ZELVO_ID(line), line}, {ZELVO_ID(column), column}})
            zelvo::check_status(PyDict_SetItem(attributes.ptr(), name, value.ptr()));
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
    return state.is_mutable_mapping(value, token) && state.is_mutable_mapping(zelvo::mapping_get(data, key, Py_None));
}

// The incoming value with its location entry, entered under `key` in place of what was there.
void take_over(py::handle data, py::handle locations, py::handle new_locations, py::handle key, py::handle value) {
    set_item(locations, key, zelvo::mapping_get_or_new_dict(new_locations, key));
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
    for_each_item(zelvo::mapping_get(new_locations, marker, new_dict()), [&](py::handle i, py::handle entry) {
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
            py::object entry = zelvo::mapping_get_or_new_dict(locations, key);
            py::object new_entry = zelvo::mapping_get_or_new_dict(new_locations, key);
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
            if (state.is_mutable_sequence(zelvo::mapping_get(data, list_name, Py_None))) {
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
    if (Py_TYPE(location.ptr()) == state.location_class.type() && location_class_as_made()) {
        // What the assignments do for an instance of the class as made: straight into its dictionary.
        py::object attributes = zelvo::steal(PyObject_GenericGetDict(location.ptr(), nullptr));
        zelvo::check_status(PyDict_SetItem(attributes.ptr(), ZELVO_ID(file), file.ptr()));
        zelvo::check_status(PyDict_SetItem(attributes.ptr(), ZELVO_ID(line), zelvo::attr(mark, ZELVO_ID(line)).ptr()));
        zelvo::check_status(PyDict_SetItem(attributes.ptr(), ZELVO_ID(column), zelvo::attr(mark, ZELVO_ID(column)).ptr()));
        return;
    }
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

// ---- Composing with libyaml ---------------------------------------------------------------------
//
// PyYAML's C parser (libyaml through `yaml._yaml.CParser`) composes the same node graph as the
// pure-Python reader, scanner, parser and composer, several times faster.  The loader takes it
// for a stream only where both give the same graph: then the data, the positions recorded, the
// marks of the nodes and every later error are those of the pure road.  That is the case for the
// text of an exact `str` or `bytes` (the reader has decoded and checked it whole in the
// constructor) that holds none of the characters on which the two parsers part (a tab, a
// byte-order mark, and the breaks NEL, LS and PS), read by a loader whose reader, scanner,
// parser, composer and resolver are PyYAML's own, untouched, and whose parser nobody has asked
// for anything yet.  A stream object is read by the pure reader piece by piece as parsing goes
// on (a pipe, a socket or a terminal gives what it has when asked); reading it whole beforehand
// would change when and how much is read, and what happens on a read error half-way, so a stream
// object always takes the pure road.
//
// libyaml composes every document of the stream before the first is handed out; when it reports
// any error (a syntax error, an undefined alias, nesting deeper than it takes), nothing has been
// handed out yet, and the pure road parses the stream from its start and raises its own error
// where it meets it.  The nodes get the marks the pure reader would give them (with the buffer
// that prints the snippet) and the pure composer's scalar style.
//
// The loader's `_nodes` holds the road: False before the first document is asked for (a text
// that may take libyaml), None for the pure road, else the documents libyaml composed that are
// still to be handed out, the next one last.

// libyaml's nesting limit, which keeps its recursive composition on the C stack bounded, came
// with libyaml 0.2.5.
bool libyaml_is_usable() {
    py::object get_version = zelvo::optional_attr(state.libyaml_module.get(), ZELVO_ID(get_version));
    if (!get_version) return false;
    py::object version = zelvo::call(get_version);
    static PyObject *const oldest = zelvo::check(Py_BuildValue("(iii)", 0, 2, 5));
    return zelvo::compare(version, oldest, Py_GE);
}

// The names whose meaning decides how a stream is read and composed, with their values in
// `SafeLoader`, taken when the module is imported: everything of the reader, scanner, parser and
// composer classes, and the resolver's methods.
void watch_the_parsing_names(py::handle safe_loader) {
    py::object watched = new_dict();
    auto watch = [&](const char *module, const char *class_name, bool methods_only) {
        py::object cls = import_from(module, class_name);
        py::object names = zelvo::steal(zelvo::compat::type_dict(reinterpret_cast<PyTypeObject *>(cls.ptr())));
        for_each_item(names, [&](py::handle name, py::handle value) {
            if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 1 &&
                PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_')
                return;  // dunder names: the constructor chain and the class machinery
            if (methods_only && !PyFunction_Check(value.ptr())) return;
            set_item(watched, name, zelvo::attr(safe_loader, name.ptr()));
        });
    };
    watch("yaml.reader", "Reader", false);
    watch("yaml.scanner", "Scanner", false);
    watch("yaml.parser", "Parser", false);
    watch("yaml.composer", "Composer", false);
    watch("yaml.resolver", "BaseResolver", true);
    watch("yaml.resolver", "Resolver", true);
    state.watched.set(watched);
}

// Whether the loader reads, parses, composes and resolves as PyYAML's SafeLoader does: nothing
// watched is overridden by its class or by the instance, and no path resolver is declared.
bool parses_as_the_base(py::handle loader, py::handle own_class) {
    py::object cls = zelvo::borrow(reinterpret_cast<PyObject *>(Py_TYPE(loader.ptr())));
    py::object instance_dict = optional_attr(loader, ZELVO_ID(__dict__));
    if (!instance_dict || !PyDict_Check(instance_dict.ptr())) return false;
    bool same = true;
    for_each_item(state.watched.get(), [&](py::handle name, py::handle value) {
        if (!same) return;
        if (PyDict_Contains(instance_dict.ptr(), name.ptr()) != 0) {
            same = false;
            return;
        }
        py::object found = zelvo::steal(PyObject_GetAttr(cls.ptr(), name.ptr()));
        py::object expected = zelvo::borrow(value.ptr());
        for (PyObject *ours : {ZELVO_ID(check_node), ZELVO_ID(get_node), ZELVO_ID(get_single_node)})
            if (zelvo::compare(name, ours, Py_EQ)) expected = zelvo::attr(own_class, ours);
        same = found.ptr() == expected.ptr();
    });
    return same && !zelvo::truth(zelvo::attr(loader, ZELVO_ID(yaml_path_resolvers)));
}

// Whether the loader's parser is still at the start of a text the reader holds whole: nothing
// has been read or parsed, and the scanner holds only the stream-start token of its constructor.
bool untouched_text(py::handle loader) {
    for (PyObject *name : {ZELVO_ID(index), ZELVO_ID(pointer), ZELVO_ID(tokens_taken)}) {
        py::object value = optional_attr(loader, name);
        if (!value || !PyLong_CheckExact(value.ptr()) || PyLong_AsLong(value.ptr()) != 0) return false;
    }
    for (PyObject *name : {ZELVO_ID(stream), ZELVO_ID(raw_buffer), ZELVO_ID(current_event)}) {
        py::object value = optional_attr(loader, name);
        if (!value || !value.is_none()) return false;
    }
    py::object tokens = optional_attr(loader, ZELVO_ID(tokens));
    py::object eof = optional_attr(loader, ZELVO_ID(eof));
    return tokens && PyList_CheckExact(tokens.ptr()) && PyList_GET_SIZE(tokens.ptr()) == 1 && eof &&
           eof.ptr() == Py_True;
}

// The text without the reader's end marker, when it holds none of the characters on which the
// two parsers part; else a null object.
py::object text_for_libyaml(py::handle buffer) {
    if (!PyUnicode_CheckExact(buffer.ptr())) return {};
    const Py_ssize_t length = PyUnicode_GET_LENGTH(buffer.ptr());
    if (length == 0 || PyUnicode_READ_CHAR(buffer.ptr(), length - 1) != 0) return {};
    for (Py_UCS4 c : {Py_UCS4{'\t'}, Py_UCS4{0xFEFF}, Py_UCS4{0x85}, Py_UCS4{0x2028}, Py_UCS4{0x2029}}) {
        const Py_ssize_t at = PyUnicode_FindChar(buffer.ptr(), c, 0, length - 1, 1);
        if (at == -2) zelvo::throw_python();
        if (at != -1) return {};
    }
    // The non-specific tag "!" standing alone: libyaml resolves the scalar it tags as quoted text,
    // the pure parser as a plain scalar ("! 1" is text for one, the number 1 for the other).  And
    // a tag that holds a flow indicator: in a flow collection libyaml ends the tag there, the pure
    // scanner does not ("[!!str,x]").
    for (Py_ssize_t at = 0;; ++at) {
        at = PyUnicode_FindChar(buffer.ptr(), '!', at, length - 1, 1);
        if (at == -2) zelvo::throw_python();
        if (at == -1) break;
        const Py_UCS4 before = at > 0 ? PyUnicode_READ_CHAR(buffer.ptr(), at - 1) : ' ';
        const Py_UCS4 after = PyUnicode_READ_CHAR(buffer.ptr(), at + 1);  // the end marker at worst
        if (std::strchr(" \r\n[{,", static_cast<int>(before < 128 ? before : 1)) != nullptr &&
            std::strchr(" \r\n,]}", static_cast<int>(after < 128 ? after : 1)) != nullptr)
            return {};
        for (Py_ssize_t i = at + 1; i < length - 1 && after != '<'; ++i) {  // a verbatim tag ends at ">"
            const Py_UCS4 c = PyUnicode_READ_CHAR(buffer.ptr(), i);
            if (c == ' ' || c == '\n' || c == '\r') break;
            if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return {};
        }
    }
    // A "#" right after the header of a block scalar ("|#", ">-#"): libyaml takes it for a comment.
    for (Py_ssize_t at = 0;; ++at) {
        at = PyUnicode_FindChar(buffer.ptr(), '#', at, length - 1, 1);
        if (at == -2) zelvo::throw_python();
        if (at == -1) break;
        Py_ssize_t before = at - 1;
        while (before >= 0) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(buffer.ptr(), before);
            if (c != '-' && c != '+' && !(c >= '0' && c <= '9')) break;
            --before;
        }
        if (before >= 0 && (PyUnicode_READ_CHAR(buffer.ptr(), before) == '|' || PyUnicode_READ_CHAR(buffer.ptr(), before) == '>'))
            return {};
    }
    return zelvo::steal(PyUnicode_Substring(buffer.ptr(), 0, length - 1));
}

// The collector stays off while a graph and its data are built: every new container is
// reachable, and the collections their number would start would walk them all again and again.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool was_enabled_;
};

// Where the lines of a text start, to give every index the line and column at which the pure
// reader stands there: a line ends after "\n", and after a "\r" that no "\n" follows (the text
// holds none of the other breaks).  libyaml reports the same for every index but the end of a
// text whose last line has no break, which it counts as ended (the next line, column 0).
class TextLines {
public:
    explicit TextLines(py::handle buffer) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(buffer.ptr()) - 1;  // without the end marker
        const int kind = PyUnicode_KIND(buffer.ptr());
        const void *data = PyUnicode_DATA(buffer.ptr());
        starts_.push_back(0);
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == '\n' || (c == '\r' && (i + 1 >= length || PyUnicode_READ(kind, data, i + 1) != '\n')))
                starts_.push_back(i + 1);
        }
    }

    // (line, column) of the character at `index`, both from 0.  The nodes are visited in about the
    // order in which they are written, so the line of the last answer is tried first.
    std::pair<Py_ssize_t, Py_ssize_t> at(Py_ssize_t index) {
        const std::size_t count = starts_.size();
        if (!(starts_[last_] <= index && (last_ + 1 == count || index < starts_[last_ + 1]))) {
            const auto next = std::upper_bound(starts_.begin(), starts_.end(), index);
            last_ = next == starts_.begin() ? 0 : static_cast<std::size_t>(next - starts_.begin()) - 1;
        }
        return {static_cast<Py_ssize_t>(last_), index - starts_[last_]};
    }

private:
    std::vector<Py_ssize_t> starts_;
    std::size_t last_ = 0;
};

// Whether a mark may be made without running its __init__: the class and its __init__ are still
// those of PyYAML, a plain class whose instances take their attributes the ordinary way.
bool mark_is_plain() {
    return creates_as_made(state.mark_class.type(), PyBaseObject_Type.tp_new, state.mark_init.ptr());
}

// Mark(name, index, line, column, buffer, pointer); `plain` makes it as Mark.__init__ would,
// with the attributes set in its order, without a Python frame for each of the marks of a graph.
py::object make_mark(bool plain, py::handle name, py::handle index, py::handle line, py::handle column,
                     py::handle buffer) {
    if (!plain) return zelvo::call(state.mark_class.get(), name, index, line, column, buffer, index);
    static PyObject *const no_arguments = zelvo::check(PyTuple_New(0));
    PyTypeObject *type = state.mark_class.type();
    py::object mark = zelvo::steal(type->tp_new(type, no_arguments, nullptr));
    // The class sets attributes the ordinary way (see mark_is_plain).
    for (auto [key, value] : {std::pair{ZELVO_ID(name), name}, {ZELVO_ID(index), index}, {ZELVO_ID(line), line},
                              {ZELVO_ID(column), column}, {ZELVO_ID(buffer), buffer}, {ZELVO_ID(pointer), index}})
        zelvo::check_status(PyObject_GenericSetAttr(mark.ptr(), key, value.ptr()));
    return mark;
}

// The mark of the pure reader for a mark of libyaml: name, index, and the line and column of
// the pure reader at that index; the reader's buffer with the index as pointer, as the pure reader
// marks a text it holds whole.  A positive `back` moves it that many characters back on its line.
py::object pure_mark(bool plain, py::handle c_mark, py::handle name, py::handle buffer, TextLines &lines,
                     Py_ssize_t back = 0) {
    py::object index = zelvo::attr(c_mark, ZELVO_ID(index));
    Py_ssize_t at = PyLong_AsSsize_t(index.ptr());
    if (at == -1 && PyErr_Occurred()) zelvo::throw_python();
    if (back != 0) {
        at -= back;
        index = zelvo::integer(at);
    }
    const auto [line, column] = lines.at(at);
    return make_mark(plain, name, index, zelvo::integer(line), zelvo::integer(column), buffer);
}

// How far back on its line the pure parser marks an empty value of a flow collection that libyaml
// marks at `at`: right after its ":" (libyaml marks the token after the blanks); 0 for an empty
// value without ":", which both mark at the token that ends the entry; -1 when the ":" stands on
// an earlier line (or a comment may hide it).
Py_ssize_t empty_value_shift(py::handle text, Py_ssize_t at) {
    Py_ssize_t before = at - 1;
    while (before >= 0 && PyUnicode_READ_CHAR(text.ptr(), before) == ' ') --before;
    if (before < 0) return 0;
    const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), before);
    if (c == ':') return at - (before + 1);
    if (c == '\n' || c == '\r') return -1;
    return 0;
}

// Whether the pure scanner reads a tag as libyaml did: it takes a "!" after the first character
// for the end of a tag handle, and it takes fewer characters in a tag.
bool tag_reads_alike(py::handle tag) {
    if (!PyUnicode_Check(tag.ptr())) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(tag.ptr());
    for (Py_ssize_t i = 1; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(tag.ptr(), i);
        const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!word && std::strchr("-;/?:@&=+$,_.~*'()[]", static_cast<int>(c < 128 ? c : 1)) == nullptr) return false;
    }
    return true;
}

// What the walk over a composed graph knows of a node: the node, and whether it stands in a flow
// collection.
struct Visit {
    py::object node;
    bool in_flow;
    bool is_value;  // of a mapping pair
};

Py_UCS4 char_at(py::handle text, py::handle index) {
    const Py_ssize_t at = PyLong_AsSsize_t(index.ptr());
    if (at == -1 && PyErr_Occurred()) zelvo::throw_python();
    return at >= 0 && at < PyUnicode_GET_LENGTH(text.ptr()) ? PyUnicode_READ_CHAR(text.ptr(), at) : 0;
}

Py_ssize_t mark_number(py::handle node, PyObject *mark, PyObject *field) {
    const Py_ssize_t value = PyLong_AsSsize_t(zelvo::attr(zelvo::attr(node, mark), field).ptr());
    if (value == -1 && PyErr_Occurred()) zelvo::throw_python();
    return value;
}

// The column of the first dash of a block list that starts at `at`, after the list's properties
// (anchor and tag) and the blanks, line breaks and comments around them; -1 when something else
// stands there.
Py_ssize_t dash_column(py::handle text, Py_ssize_t at) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    auto at_char = [&](Py_ssize_t i) -> Py_UCS4 { return i < length ? PyUnicode_READ_CHAR(text.ptr(), i) : 0; };
    Py_ssize_t line_start = 0;
    for (Py_ssize_t i = at; i > 0; --i) {
        const Py_UCS4 c = at_char(i - 1);
        if (c == '\n' || c == '\r') {
            line_start = i;
            break;
        }
    }
    while (at < length) {
        const Py_UCS4 c = at_char(at);
        if (c == '-') return at - line_start;
        if (c == ' ') {
            ++at;
        } else if (c == '\n' || c == '\r') {
            line_start = ++at;
        } else if (c == '&' || c == '!' || c == '#') {  // a property, or a comment to the line's end
            const bool comment = c == '#';
            while (at < length && at_char(at) != '\n' && at_char(at) != '\r' && (comment || at_char(at) != ' ')) ++at;
        } else {
            return -1;
        }
    }
    return -1;
}

// The style the pure parser gives a block list written as a key or a value of a block mapping:
// None for a list whose dashes stand at the mapping's indentation (an "indentless" list), False
// otherwise.  Unknown (-1) when a property (anchor or tag) of the mapping hides where its
// indentation stands.
int block_list_style(py::handle text, py::handle list, py::handle mapping) {
    const Py_ssize_t dash = dash_column(text, mark_number(list, ZELVO_ID(start_mark), ZELVO_ID(index)));
    if (dash < 0) return -1;
    py::object first_pair = get_item(zelvo::attr(mapping, ZELVO_ID(value)), zelvo::integer(0));
    py::object first_key = get_item(first_pair, zelvo::integer(0));
    const Py_ssize_t mapping_start = mark_number(mapping, ZELVO_ID(start_mark), ZELVO_ID(index));
    if (mapping_start != mark_number(first_key, ZELVO_ID(start_mark), ZELVO_ID(index)) &&
        char_at(text, zelvo::attr(zelvo::attr(mapping, ZELVO_ID(start_mark)), ZELVO_ID(index))) != '?')
        return -1;
    const Py_ssize_t indent = mark_number(mapping, ZELVO_ID(start_mark), ZELVO_ID(column));
    return dash == indent ? 0 : 1;
}

// Gives a block list written at `at` or later as a key or value of the block mapping the pure
// style; an alias stands for a node written before, which its own place serves.  False when the
// style cannot be told.
template <class Written>
bool restyle_block_list(py::handle text, py::handle node, py::handle mapping, const Written &at) {
    if (!is_node(node, state.sequence_node) || zelvo::truth(zelvo::attr(node, ZELVO_ID(flow_style))) ||
        mark_number(node, ZELVO_ID(start_mark), ZELVO_ID(index)) < at())
        return true;
    const int style = block_list_style(text, node, mapping);
    if (style < 0) return false;
    if (style == 0) set_attr(node, ZELVO_ID(flow_style), Py_None);
    return true;
}

// Gives every node of the documents the marks and styles of the pure road; a node met again (an
// alias) already has them.  False where the pure road would give another graph, or one the walk
// cannot rebuild: a tag the pure scanner reads otherwise, an empty key in a flow collection, an
// empty value whose ":" stands on an earlier line, a "?" in a plain scalar of a flow collection,
// a block list in a mapping whose property hides its indentation.
bool as_pure_nodes(py::handle documents, py::handle name, py::handle buffer) {
    PyTypeObject *mark_type = state.mark_class.type();
    TextLines lines(buffer);
    const bool plain = mark_is_plain();
    std::unordered_set<PyObject *> tags_read_alike;  // the nodes keep them alive; resolved ones recur
    std::vector<Visit> stack;
    for_each(documents, [&](py::handle node) { stack.push_back({zelvo::borrow(node.ptr()), false, false}); });
    while (!stack.empty()) {
        Visit visit = std::move(stack.back());
        stack.pop_back();
        py::handle node = visit.node;
        py::object start = zelvo::attr(node, ZELVO_ID(start_mark));
        if (Py_TYPE(start.ptr()) == mark_type) continue;
        py::object end = zelvo::attr(node, ZELVO_ID(end_mark));
        py::object tag = zelvo::attr(node, ZELVO_ID(tag));
        if (!tags_read_alike.count(tag.ptr())) {
            if (!tag_reads_alike(tag)) return false;
            tags_read_alike.insert(tag.ptr());
        }
        Py_ssize_t back = 0;
        if (is_node(node, state.scalar_node)) {
            // libyaml's plain style is empty text, the pure composer's None.
            py::object style = zelvo::attr(node, ZELVO_ID(style));
            if (PyUnicode_Check(style.ptr()) && PyUnicode_GET_LENGTH(style.ptr()) == 0) {
                py::object value = zelvo::attr(node, ZELVO_ID(value));
                const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
                if (visit.in_flow && length == 0) {  // an empty key or value
                    if (!visit.is_value) return false;
                    back = empty_value_shift(buffer, mark_number(node, ZELVO_ID(start_mark), ZELVO_ID(index)));
                    if (back < 0) return false;
                }
                // In a flow collection the pure scanner ends a plain scalar at "?", libyaml does not.
                if (visit.in_flow && PyUnicode_FindChar(value.ptr(), '?', 0, length, 1) != -1) return false;
                set_attr(node, ZELVO_ID(style), Py_None);
            }
        } else if (is_node(node, state.mapping_node)) {
            const bool flow = zelvo::truth(zelvo::attr(node, ZELVO_ID(flow_style)));
            // Where the next pair may start: the furthest end of the keys and values before it,
            // read only when a block list asks (most mappings hold none).
            std::vector<std::pair<py::handle, PyObject *>> before{{node, ZELVO_ID(start_mark)}};
            Py_ssize_t written = -1;
            auto written_up_to_here = [&] {
                for (auto [earlier, mark] : before) written = std::max(written, mark_number(earlier, mark, ZELVO_ID(index)));
                before.clear();
                return written;
            };
            bool known = true;
            for_each_pair(zelvo::attr(node, ZELVO_ID(value)), [&](py::handle key, py::handle value) {
                if (!flow && known) {
                    known = restyle_block_list(buffer, key, node, written_up_to_here);
                    before.emplace_back(key, ZELVO_ID(end_mark));
                    known = known && restyle_block_list(buffer, value, node, written_up_to_here);
                    before.emplace_back(value, ZELVO_ID(end_mark));
                }
                stack.push_back({zelvo::borrow(value.ptr()), flow, true});
                stack.push_back({zelvo::borrow(key.ptr()), flow, false});
            });
            if (!known) return false;
        } else if (is_node(node, state.sequence_node)) {
            const bool flow = zelvo::truth(zelvo::attr(node, ZELVO_ID(flow_style)));
            for_each(zelvo::attr(node, ZELVO_ID(value)),
                     [&](py::handle item) { stack.push_back({zelvo::borrow(item.ptr()), flow, false}); });
        }
        set_attr(node, ZELVO_ID(start_mark), pure_mark(plain, start, name, buffer, lines, back));
        set_attr(node, ZELVO_ID(end_mark), pure_mark(plain, end, name, buffer, lines, back));
    }
    return true;
}

// Every document of the text composed by libyaml, the next one last; a null object when libyaml
// reports an error (any Exception; KeyboardInterrupt and the like pass).
py::object compose_with_libyaml(py::handle loader, py::handle text) {
    py::object encoded = zelvo::steal(PyUnicode_AsUTF8String(text.ptr()));
    CollectorPause pause;
    py::object documents = zelvo::new_list();
    py::object composer = zelvo::try_call(state.c_composer.get(), encoded);
    bool failed = !composer;
    if (!failed) {
        for (PyObject *name : {ZELVO_ID(resolve), ZELVO_ID(descend_resolver), ZELVO_ID(ascend_resolver)})
            set_attr(composer, name, zelvo::attr(loader, name));
        py::object check_node = zelvo::attr(composer, ZELVO_ID(check_node));
        py::object get_node = zelvo::attr(composer, ZELVO_ID(get_node));
        while (!failed) {
            py::object more = zelvo::try_call(check_node);
            if (!more) {
                failed = true;
                break;
            }
            if (!zelvo::truth(more)) break;
            py::object node = zelvo::try_call(get_node);
            if (!node) {
                failed = true;
                break;
            }
            zelvo::check_status(PyList_Append(documents.ptr(), node.ptr()));
        }
    }
    if (failed) {
        zelvo::expect_error(PyExc_Exception);
        return {};
    }
    if (!as_pure_nodes(documents, zelvo::attr(loader, ZELVO_ID(name)), zelvo::attr(loader, ZELVO_ID(buffer))))
        return {};
    zelvo::check_status(PyList_Reverse(documents.ptr()));
    return documents;
}

// The loader's road (see above), chosen when the first document is asked for: None for the pure
// road, else the list of documents still to hand out.
py::object road(py::handle loader, py::handle own_class) {
    py::object nodes = optional_attr(loader, ZELVO_ID(_nodes));
    if (!nodes) return zelvo::borrow(Py_None);  // a subclass that skipped this constructor
    if (nodes.ptr() != Py_False) return nodes;
    nodes = zelvo::borrow(Py_None);
    if (parses_as_the_base(loader, own_class) && untouched_text(loader)) {
        if (py::object text = text_for_libyaml(zelvo::attr(loader, ZELVO_ID(buffer))))
            if (py::object documents = compose_with_libyaml(loader, text)) nodes = documents;
    }
    set_attr(loader, ZELVO_ID(_nodes), nodes);
    return nodes;
}

struct CheckNode {
    static constexpr const char *signature = "check_node(self)";

    static py::object call(zelvo::Args a) {
        py::object nodes = road(a[0], a.owner());
        if (nodes.is_none()) return zelvo::super_call(a.owner(), a[0], ZELVO_ID(check_node), nullptr);
        return zelvo::borrow(PyList_GET_SIZE(nodes.ptr()) > 0 ? Py_True : Py_False);
    }
};

struct GetNode {
    static constexpr const char *signature = "get_node(self)";

    static py::object call(zelvo::Args a) {
        py::object nodes = road(a[0], a.owner());
        if (nodes.is_none()) return zelvo::super_call(a.owner(), a[0], ZELVO_ID(get_node), nullptr);
        const Py_ssize_t count = PyList_GET_SIZE(nodes.ptr());
        if (count == 0) return zelvo::borrow(Py_None);
        py::object node = zelvo::borrow(PyList_GET_ITEM(nodes.ptr(), count - 1));
        zelvo::check_status(PyList_SetSlice(nodes.ptr(), count - 1, count, nullptr));
        return node;
    }
};

struct GetSingleNode {
    static constexpr const char *signature = "get_single_node(self)";

    // A stream of several documents takes the pure road, which raises its error after the first.
    static py::object call(zelvo::Args a) {
        py::object nodes = road(a[0], a.owner());
        if (!nodes.is_none() && PyList_GET_SIZE(nodes.ptr()) > 1) {
            set_attr(a[0], ZELVO_ID(_nodes), Py_None);
            nodes = zelvo::borrow(Py_None);
        }
        if (nodes.is_none()) return zelvo::super_call(a.owner(), a[0], ZELVO_ID(get_single_node), nullptr);
        return GetNode::call(a);
    }
};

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
        const bool text = PyUnicode_CheckExact(stream.ptr()) || PyBytes_CheckExact(stream.ptr());
        set_attr(self, ZELVO_ID(_nodes), text && state.c_composer ? Py_False : Py_None);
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
        py::object nodes = optional_attr(self, ZELVO_ID(_nodes));
        std::optional<CollectorPause> pause;
        if (nodes && PyList_CheckExact(nodes.ptr())) pause.emplace();  // composed by libyaml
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

// CPython keeps the attributes of a plain class's instances in a compact array laid out by the
// names its first instances took, and once the class has had a few dozen instances, leaves room
// for one name more.  The loader adds two names to every node it links (`_location` and
// `_parent`); when the layout cannot take both, each node gets a dictionary of its own, which costs
// time and memory for every node of every document.  One throwaway node of each class takes both
// names at import, while the layout still grows (before PyYAML has made many nodes); nothing else
// about the nodes changes.
void make_room_for_links(py::handle node_class) {
    py::object node = zelvo::try_call(node_class, Py_None, zelvo::new_list());
    if (!node || PyObject_SetAttr(node.ptr(), ZELVO_ID(_location), Py_None) < 0 ||
        PyObject_SetAttr(node.ptr(), ZELVO_ID(_parent), Py_None) < 0)
        zelvo::expect_error(PyExc_Exception);  // a node class of another kind: it only costs speed
}

// libyaml's composer, when PyYAML was built with a libyaml that has its nesting limit.
void adopt_libyaml(py::handle safe_loader) {
    state.mark_class.set(import_from("yaml.reader", "Mark"));
    state.mark_init.set(zelvo::attr(state.mark_class.get(), ZELVO_ID(__init__)));
    watch_the_parsing_names(safe_loader);
    py::object libyaml = py::reinterpret_steal<py::object>(PyImport_ImportModule("yaml._yaml"));
    if (!libyaml) {
        zelvo::expect_error(PyExc_ImportError);
        return;
    }
    state.libyaml_module.set(libyaml);
    if (!libyaml_is_usable()) return;
    py::object namespace_ = new_dict();
    set_item(namespace_, ZELVO_ID(__module__), ZELVO_STR("zelvo.utils.locations"));
    state.c_composer.set(zelvo::call(zelvo::type_handle(&PyType_Type), ZELVO_STR("LibyamlComposer"),
                                     zelvo::tuple_of(zelvo::attr(libyaml, ZELVO_ID(CParser))), namespace_));
}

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

    py::object loader = zelvo::ClassBuilder("LocSafeLoader", zelvo::tuple_of(m.get("SafeLoader")))
                            .method<LoaderInit>()
                            .method<CheckNode>()
                            .method<GetNode>()
                            .method<GetSingleNode>()
                            .method<ConstructDocument>()
                            .method<ConstructObject>()
                            .build();
    m.set("LocSafeLoader", loader);
    adopt_libyaml(m.get("SafeLoader"));
    for (const char *name : {"ScalarNode", "MappingNode", "SequenceNode"}) make_room_for_links(m.get(name));

    state.dict_init.set(zelvo::attr(zelvo::type_handle(&PyDict_Type), ZELVO_ID(__init__)));
    state.location_class.set(location);
    state.location_init.set(zelvo::attr(location, ZELVO_ID(__init__)));
}

}  // namespace

ZELVO_MODULE(locations, body)
