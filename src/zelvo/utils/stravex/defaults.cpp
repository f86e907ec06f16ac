// zelvo.utils.stravex: defaults and fall-backs, the completion of the data at the outermost call.
//
// `Default` carries a value for a key the data lacks (and for a present `None`); `Fallback` names
// another key of the data whose value a missing key takes.  `Schema.apply_defaults` and
// `Schema.apply_fallback` work on the flat leaf lists of `ListDict`: a schema key path stands for
// the concrete key paths of the data (an `Optional` key for its key, a key schema such as `Any` for
// each data key it takes at that depth), and such a path is present when a key path of the data
// runs through it.  The schema's text keys are patterns that must match a whole data key; the
// data's keys are only ever literal text.
#include "stravex.hpp"

#include <algorithm>
#include <unordered_set>

namespace stravex {

namespace {

// One position of a concrete key path: the key, and whether it is literal text (a data key) or a
// schema key (whose text may be a pattern).
struct Step {
    py::object key;
    bool literal;
};
using Concrete = std::vector<Step>;

// The key of an object of exactly `Optional`, else the item.
py::object unwrapped(py::handle item) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())) == state.optional.get().ptr()) return zelvo::attr(item, ZELVO_ID(schema));
    return zelvo::borrow(item.ptr());
}

// Whether a schema key stands for data keys rather than being one: a schema object, a type or
// another callable.
bool is_key_schema(py::handle key) {
    return is_instance(key, state.schema.get()) || PyType_Check(key.ptr()) || PyCallable_Check(key.ptr());
}

// The data as the tree of its key paths: a key path of the data runs through a concrete path when
// walking the data by the path's steps reaches a value (mappings are walked, as ListDict lists
// them; anything else ends a key path).  Nothing is built: the data is walked as it stands.
class DataTree {
public:
    explicit DataTree(py::handle data) : root_(zelvo::borrow(data.ptr())) {}

    // Where the first `count` steps of a concrete path lead: the data's keys on the way (their
    // runs) and the values reached.
    struct Reached {
        Concrete run;
        py::object value;
    };

    std::vector<Reached> through(const Concrete &concrete, std::size_t count) const {
        std::vector<Reached> current;
        if (root_.is_none()) return current;
        current.push_back({Concrete{}, root_});
        for (std::size_t i = 0; i < count && !current.empty(); ++i) {
            const Step &step = concrete[i];
            std::vector<Reached> next;
            for (const Reached &at : current) {
                if (!is_mapping(at.value)) continue;
                // The data's key equal to the step; a pattern step also takes every other key that it
                // matches whole.
                bool equal = false;
                if (PyObject_Hash(step.key.ptr()) == -1) {
                    zelvo::expect_error(PyExc_TypeError);
                } else if (zelvo::contains(at.value, step.key)) {
                    equal = true;
                    next.push_back(step_into(at, step.key));
                }
                if (step.literal || !PyUnicode_CheckExact(step.key.ptr())) continue;
                zelvo::for_each(at.value, [&](py::handle key) {
                    if (equal && zelvo::compare(key, step.key, Py_EQ)) return;
                    if (key_stands_for(step.key, key)) next.push_back(step_into(at, key));
                });
            }
            current = std::move(next);
        }
        return current;
    }

    // Whether a key path of the data runs through the concrete path (is it, or lies below it).
    bool present(const Concrete &concrete) const { return !through(concrete, concrete.size()).empty(); }

    // Whether a value of the data that is neither a mapping nor None stands on the way to the
    // concrete path: adding a value there would replace it, and the data's own error would be lost.
    bool blocked(const Concrete &concrete) const {
        for (std::size_t depth = 1; depth < concrete.size(); ++depth)
            for (const Reached &at : through(concrete, depth))
                if (!at.value.is_none() && !zelvo::isinstance(at.value, state.mapping.get())) return true;
        return false;
    }

    // The keys of a value reached, when it is a mapping the data's key paths go on through.
    static bool is_mapping(py::handle value) {
        return PyDict_Check(value.ptr()) ? PyDict_GET_SIZE(value.ptr()) > 0
                                         : zelvo::isinstance(value, state.mapping.get()) && zelvo::truth(value);
    }

private:
    static Reached step_into(const Reached &at, py::handle key) {
        Reached next{at.run, zelvo::get_item(at.value, key)};
        next.run.push_back({zelvo::borrow(key.ptr()), true});
        return next;
    }

