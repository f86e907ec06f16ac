// zelvo.utils.locations: source positions of loaded YAML.  `Location` is a position (file, line
// and column, 0-based inside, printed 1-based) that is at the same time the dictionary of the
// positions of its children; `LocSafeLoader` fills a tree of them while it loads a document; the
// location-aware merges keep such a tree in step with its data.
//
// The tree mirrors the data key for key (list items under their integer index); every scalar
// value is also entered, under the value itself, in the Location of its key or list item.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

// The classes as the body created them: their methods start super() from them, as a Python
// method's __class__ cell does.  Everything else is looked up in the module namespace when used.
PyObject *location_class = nullptr;
PyObject *loader_class = nullptr;
PyObject *dict_init = nullptr;            // dict.__init__, the slot wrapper
PyObject *location_init_descr = nullptr;  // Location.__init__ as the body made it

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::for_each;
using zelvo::for_each_item;
using zelvo::for_each_pair;
using zelvo::get_item;
using zelvo::import;
using zelvo::import_from;
using zelvo::keyword_names;
using zelvo::new_dict;
using zelvo::set_attr;
using zelvo::set_item;

// obj.name, or a null object when obj has no such attribute (as hasattr decides: only
// AttributeError counts as missing).
py::object optional_attr(py::handle obj, PyObject *name) {
    PyObject *result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int found = PyObject_GetOptionalAttr(obj.ptr(), name, &result);
#else
    const int found = _PyObject_LookupAttr(obj.ptr(), name, &result);
#endif
    if (found < 0) zelvo::throw_python();
    return py::reinterpret_steal<py::object>(result);
}

// mapping.get(key, default), through the mapping's own method.
py::object get_or(py::handle mapping, py::handle key, py::handle default_value) {
    return zelvo::call_method(mapping, ZELVO_ID(get), key, default_value);
}

