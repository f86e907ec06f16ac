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

// Whether a step stands for a data key: a data key only by equality.
bool stands_for(const Step &step, py::handle key) {
    return step.literal ? zelvo::compare(step.key, key, Py_EQ) : key_stands_for(step.key, key);
}

// Whether a key path of the data runs through the concrete path (is it, or lies below it).
bool runs_through(const Concrete &concrete, py::handle keys) {
    if (zelvo::length(keys) < static_cast<Py_ssize_t>(concrete.size())) return false;
    for (std::size_t i = 0; i < concrete.size(); ++i)
        if (!stands_for(concrete[i], zelvo::get_item(keys, zelvo::integer(static_cast<Py_ssize_t>(i))))) return false;
    return true;
}

bool present(const Concrete &concrete, const std::vector<py::object> &paths) {
    for (const py::object &keys : paths)
        if (runs_through(concrete, keys)) return true;
    return false;
}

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

// The concrete key paths that a schema key path stands for, given the key paths of the data.
void expand(py::handle schema_path, std::size_t position, Concrete &prefix, const std::vector<py::object> &paths,
            std::vector<Concrete> &out) {
    const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(schema_path.ptr()));
    if (position == n) {
        out.push_back(prefix);
        return;
    }
    py::object item = unwrapped(PyTuple_GET_ITEM(schema_path.ptr(), static_cast<Py_ssize_t>(position)));
    if (!is_key_schema(item)) {
        prefix.push_back({item, false});
        expand(schema_path, position + 1, prefix, paths, out);
        prefix.pop_back();
        return;
    }
    // Each key that the data holds at this depth below the prefix and that the key schema takes,
    // once for each distinct run of keys leading to it, in the data's order.
    py::object seen = zelvo::steal(PySet_New(nullptr));
    const auto depth = static_cast<Py_ssize_t>(position) + 1;
    for (const py::object &keys : paths) {
        if (zelvo::length(keys) < depth || !runs_through(prefix, keys)) continue;
        py::object run = zelvo::steal(PySequence_GetSlice(keys.ptr(), 0, depth));
        py::object key = zelvo::get_item(keys, zelvo::integer(depth - 1));
        if (zelvo::check_status(PySet_Contains(seen.ptr(), run.ptr())) == 1 || !takes(item, key)) continue;
        zelvo::check_status(PySet_Add(seen.ptr(), run.ptr()));
        // The data's own keys up to here: a pattern in the prefix stood for the key it matched.
        Concrete through;
        for (Py_ssize_t i = 0; i < depth; ++i) through.push_back({zelvo::get_item(run, zelvo::integer(i)), true});
        expand(schema_path, position + 1, through, paths, out);
    }
}

std::vector<Concrete> concrete_paths(py::handle schema_path, const std::vector<py::object> &paths) {
    std::vector<Concrete> out;
    Concrete prefix;
    expand(schema_path, 0, prefix, paths, out);
    return out;
}

py::object tuple_of_steps(const Concrete &concrete) {
    py::object tuple = zelvo::steal(PyTuple_New(static_cast<Py_ssize_t>(concrete.size())));
    for (std::size_t i = 0; i < concrete.size(); ++i)
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(concrete[i].key.ptr()));
    return tuple;
}

py::object entry(py::handle key_path, py::handle value) { return zelvo::tuple_of(key_path, value); }

py::object list_dict(py::handle mapping) { return zelvo::call(zelvo::global(ZELVO_ID(ListDict)), mapping); }

// The key paths of a ListDict's entries, as they stand now.
std::vector<py::object> key_paths(py::handle entries) {
    std::vector<py::object> paths;
    zelvo::for_each(entries, [&](py::handle item) { paths.push_back(zelvo::get_item(item, zelvo::integer(0))); });
    return paths;
}

py::object deep_copy(py::handle value) { return zelvo::call(state.deepcopy.get(), value); }

}  // namespace

// ---- Defaults -----------------------------------------------------------------------------------