    py::object root_;
};

// Whether a key schema takes a data key (validation of the key against it passes).
bool takes(py::handle key_schema, py::handle key) {
    if (is_instance(key_schema, state.any.get())) return true;
    const Walk walk{Py_None, Py_True};
    KeyPath at(zelvo::new_list());
    Mismatch mismatch;
    try {
        return static_cast<bool>(check_nested(walk, schema_is_ours(), key_schema, at, key, &mismatch));
    } catch (const zelvo::PythonError &) {
        zelvo::expect_error(state.schema_error.get().ptr());
        return false;
    }
}

// The concrete key paths that a schema key path stands for, given the data.
void expand(py::handle schema_path, std::size_t position, Concrete &prefix, const DataTree &data,
            std::vector<Concrete> &out) {
    const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(schema_path.ptr()));
    if (position == n) {
        out.push_back(prefix);
        return;
    }
    zelvo::check_signals();
    py::object item = unwrapped(PyTuple_GET_ITEM(schema_path.ptr(), static_cast<Py_ssize_t>(position)));
    if (!is_key_schema(item)) {
        prefix.push_back({item, false});
        expand(schema_path, position + 1, prefix, data, out);
        prefix.pop_back();
        return;
    }
    // Each key that the data holds at this depth below the prefix and that the key schema takes,
    // in the data's order.  The data's own keys replace the prefix: a pattern in it stood for the
    // key it matched.
    for (const DataTree::Reached &at : data.through(prefix, prefix.size())) {
        if (!DataTree::is_mapping(at.value)) continue;
        zelvo::for_each(at.value, [&](py::handle key) {
            if (!takes(item, key)) return;
            Concrete through = at.run;
            through.push_back({zelvo::borrow(key.ptr()), true});
            expand(schema_path, position + 1, through, data, out);
        });
    }
}

std::vector<Concrete> concrete_paths(py::handle schema_path, const DataTree &data) {
    std::vector<Concrete> out;
    Concrete prefix;
    expand(schema_path, 0, prefix, data, out);
    return out;
}

py::object tuple_of_steps(const Concrete &concrete) {
    py::object tuple = zelvo::steal(PyTuple_New(static_cast<Py_ssize_t>(concrete.size())));
    for (std::size_t i = 0; i < concrete.size(); ++i)
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(concrete[i].key.ptr()));
    return tuple;
}

py::object entry(py::handle key_path, py::handle value) { return zelvo::tuple_of(key_path, value); }

// The position of the first entry whose key path equals `keys`, or -1.
Py_ssize_t entry_position(py::handle positions, py::handle keys) {
    if (PyObject_Hash(keys.ptr()) == -1) {
        zelvo::expect_error(PyExc_TypeError);
        return -1;
    }
    PyObject *position = PyDict_GetItemWithError(positions.ptr(), keys.ptr());
    if (position == nullptr) {
        if (PyErr_Occurred()) zelvo::throw_python();
        return -1;
    }
    return PyLong_AsSsize_t(position);
}

py::object list_dict(py::handle mapping) { return zelvo::call(zelvo::global(ZELVO_ID(ListDict)), mapping); }

// A fresh deep copy of a default; values of the builtin atomic types are their own copies.
py::object deep_copy(py::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (value.is_none() || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
        type == &PyUnicode_Type || type == &PyBytes_Type)
        return zelvo::borrow(value.ptr());
    return zelvo::call(state.deepcopy.get(), value);
}

}  // namespace

// ---- The data's leaves ----