// What super(cls, self).name finds, unbound: the attribute of the first class after `cls` in the
// method resolution order of type(self) that defines `name`.  Looking it up this way makes no
// super object and no bound method: the loader calls its base methods for every node.
py::object inherited(PyObject *cls, py::handle self, PyObject *name) {
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
    if (++i >= n) zelvo::raise(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
    // Usually the rest of the order is the next class's own order, and the interpreter's cached
    // lookup on that class finds the same attribute.
    auto *next = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
    PyObject *next_mro = next->tp_mro;
    bool same_order = next_mro != nullptr && PyTuple_GET_SIZE(next_mro) == n - i;
    for (Py_ssize_t j = 0; same_order && j < n - i; ++j)
        same_order = PyTuple_GET_ITEM(next_mro, j) == PyTuple_GET_ITEM(mro, i + j);
    if (same_order) {
        if (PyObject *found = _PyType_Lookup(next, name)) return zelvo::borrow(found);
    } else {
        for (; i < n; ++i) {
            PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (PyObject *found = PyDict_GetItemWithError(dict, name)) return zelvo::borrow(found);
            if (PyErr_Occurred()) zelvo::throw_python();
        }
    }
    zelvo::raise(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
}

// super(cls, self).name(*args, **keywords), where the keyword values follow the positional
// arguments and `kwnames` names them (NULL for none).
template <class... A>
py::object call_inherited(PyObject *cls, py::handle self, PyObject *name, PyObject *kwnames, const A &...args) {
    py::object attribute = inherited(cls, self, name);
    PyObject *argv[] = {nullptr, self.ptr(), py::handle(args).ptr()...};
    const std::size_t nargs = sizeof...(A) + 1 - (kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames));
    if (PyFunction_Check(attribute.ptr()))  // a plain function: called with self, as its bound method would be
        return zelvo::steal(PyObject_Vectorcall(attribute.ptr(), argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    descrgetfunc get = Py_TYPE(attribute.ptr())->tp_descr_get;
    if (get != nullptr)
        attribute = zelvo::steal(get(attribute.ptr(), self.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))));
    return zelvo::steal(PyObject_Vectorcall(attribute.ptr(), argv + 2, (nargs - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

bool is_mutable_mapping(py::handle obj) { return zelvo::isinstance(obj, zelvo::global(ZELVO_ID(MutableMapping))); }

bool is_mutable_sequence(py::handle obj) { return zelvo::isinstance(obj, zelvo::global(ZELVO_ID(MutableSequence))); }

// A nested call of one of this module's functions through its module-level name (callers may
// rebind it), one level deeper for the recursion guard.
template <class... A> py::object recurse(PyObject *function, const A &...args) {
    zelvo::RecursionGuard depth("");
    return zelvo::call(zelvo::global(function), args...);
}

// The same, where the last len(kwnames) arguments are passed by name.
template <class... A> py::object recurse_with_keywords(PyObject *function, PyObject *kwnames, const A &...args) {
    zelvo::RecursionGuard depth("");
    return zelvo::call_with_keywords(zelvo::global(function), kwnames, args...);
}

// ---- Location -----------------------------------------------------------------------------------

// Location(*args, **kwargs): the children go to the dictionary constructor; the position is unset.
PyObject *location_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return zelvo::guard([&]() -> PyObject * {
        static PyObject *const minus_one = zelvo::check(PyLong_FromLong(-1));  // unset
        py::object init = inherited(location_class, self, ZELVO_ID(__init__));
        if (init.ptr() == dict_init) {  // the usual case, without binding the slot wrapper
            if (PyDict_Type.tp_init(self, args, kwargs) < 0) zelvo::throw_python();
        } else {
            descrgetfunc get = Py_TYPE(init.ptr())->tp_descr_get;
            if (get != nullptr) init = zelvo::steal(get(init.ptr(), self, reinterpret_cast<PyObject *>(Py_TYPE(self))));
            zelvo::steal(PyObject_Call(init.ptr(), args, kwargs));
        }
        set_attr(self, ZELVO_ID(file), ZELVO_STR(""));
        set_attr(self, ZELVO_ID(line), minus_one);
        set_attr(self, ZELVO_ID(column), minus_one);
        return Py_NewRef(Py_None);
    });
}

PyMethodDef location_init_def = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&location_init)),
    METH_VARARGS | METH_KEYWORDS, "__init__($self, /, *args, **kwargs)\n--\n\n"};

// int(value + 1), the 1-based form of a 0-based number.
py::object one_based(py::handle value) {
    static PyObject *const one = zelvo::check(PyLong_FromLong(1));
    py::object next = zelvo::steal(PyNumber_Add(value.ptr(), one));
    return zelvo::steal(PyNumber_Long(next.ptr()));
}

struct LocationStr {
    static constexpr const char *name = "__str__";
    static constexpr const char *qualname = "Location.__str__";
    static constexpr const char *doc = "__str__($self, /)\n--\n\n";

    // '<base name of file> line:<line + 1> column:<column + 1>'
    static py::object call(py::handle self, zelvo::Args) {
        py::object path = zelvo::global(ZELVO_ID(os)).attr(ZELVO_ID(path));
        py::object basename = path.attr(ZELVO_ID(basename));
        py::object base = zelvo::call(basename, self.attr(ZELVO_ID(file)));
        py::object line = one_based(self.attr(ZELVO_ID(line)));
        py::object column = one_based(self.attr(ZELVO_ID(column)));
        return zelvo::steal(PyUnicode_FromFormat("%S line:%S column:%S", base.ptr(), line.ptr(), column.ptr()));
    }
};

struct LocationExtract {
    static constexpr const char *name = "extract";
    static constexpr const char *qualname = "Location.extract";
    static constexpr const char *doc = "extract($self, /)\n--\n\n";

    static py::object call(py::handle self, zelvo::Args) {
        py::dict position;
        for (PyObject *name : {ZELVO_ID(file), ZELVO_ID(line), ZELVO_ID(column)})
            set_item(position, name, self.attr(name));
        return position;
    }
};

// What Location() and the assignment of file, line and column give.  While the module's
// `Location` is this module's own class as the body made it, the instance is made directly, with
// its attribute dictionary in one piece: the loader makes one or two for every node.
py::object make_location(py::handle file, py::handle line, py::handle column) {
    py::object cls = zelvo::global(ZELVO_ID(Location));
    auto *type = reinterpret_cast<PyTypeObject *>(location_class);
    if (cls.ptr() == location_class && type->tp_new == PyDict_Type.tp_new &&
        type->tp_setattro == PyObject_GenericSetAttr && _PyType_Lookup(type, ZELVO_ID(__init__)) == location_init_descr) {
        static PyObject *const no_arguments = zelvo::check(PyTuple_New(0));
        py::object location = zelvo::steal(type->tp_new(type, no_arguments, nullptr));
        py::object attributes = zelvo::steal(PyDict_New());
        set_item(attributes, ZELVO_ID(file), file);
        set_item(attributes, ZELVO_ID(line), line);
        set_item(attributes, ZELVO_ID(column), column);
        if (PyObject_GenericSetDict(location.ptr(), attributes.ptr(), nullptr) < 0) zelvo::throw_python();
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
    py::object cls = zelvo::global(ZELVO_ID(Location));
    if (cls.ptr() != location_class) return zelvo::call(cls);
    static PyObject *const minus_one = zelvo::check(PyLong_FromLong(-1));
    return make_location(ZELVO_STR(""), minus_one, minus_one);
}

// ---- location_deepcopy --------------------------------------------------------------------------

struct LocationDeepcopy {
    static constexpr const char *name = "location_deepcopy";
    static constexpr const char *doc = "location_deepcopy($module, d)\n--\n\n";
    static constexpr zelvo::Param params[] = {zelvo::arg("d")};

    // A Location stays a Location with its position, any other mutable mapping becomes a plain
    // dict; keys and everything that is no mutable mapping are shared with the original.
    static py::object call(py::handle, zelvo::Args a) {
        py::handle d = a[0];
        py::object location = zelvo::global(ZELVO_ID(Location));
        py::object copy;
        if (zelvo::isinstance(d, location)) {
            copy = zelvo::call(location);
            for (PyObject *name : {ZELVO_ID(file), ZELVO_ID(line), ZELVO_ID(column)})
                set_attr(copy, name, d.attr(name));
        } else if (is_mutable_mapping(d)) {
            copy = new_dict();
        } else {
            return zelvo::borrow(d.ptr());
        }
        for_each_item(d, [&](py::handle key, py::handle value) {
            set_item(copy, key, recurse(ZELVO_ID(location_deepcopy), value));
        });
        return copy;
    }
};

// ---- The location-aware merges ------------------------------------------------------------------

// Both merges refuse, before changing anything, data that are not two mutable mappings.
void require_two_mutable_mappings(py::handle data, py::handle new_data, const char *function) {
    if (!is_mutable_mapping(data) || !is_mutable_mapping(new_data))
        zelvo::raise(PyExc_TypeError, "%s takes two dicts", function);
}

// A pair whose value is a mutable mapping while `data` holds one under the same key: merged in
// place, not assigned back.
bool merges_in_place(py::handle data, py::handle key, py::handle value) {
    return is_mutable_mapping(value) && is_mutable_mapping(get_or(data, key, Py_None));
}

// The incoming value with its location entry, entered under `key` in place of what was there.
void take_over(py::handle data, py::handle locations, py::handle new_locations, py::handle key, py::handle value) {
    set_item(locations, key, get_or(new_locations, key, new_dict()));
    set_item(data, key, value);
}

// The name of the list that a `%EXTEND_LIST{name}` key asks to extend, or a null object.
py::object extended_list_name(py::handle key, py::handle value, py::handle list_extend) {
    if (!is_mutable_sequence(value) || !zelvo::truth(list_extend) || !PyUnicode_Check(key.ptr())) return {};
    py::object match = zelvo::call_method(zelvo::global(ZELVO_ID(LIST_EXTEND_PATTERN)), ZELVO_ID(match), key);
    if (match.is_none()) return {};
    return get_item(zelvo::call_method(match, ZELVO_ID(groups)), py::int_(0));
}

// Extends the list under `name` in `data` by the marker's list in place; the incoming item
// entries are renumbered to follow the largest index recorded for the list.
void extend_list(py::handle data, py::handle new_data, py::handle locations, py::handle new_locations,
                 py::handle marker, py::handle name) {
    static PyObject *const one = zelvo::check(PyLong_FromLong(1));
    py::object recorded = zelvo::call_method(locations, ZELVO_ID(setdefault), name, new_dict());
    py::object max_idx = py::int_(-1);
    if (zelvo::truth(recorded)) {
        py::object max = zelvo::global(ZELVO_ID(max));
        max_idx = zelvo::call(max, zelvo::call_method(recorded, ZELVO_ID(keys)));
    }
    for_each_item(get_or(new_locations, marker, new_dict()), [&](py::handle i, py::handle entry) {
        py::object shifted = zelvo::steal(PyNumber_Add(max_idx.ptr(), i.ptr()));
        shifted = zelvo::steal(PyNumber_Add(shifted.ptr(), one));
        set_item(get_item(locations, name), shifted, entry);
    });
    py::object extend = get_item(data, name).attr(ZELVO_ID(extend));
    zelvo::call(extend, get_item(new_data, marker));
}

struct RecursiveLocationUpdate {
    static constexpr const char *name = "recursive_location_update";
    static constexpr const char *doc =
        "recursive_location_update($module, data, new_data, locations, new_locations, list_extend=False)\n--\n\n";
    static constexpr zelvo::Param params[] = {zelvo::arg("data"), zelvo::arg("new_data"), zelvo::arg("locations"),
                                              zelvo::arg("new_locations"), zelvo::arg("list_extend").defaulted()};

    static py::object call(py::handle, zelvo::Args a) {
        static PyObject *const list_extend_keyword = keyword_names({"list_extend"});
        py::handle data = a[0], new_data = a[1], locations = a[2], new_locations = a[3];
        py::handle list_extend = a.get(4, Py_False);
        require_two_mutable_mappings(data, new_data, name);
        for_each_item(new_data, [&](py::handle key, py::handle value) {
            if (merges_in_place(data, key, value)) {
                // The arguments are read in the order a Python call reads them.
                py::object held = get_item(data, key);
                py::object entry = get_or(locations, key, new_dict());
                py::object new_entry = get_or(new_locations, key, new_dict());
                recurse_with_keywords(ZELVO_ID(recursive_location_update), list_extend_keyword, held, value, entry,
                                      new_entry, list_extend);
                return;
            }
            py::object target = zelvo::borrow(key.ptr());
            if (py::object list_name = extended_list_name(key, value, list_extend)) {
                if (is_mutable_sequence(get_or(data, list_name, Py_None))) {
                    extend_list(data, new_data, locations, new_locations, key, list_name);
                    return;
                }
                // The marker's list replaces what `data` holds under the name; its entry moves
                // from the marker key to the name in the incoming tree too.
                set_item(new_locations, list_name,
                         zelvo::call_method(new_locations, ZELVO_ID(pop), key, new_dict()));
                target = list_name;
            }
            take_over(data, locations, new_locations, target, value);
        });
        return zelvo::borrow(data.ptr());
    }
};

struct RecursiveLocationSetdefault {
    static constexpr const char *name = "recursive_location_setdefault";
    static constexpr const char *doc =
        "recursive_location_setdefault($module, data, new_data, locations, new_locations)\n--\n\n";
    static constexpr zelvo::Param params[] = {zelvo::arg("data"), zelvo::arg("new_data"), zelvo::arg("locations"),
                                              zelvo::arg("new_locations")};

    static py::object call(py::handle, zelvo::Args a) {
        py::handle data = a[0], new_data = a[1], locations = a[2], new_locations = a[3];
        require_two_mutable_mappings(data, new_data, name);
        for_each_item(new_data, [&](py::handle key, py::handle value) {
            if (merges_in_place(data, key, value)) {
                py::object held = get_item(data, key);
                py::object entry = get_item(locations, key);
                py::object new_entry = get_item(new_locations, key);
                recurse(ZELVO_ID(recursive_location_setdefault), held, value, entry, new_entry);
                return;
            }
            const int held = PySequence_Contains(data.ptr(), key.ptr());
            if (held < 0) zelvo::throw_python();
            if (held) return;  // the value held and its entry stay
            set_item(locations, key, get_item(new_locations, key));
            set_item(data, key, value);
        });
        return zelvo::borrow(data.ptr());
    }
};

// ---- LocSafeLoader ------------------------------------------------------------------------------

// Recording is on while the loader holds a tree (its `_locations` is not None).
bool recording(py::handle loader) { return !loader.attr(ZELVO_ID(_locations)).is_none(); }

// isinstance(node, <node class>), with the class looked up in the module namespace.  PyYAML's node
// classes are plain classes: their test is a subtype check (a failed isinstance would also ask
// the node for its __class__, on every node that is not of the class).
bool is_node(py::handle node, PyObject *node_class) {
    py::object cls = zelvo::global(node_class);
    if (PyType_CheckExact(cls.ptr()))
        return PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr()));
    return zelvo::isinstance(node, cls);
}

