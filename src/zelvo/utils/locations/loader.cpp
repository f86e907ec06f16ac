// zelvo.utils.locations: `LocSafeLoader`, PyYAML's safe loader that records the position of every
// key, list item and scalar value in a locations tree while it constructs the data.
#include "locations.hpp"

#include <unordered_set>

namespace locations {

// isinstance(node, <node class>), with the class looked up in the module namespace.  PyYAML's node
// classes are plain classes: their test is a subtype check (a failed isinstance would also ask
// the node for its __class__, on every node that is not of the class).
bool is_node(py::handle node, const RememberedLookup &node_class) {
    py::object cls = node_class.get();
    if (PyType_CheckExact(cls.ptr())) return PyObject_TypeCheck(node.ptr(), zelvo::as_type(cls));
    return zelvo::isinstance(node, cls);
}

namespace {

// Recording is on while the loader holds a tree (its `_locations` is not None).  `_locations` and
// `_file` are read through the ordinary attribute look-up at every use: whatever ran since (a
// constructor, a subclass) may have rebound them, and on some interpreters a store into a small
// instance's attributes leaves every dictionary version as it was, so nothing read earlier can be
// trusted to be the attribute still, or even alive.
bool recording(py::handle loader) { return !zelvo::attr(loader, ZELVO_ID(_locations)).is_none(); }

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
    // The node's parent is read again for every pair and every item: a value or an item that is
    // the node itself (an alias inside its own anchor) links the node anew on the way.  Only a
    // merge key that names its own mapping (`&m {<<: *m}`) leaves the mapping where it stands:
    // the merge key is never built, and the mapping's pairs record where the mapping records.
    if (is_node(node, state.mapping_node)) {
        for_each_pair(zelvo::attr(node, ZELVO_ID(value)), [&](py::handle key_node, py::handle value_node) {
            if (py::object parent = optional_attr(node, ZELVO_ID(_parent))) {
                const bool merge = has_tag(key_node, merge_tag());
                if (merge && value_node.ptr() == node.ptr()) {
                    own_location(key_node);
                    set_attr(key_node, ZELVO_ID(_parent), parent);
                } else {
                    link_pair(key_node, value_node, parent);
                }
                if (merge) adopt(value_node, parent);
            } else {
                set_attr(value_node, ZELVO_ID(_parent), own_location(key_node));
            }
        });
    } else if (is_node(node, state.sequence_node)) {
        const bool bare_pairs = holds_bare_pairs(node);
        Py_ssize_t index = 0;
        for_each(zelvo::attr(node, ZELVO_ID(value)), [&](py::handle item_node) {
            py::object item_location = location_at(file, item_node);
            if (py::object parent = optional_attr(node, ZELVO_ID(_parent)))
                set_item(parent, zelvo::integer(index), item_location);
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

    static py::object call(zelvo::ArgsOf<LoaderInit> a) {
        py::handle self = a.get<"self">(), stream = a.get<"stream">();
        py::object file = zelvo::borrow(a.get<"file_name">().ptr());
        if (!zelvo::truth(file)) {
            // A file opened by path records its path; other streams record empty text.
            file = optional_attr(stream, ZELVO_ID(name));
            if (!file) file = zelvo::borrow(ZELVO_STR(""));
        }
        set_attr(self, ZELVO_ID(_file), file);
        set_attr(self, ZELVO_ID(_locations), a.get<"locations">());
        set_attr(self, ZELVO_ID(_nodes), may_take_libyaml(stream) ? Py_False : Py_None);
        zelvo::call(zelvo::attr(state.safe_loader.get(), ZELVO_ID(__init__)), self, stream);
        return zelvo::none();
    }
};

struct ConstructDocument {
    static constexpr const char *signature = "construct_document(self, node)";

    // Every document of the stream records into the one tree root.
    static py::object call(zelvo::ArgsOf<ConstructDocument> a) {
        py::handle self = a.get<"self">(), node = a.get<"node">();
        py::object locations = zelvo::attr(self, ZELVO_ID(_locations));
        if (!locations.is_none()) set_attr(node, ZELVO_ID(_parent), locations);
        LevelGivenBack level;
        return zelvo::super_call(a.owner(), self, ZELVO_ID(construct_document), nullptr, node);
    }
};

struct ConstructObject {
    static constexpr const char *signature = "construct_object(self, node, deep=False)";

    // The base builds each node once, and the children of a mapping or list after this call has
    // returned; linking them here, on every call, puts each record where the node was met last.
    static py::object call(zelvo::ArgsOf<ConstructObject> a) {
        static PyObject *const deep_keyword = keyword_names({"deep"});
        py::handle self = a.get<"self">(), node = a.get<"node">();
        if (recording(self)) link_node(self, node);
        py::object data;
        {
            LevelGivenBack level;
            data = zelvo::super_call(a.owner(), self, ZELVO_ID(construct_object), deep_keyword, node, a.get<"deep">());
        }
        if (recording(self) && is_node(node, state.scalar_node)) record_scalar(node, data);
        return data;
    }
};

}  // namespace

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

py::object make_loader_class(py::handle safe_loader) {
    return zelvo::ClassBuilder("LocSafeLoader", zelvo::tuple_of(safe_loader))
        .method<LoaderInit>()
        .method<CheckNode>()
        .method<GetNode>()
        .method<GetSingleNode>()
        .method<ConstructDocument>()
        .method<ConstructObject>()
        .build();
}

}  // namespace locations