namespace {

// The leaves of the data being completed.  While the module-level `ListDict` is still the package's
// own class, its entries are listed and rebuilt here exactly as that class lists and rebuilds them;
// any other ListDict is used through its methods.
class Leaves {
public:
    explicit Leaves(py::handle data) {
        py::object cls = zelvo::global(ZELVO_ID(ListDict));
        own_ = state.list_dict && cls.ptr() == state.list_dict.ptr();
        if (!own_) {
            list_dict_ = zelvo::call(cls, data);
            return;
        }
        if (data.is_none()) return;
        if (!zelvo::isinstance(data, state.mapping.get()))
            zelvo::raise(PyExc_TypeError, "ListDict() argument must be a mapping, not %.200s", Py_TYPE(data.ptr())->tp_name);
        std::vector<PyObject *> active;
        collect(data, zelvo::steal(PyTuple_New(0)), active);
    }

    void append(py::handle key_path, py::handle value) {
        if (own_) {
            entries_.emplace_back(zelvo::borrow(key_path.ptr()), zelvo::borrow(value.ptr()));
        } else {
            zelvo::call_method(list_dict_, ZELVO_ID(append), zelvo::tuple_of(key_path, value));
        }
    }

    // The value of the entry at a position.
    py::object value_at(Py_ssize_t i) const {
        if (own_) return entries_[static_cast<std::size_t>(i)].second;
        return zelvo::get_item(zelvo::get_item(list_dict_, zelvo::integer(i)), zelvo::integer(1));
    }

    // The position of the first entry of each key path, by key path.
    py::object first_positions() const {
        py::object positions = zelvo::new_dict();
        Py_ssize_t position = 0;
        auto take = [&](py::handle keys) {
            if (PyObject_Hash(keys.ptr()) == -1) {
                zelvo::expect_error(PyExc_TypeError);
            } else if (!zelvo::contains(positions, keys)) {
                zelvo::set_item(positions, keys, zelvo::integer(position));
            }
            ++position;
        };
        if (own_) {
            for (const auto &[keys, value] : entries_) take(keys);
        } else {
            zelvo::for_each(list_dict_, [&](py::handle item) { take(zelvo::get_item(item, zelvo::integer(0))); });
        }
        return positions;
    }

    // A new nested dict of every entry's value at its key path; later entries win, and an entry
    // whose key path runs through an earlier leaf replaces that leaf by a new dict.
    py::object reconstruct() const {
        if (!own_) return zelvo::call_method(list_dict_, ZELVO_ID(reconstruct));
        py::object root = zelvo::new_dict();
        std::unordered_set<PyObject *> built{root.ptr()};  // the dicts made here: the only ones written into
        for (const auto &[keys, value] : entries_) {
            zelvo::check_signals();
            py::handle node = root;
            const Py_ssize_t n = PyTuple_GET_SIZE(keys.ptr());
            for (Py_ssize_t i = 0; i + 1 < n; ++i) {
                PyObject *key = PyTuple_GET_ITEM(keys.ptr(), i);
                PyObject *child = PyDict_GetItemWithError(node.ptr(), key);
                if (child == nullptr && PyErr_Occurred()) zelvo::throw_python();
                if (child == nullptr || !built.contains(child)) {
                    py::object fresh = zelvo::new_dict();
                    zelvo::check_status(PyDict_SetItem(node.ptr(), key, fresh.ptr()));
                    child = fresh.ptr();  // held by its parent
                    built.insert(child);
                }
                node = child;
            }
            zelvo::check_status(PyDict_SetItem(node.ptr(), PyTuple_GET_ITEM(keys.ptr(), n - 1), value.ptr()));
        }
        return root;
    }

private:
    void collect(py::handle mapping, const py::object &prefix, std::vector<PyObject *> &active) {
        zelvo::RecursionGuard level(zelvo::while_calling);
        if (std::find(active.begin(), active.end(), mapping.ptr()) != active.end())
            zelvo::raise(PyExc_ValueError, "ListDict() argument contains itself");
        active.push_back(mapping.ptr());
        zelvo::for_each_item(mapping, [&](py::handle key, py::handle value) {
            const Py_ssize_t n = PyTuple_GET_SIZE(prefix.ptr());
            py::object path = zelvo::steal(PyTuple_New(n + 1));
            for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(path.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(prefix.ptr(), i)));
            PyTuple_SET_ITEM(path.ptr(), n, Py_NewRef(key.ptr()));
            const bool nested = PyDict_CheckExact(value.ptr()) ? PyDict_GET_SIZE(value.ptr()) > 0
                                                               : zelvo::isinstance(value, state.mapping.get()) && zelvo::truth(value);
            if (nested) {
                collect(value, path, active);
            } else {
                entries_.emplace_back(std::move(path), zelvo::borrow(value.ptr()));
            }
        });
        active.pop_back();
    }