// Sets the position of `location` to where `node` starts in the source `file`.
void position_at(py::handle location, py::handle file, py::handle node) {
    py::object mark = node.attr(ZELVO_ID(start_mark));
    set_attr(location, ZELVO_ID(file), file);
    set_attr(location, ZELVO_ID(line), mark.attr(ZELVO_ID(line)));
    set_attr(location, ZELVO_ID(column), mark.attr(ZELVO_ID(column)));
}

// A new Location() positioned where `node` starts in the source `file`.
py::object location_at(py::handle file, py::handle node) {
    py::object mark = node.attr(ZELVO_ID(start_mark));
    py::object line = mark.attr(ZELVO_ID(line));
    return make_location(file, line, mark.attr(ZELVO_ID(column)));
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

bool has_tag(py::handle node, PyObject *tag) {
    const int r = PyObject_RichCompareBool(node.attr(ZELVO_ID(tag)).ptr(), tag, Py_EQ);
    if (r < 0) zelvo::throw_python();
    return r == 1;
}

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
void adopt(py::handle node, py::handle parent) {
    if (is_node(node, ZELVO_ID(SequenceNode))) {
        for_each(node.attr(ZELVO_ID(value)), [&](py::handle item) {
            zelvo::RecursionGuard depth("");
            adopt(item, parent);
        });
        return;
    }
    if (!is_node(node, ZELVO_ID(MappingNode))) return;  // the constructor refuses it
    for_each_pair(node.attr(ZELVO_ID(value)), [&](py::handle key_node, py::handle value_node) {
        if (has_tag(key_node, merge_tag())) {
            zelvo::RecursionGuard depth("");
            adopt(value_node, parent);
        } else if (!optional_attr(key_node, ZELVO_ID(_parent))) {
            link_pair(key_node, value_node, parent);
        }
    });
}

// Positions the node and links its children to the tree nodes they record into, before the
// base constructor builds anything of it.  A node that was never linked itself (built by a
// constructor of its own outside a document) records nowhere.
void link_node(py::handle loader, py::handle node) {
    py::object file = loader.attr(ZELVO_ID(_file));
    position_node(node, file);
    if (is_node(node, ZELVO_ID(MappingNode))) {
        py::object parent = optional_attr(node, ZELVO_ID(_parent));
        for_each_pair(node.attr(ZELVO_ID(value)), [&](py::handle key_node, py::handle value_node) {
            if (parent) {
                link_pair(key_node, value_node, parent);
                if (has_tag(key_node, merge_tag())) adopt(value_node, parent);
            } else {
                set_attr(value_node, ZELVO_ID(_parent), own_location(key_node));
            }
        });
    } else if (is_node(node, ZELVO_ID(SequenceNode))) {
        py::object parent = optional_attr(node, ZELVO_ID(_parent));
        const bool bare_pairs = holds_bare_pairs(node);
        Py_ssize_t index = 0;
        for_each(node.attr(ZELVO_ID(value)), [&](py::handle item_node) {
            py::object item_location = location_at(file, item_node);
            py::object item_index = zelvo::steal(PyLong_FromSsize_t(index++));
            if (parent) set_item(parent, item_index, item_location);
            set_attr(item_node, ZELVO_ID(_parent), item_location);
            if (bare_pairs) adopt(item_node, item_location);
        });
    }
}

struct LoaderInit {
    static constexpr const char *name = "__init__";
    static constexpr const char *qualname = "LocSafeLoader.__init__";
    static constexpr const char *doc = "__init__($self, /, stream, *, locations=None, file_name=None)\n--\n\n";
    static constexpr zelvo::Param params[] = {zelvo::arg("stream"), zelvo::kwonly("locations").defaulted(),
                                              zelvo::kwonly("file_name").defaulted()};

    static py::object call(py::handle self, zelvo::Args a) {
        py::handle stream = a[0];
        py::object file = zelvo::borrow(a.get(2, Py_None).ptr());
        if (!zelvo::truth(file)) {
            // A file opened by path records its path; other streams record empty text.
            file = optional_attr(stream, ZELVO_ID(name));
            if (!file) file = zelvo::borrow(ZELVO_STR(""));
        }
        set_attr(self, ZELVO_ID(_file), file);
        set_attr(self, ZELVO_ID(_locations), a.get(1, Py_None));
        zelvo::call(zelvo::global(ZELVO_ID(SafeLoader)).attr(ZELVO_ID(__init__)), self, stream);
        return py::none();
    }
};

struct ConstructDocument {
    static constexpr const char *name = "construct_document";
    static constexpr const char *qualname = "LocSafeLoader.construct_document";
    static constexpr const char *doc = "construct_document($self, /, node)\n--\n\n";
    static constexpr zelvo::Param params[] = {zelvo::arg("node")};

    // Every document of the stream records into the one tree root.
    static py::object call(py::handle self, zelvo::Args a) {
        py::object locations = self.attr(ZELVO_ID(_locations));
        if (!locations.is_none()) set_attr(a[0], ZELVO_ID(_parent), locations);
        return call_inherited(loader_class, self, ZELVO_ID(construct_document), nullptr, a[0]);
    }
};

struct ConstructObject {
    static constexpr const char *name = "construct_object";
    static constexpr const char *qualname = "LocSafeLoader.construct_object";
    static constexpr const char *doc = "construct_object($self, /, node, deep=False)\n--\n\n";
    static constexpr zelvo::Param params[] = {zelvo::arg("node"), zelvo::arg("deep").defaulted()};

    // The base builds each node once, and the children of a mapping or list after this call has
    // returned; linking them here, on every call, puts each record where the node was met last.
    static py::object call(py::handle self, zelvo::Args a) {
        static PyObject *const deep_keyword = keyword_names({"deep"});
        py::handle node = a[0];
        if (recording(self)) link_node(self, node);
        py::object data =
            call_inherited(loader_class, self, ZELVO_ID(construct_object), deep_keyword, node, a.get(1, Py_False));
        if (recording(self) && is_node(node, ZELVO_ID(ScalarNode))) {
            if (py::object parent = optional_attr(node, ZELVO_ID(_parent)))
                set_item(parent, data, node.attr(ZELVO_ID(_location)));
        }
        return data;
    }
};

// ---- The module body ----------------------------------------------------------------------------

// `from .<module> import <name>`, relative to this module's package.
py::object import_relative(py::module_ m, const char *module, const char *name) {
    py::object fromlist = py::make_tuple(py::str(name));
    py::object imported = zelvo::steal(PyImport_ImportModuleLevel(module, m.attr("__dict__").ptr(), nullptr,
                                                                  fromlist.ptr(), 1));
    return imported.attr(name);
}

void body(py::module_ m) {
    m.attr("os") = import("os");
    m.attr("re") = import("re");
    for (const char *name : {"MutableMapping", "MutableSequence"}) m.attr(name) = import_from("collections.abc", name);
    for (const char *name : {"MappingNode", "SafeLoader", "ScalarNode", "SequenceNode"})
        m.attr(name) = import_from("yaml", name);
    m.attr("LIST_EXTEND_PATTERN") = import_relative(m, "dicts", "LIST_EXTEND_PATTERN");

    py::object location = zelvo::make_class("Location", py::make_tuple(zelvo::type_handle(&PyDict_Type)), nullptr);
    py::object init = zelvo::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(location.ptr()), &location_init_def));
    set_attr(location, ZELVO_ID(__init__), init);
    zelvo::add_method<LocationStr>(location);
    zelvo::add_method<LocationExtract>(location);
    m.attr("Location") = location;

    zelvo::add_function<LocationDeepcopy>(m);
    zelvo::add_function<RecursiveLocationUpdate>(m);
    zelvo::add_function<RecursiveLocationSetdefault>(m);

    py::object loader = zelvo::make_class("LocSafeLoader", py::make_tuple(m.attr("SafeLoader")), nullptr);
    zelvo::add_method<LoaderInit>(loader);
    zelvo::add_method<ConstructDocument>(loader);
    zelvo::add_method<ConstructObject>(loader);
    m.attr("LocSafeLoader") = loader;

    if (dict_init == nullptr) dict_init = zelvo::steal(PyObject_GetAttrString(zelvo::type_handle(&PyDict_Type).ptr(), "__init__")).release().ptr();
    // Kept for the life of the process, as the classes' own methods refer to them.
    Py_XSETREF(location_class, location.release().ptr());
    Py_XSETREF(loader_class, loader.release().ptr());
    Py_XSETREF(location_init_descr, init.release().ptr());
}

}  // namespace

ZELVO_MODULE(locations, body)