py::object collect_defaults(py::handle self) {
    py::object schema = zelvo::attr(self, ZELVO_ID(schema));
    py::object schema_type = zelvo::attr(self, ZELVO_ID(schemaType));
    if (type_is_subclass(schema_type, zelvo::type_handle(&PyDict_Type))) {
        py::object found = zelvo::call(zelvo::global(ZELVO_ID(ListDict)));
        py::object default_class = zelvo::global(ZELVO_ID(Default));
        zelvo::for_each(list_dict(schema), [&](py::handle item) {
            py::object value = zelvo::get_item(item, zelvo::integer(1));
            if (!zelvo::isinstance(value, default_class)) return;
            py::object key_path = zelvo::get_item(item, zelvo::integer(0));
            zelvo::call_method(found, ZELVO_ID(append), entry(key_path, zelvo::call_method(value, ZELVO_ID(validate), Py_None)));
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
            std::vector<Concrete> concrete = concrete_paths(key_path, {});
            for (const Concrete &c : concrete)
                zelvo::call_method(plain, ZELVO_ID(append), entry(tuple_of_steps(c), zelvo::get_item(item, zelvo::integer(1))));
        });
        return zelvo::call_method(plain, ZELVO_ID(reconstruct));
    }
    if (!mapping || PyDict_GET_SIZE(defaults.ptr()) == 0) return zelvo::borrow(data.ptr());
    py::object completed = list_dict(data);
    const std::vector<py::object> paths = key_paths(completed);
    zelvo::for_each(list_dict(defaults), [&](py::handle item) {
        py::object key_path = zelvo::get_item(item, zelvo::integer(0));
        py::object value = zelvo::get_item(item, zelvo::integer(1));
        for (const Concrete &c : concrete_paths(key_path, paths))
            if (!present(c, paths)) zelvo::call_method(completed, ZELVO_ID(append), entry(tuple_of_steps(c), deep_copy(value)));
    });
    return zelvo::call_method(completed, ZELVO_ID(reconstruct));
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
    if (type_is_subclass(schema_type, zelvo::type_handle(&PyDict_Type))) {
        py::object found = zelvo::call(zelvo::global(ZELVO_ID(ListDict)));
        py::object fallback_class = zelvo::global(ZELVO_ID(Fallback));
        zelvo::for_each(list_dict(schema), [&](py::handle item) {
            py::object value = zelvo::get_item(item, zelvo::integer(1));
            if (!zelvo::isinstance(value, fallback_class)) return;
            py::object key_path = zelvo::get_item(item, zelvo::integer(0));
            py::object target = zelvo::attr(value, ZELVO_ID(fallback));
            if (zelvo::compare(target, key_path, Py_EQ)) raise_loop(target, key_path);
            zelvo::call_method(found, ZELVO_ID(append), entry(key_path, value));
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
    py::object completed = list_dict(data);
    const std::vector<py::object> paths = key_paths(completed);
    zelvo::for_each(list_dict(fallbacks), [&](py::handle item) {
        py::object own_path = zelvo::get_item(item, zelvo::integer(0));
        py::object fallback = zelvo::get_item(item, zelvo::integer(1));
        for (const Concrete &c : concrete_paths(own_path, paths)) {
            if (present(c, paths)) continue;
            // Only a key the data lacks takes the value of its target.
            py::object target = zelvo::attr(fallback, ZELVO_ID(fallback));
            std::size_t at = paths.size();
            for (std::size_t i = 0; i < paths.size() && at == paths.size(); ++i)
                if (zelvo::compare(paths[i], target, Py_EQ)) at = i;
            if (at == paths.size()) {
                PyErr_Format(PyExc_ValueError, "%R is not in list", target.ptr());
                zelvo::Caught search;
                py::object error = zelvo::call(zelvo::global(ZELVO_ID(SchemaFallbackError)), target,
                                               zelvo::call_method(completed, ZELVO_ID(reconstruct)));
                PyException_SetContext(error.ptr(), Py_NewRef(search.get().ptr()));
                zelvo::raise_instance(error);
            }
            py::object source = zelvo::get_item(completed, zelvo::integer(static_cast<Py_ssize_t>(at)));
            zelvo::call_method(completed, ZELVO_ID(append), entry(tuple_of_steps(c), zelvo::get_item(source, zelvo::integer(1))));
        }
    });
    return zelvo::call_method(completed, ZELVO_ID(reconstruct));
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