    bool own_ = false;
    py::object list_dict_;
    std::vector<std::pair<py::object, py::object>> entries_;
};

}  // namespace

// ---- Defaults -----------------------------------------------------------------------------------

namespace {

// The leaves of a dict schema whose value is an instance of the module-level class `name`, as a new
// ListDict of the entries that `take(key_path, value)` returns (a null object for none).
template <class Take> py::object schema_leaves(py::handle schema, PyObject *name, Take &&take) {
    py::object found = zelvo::call(zelvo::global(ZELVO_ID(ListDict)));
    py::object cls = zelvo::global(name);
    zelvo::for_each(list_dict(schema), [&](py::handle item) {
        py::object value = zelvo::get_item(item, zelvo::integer(1));
        if (!zelvo::isinstance(value, cls)) return;
        zelvo::call_method(found, ZELVO_ID(append), entry(zelvo::get_item(item, zelvo::integer(0)), take(item, value)));
    });
    return found;
}

bool is_dict_schema(py::handle schema_type) { return type_is_subclass(schema_type, zelvo::type_handle(&PyDict_Type)); }

}  // namespace

py::object collect_defaults(py::handle self) {
    py::object schema = zelvo::attr(self, ZELVO_ID(schema));
    py::object schema_type = zelvo::attr(self, ZELVO_ID(schemaType));
    if (is_dict_schema(schema_type)) {
        py::object found = schema_leaves(schema, ZELVO_ID(Default), [](py::handle, py::handle value) {
            return zelvo::call_method(value, ZELVO_ID(validate), Py_None);  // the default
        });
        return zelvo::call_method(found, ZELVO_ID(reconstruct));
    }
    if (type_is_subclass(schema_type, zelvo::global(ZELVO_ID(Default))))
        return zelvo::call_method(schema, ZELVO_ID(validate), Py_None);
    return zelvo::borrow(Py_None);
}

py::object apply_defaults(py::handle self, py::handle data) {
    py::object defaults = zelvo::call_method(self, ZELVO_ID(collect_defaults));
    const bool mapping = PyDict_Check(defaults.ptr());
    if (data.is_none()) {
        if (!mapping) return defaults;
        // No data: the defaults at their plain keys (a key schema has no data key to stand for).
        py::object plain = zelvo::call(zelvo::global(ZELVO_ID(ListDict)));
        zelvo::for_each(list_dict(defaults), [&](py::handle item) {
            py::object key_path = zelvo::get_item(item, zelvo::integer(0));
            std::vector<Concrete> concrete = concrete_paths(key_path, DataTree(Py_None));
            for (const Concrete &c : concrete)
                zelvo::call_method(plain, ZELVO_ID(append), entry(tuple_of_steps(c), zelvo::get_item(item, zelvo::integer(1))));
        });
        return zelvo::call_method(plain, ZELVO_ID(reconstruct));
    }
    if (!mapping || PyDict_GET_SIZE(defaults.ptr()) == 0) return zelvo::borrow(data.ptr());
    Leaves completed(data);
    const DataTree index(data);  // presence is decided against the data that came in
    zelvo::for_each(list_dict(defaults), [&](py::handle item) {
        py::object key_path = zelvo::get_item(item, zelvo::integer(0));
        py::object value = zelvo::get_item(item, zelvo::integer(1));
        for (const Concrete &c : concrete_paths(key_path, index))
            if (!index.present(c) && !index.blocked(c)) completed.append(tuple_of_steps(c), deep_copy(value));
    });
    return completed.reconstruct();
}

// ---- Fall-backs ---------------------------------------------------------------------------------

namespace {

[[noreturn]] void raise_loop(py::handle target, py::handle own_path) {
    zelvo::raise_instance(zelvo::call(zelvo::global(ZELVO_ID(SchemaFallbackLoopError)), target, own_path));
}

// Follows chains of fall-backs until no target is a key that holds one; refuses loops.
void resolve_chains(py::handle fallbacks) {
    for (;;) {
        zelvo::check_signals();
        std::vector<py::object> own, objects;
        py::object own_set = zelvo::steal(PySet_New(nullptr)), targets = zelvo::steal(PySet_New(nullptr));
        zelvo::for_each(fallbacks, [&](py::handle item) {
            own.push_back(zelvo::get_item(item, zelvo::integer(0)));
            objects.push_back(zelvo::get_item(item, zelvo::integer(1)));
            zelvo::check_status(PySet_Add(own_set.ptr(), own.back().ptr()));
            zelvo::check_status(PySet_Add(targets.ptr(), zelvo::attr(objects.back(), ZELVO_ID(fallback)).ptr()));
        });
        py::object common = zelvo::steal(PyNumber_And(own_set.ptr(), targets.ptr()));
        if (zelvo::length(common) == 0) return;
        for (const py::object &f : objects) {
            py::object target = zelvo::attr(f, ZELVO_ID(fallback));
            std::size_t at = own.size();
            for (std::size_t i = 0; i < own.size() && at == own.size(); ++i)
                if (zelvo::compare(target, own[i], Py_EQ)) at = i;
            if (at == own.size()) continue;
            py::object next = zelvo::attr(objects[at], ZELVO_ID(fallback));
            if (zelvo::compare(target, next, Py_EQ)) {
                std::size_t self = 0;
                while (objects[self].ptr() != f.ptr()) ++self;
                raise_loop(target, own[self]);
            }
            zelvo::set_attr(f, ZELVO_ID(fallback), next);
        }
    }
}

}  // namespace

py::object collect_fallbacks(py::handle self) {
    py::object schema = zelvo::attr(self, ZELVO_ID(schema));
    py::object schema_type = zelvo::attr(self, ZELVO_ID(schemaType));
    if (is_dict_schema(schema_type)) {
        py::object found = schema_leaves(schema, ZELVO_ID(Fallback), [](py::handle item, py::handle value) {
            py::object key_path = zelvo::get_item(item, zelvo::integer(0));
            py::object target = zelvo::attr(value, ZELVO_ID(fallback));
            if (zelvo::compare(target, key_path, Py_EQ)) raise_loop(target, key_path);
            return zelvo::borrow(value.ptr());
        });
        resolve_chains(found);
        return zelvo::call_method(found, ZELVO_ID(reconstruct));
    }
    if (type_is_subclass(schema_type, zelvo::global(ZELVO_ID(Fallback)))) return schema;
    return zelvo::borrow(Py_None);
}

py::object apply_fallback(py::handle self, py::handle data) {
    py::object fallbacks = zelvo::call_method(self, ZELVO_ID(collect_fallbacks));
    if (!zelvo::truth(fallbacks)) return zelvo::borrow(data.ptr());
    Leaves completed(data);
    const DataTree index(data);
    py::object positions;  // the first entry of each key path, made when a target is looked up
    zelvo::for_each(list_dict(fallbacks), [&](py::handle item) {
        py::object own_path = zelvo::get_item(item, zelvo::integer(0));
        py::object fallback = zelvo::get_item(item, zelvo::integer(1));
        for (const Concrete &c : concrete_paths(own_path, index)) {
            if (index.present(c) || index.blocked(c)) continue;
            // Only a key the data lacks takes the value of its target.
            py::object target = zelvo::attr(fallback, ZELVO_ID(fallback));
            if (!positions) positions = completed.first_positions();
            const Py_ssize_t at = entry_position(positions, target);
            if (at < 0) {
                PyErr_Format(PyExc_ValueError, "%R is not in list", target.ptr());
                zelvo::Caught search;
                py::object error =
                    zelvo::call(zelvo::global(ZELVO_ID(SchemaFallbackError)), target, completed.reconstruct());
                PyException_SetContext(error.ptr(), Py_NewRef(search.get().ptr()));
                zelvo::raise_instance(error);
            }
            completed.append(tuple_of_steps(c), completed.value_at(at));
        }
    });
    return completed.reconstruct();
}

// ---- Default and Fallback -----------------------------------------------------------------------

namespace {

struct DefaultInit {
    static constexpr const char *signature = "__init__(self, schema, default, path=None)";
    static py::object call(zelvo::Args a) {
        zelvo::set_attr(a[0], ZELVO_ID(default), a[2]);
        return zelvo::super_call(a.owner(), a[0], ZELVO_ID(__init__), nullptr, a[1], a[3]);
    }
};

struct DefaultValidate {
    static constexpr const char *signature = "validate(self, data, top=False, locations=None, advanced_datatypes=True)";
    // A missing value (None) gives a fresh copy of the default; any other is validated.
    static py::object call(zelvo::Args a) {
        if (a[1].is_none()) return deep_copy(zelvo::attr(a[0], ZELVO_ID(default)));
        static PyObject *const names = zelvo::keyword_names({"locations", "advanced_datatypes"});
        return zelvo::super_call(a.owner(), a[0], ZELVO_ID(validate), names, a[1], a[2], a[3], a[4]);
    }
};

py::object default_fast(const Walk &walk, py::handle self, KeyPath &path, py::handle data, Mismatch *soft) {
    if (data.is_none()) return deep_copy(zelvo::attr(self, ZELVO_ID(default)));
    return check(walk, zelvo::attr(self, ZELVO_ID(schema)), zelvo::attr(self, ZELVO_ID(schemaType)), path, data, self, soft);
}

struct FallbackInit {
    static constexpr const char *signature = "__init__(self, schema, fallback)";
    static py::object call(zelvo::Args a) {
        py::object parts = zelvo::call_method(a[2], ZELVO_ID(split), ZELVO_STR("."));
        zelvo::set_attr(a[0], ZELVO_ID(fallback), zelvo::steal(PySequence_Tuple(parts.ptr())));
        return zelvo::super_call(a.owner(), a[0], ZELVO_ID(__init__), nullptr, a[1]);
    }
};

constexpr const char *default_doc =
    "Default Class (Optional, Schema)\n\n"
    "    Defines a schema with a default. Eg, if the schema was not satisfied, the\n"
    "    default value is added to the input data. A Default schema is also Optional.\n\n"
    "    Note:\n"
    "        using the Default schema changes the input data (due to application of\n"
    "        default values)\n\n"
    "    Usage Criteria:\n"
    "        if a Default() is part of a dictionary schema type, then keys\n"
    "        leading to this default value cannot be marked with any other schema\n"
    "        objects, such as Optional(). Using Default() means that its key-chain\n"
    "        is automatically mandatory, because regardless of input, the keys\n"
    "        leading to the default value will always be there.\n\n"
    "    Arguments:\n"
    "        schema (any): input schema requirements\n"
    "        default (any): default value to apply\n    ";

constexpr const char *fallback_doc =
    "Fallback Class (Optional, Schema)\n\n"
    "    Defines a schema with a Fallback. Eg, if the schema was not satisfied, the\n"
    "    value falls-back to another value in the given data. A Fallback schema\n"
    "    is also Optional.\n\n"
    "    Fallbacks can only be used if the input schema and data to be validated are\n"
    "    of type dict.\n\n"
    "    Note:\n"
    "        using the Fallback schema changes the input data (due to application of\n"
    "        fallback values)\n\n"
    "    Arguments:\n"
    "        schema (any): input schema requirements\n"
    "        fallback (str): string representing the key to fallback to, using '.' as\n"
    "                        separator to identify dict nesting levels.\n\n"
    "    Example:\n"
    "        # fall back to data['a']['b']['c']\n"
    "        Fallback(str, 'a.b.c')\n\n"
    "    ";

}  // namespace

py::object make_default_class(py::handle optional) {
    py::object cls = zelvo::ClassBuilder("Default", zelvo::tuple_of(optional), default_doc)
                         .method<DefaultInit>()
                         .method<DefaultValidate>()
                         .build();
    state.default_validate.set(zelvo::attr(cls, ZELVO_ID(validate)));
    register_validate(state.default_validate, default_fast);
    return cls;
}

py::object make_fallback_class(py::handle optional) {
    return zelvo::ClassBuilder("Fallback", zelvo::tuple_of(optional), fallback_doc).method<FallbackInit>().build();
}

}  // namespace stravex
