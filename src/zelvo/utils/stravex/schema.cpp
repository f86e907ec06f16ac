// zelvo.utils.stravex: `Schema`, the markers `Optional` and `Any`, and the validation dispatch.
#include "stravex.hpp"

#include <array>

namespace stravex {

// ---- Helpers ----

namespace {

// The validate functions of our classes and how to run them directly.
struct Registered {
    const zelvo::Held *validate;
    FastValidate fast;
};

std::vector<Registered> &registered() {
    static std::vector<Registered> entries;  // filled by the module body; holds no Python object
    return entries;
}

}  // namespace

void register_validate(const zelvo::Held &validate, FastValidate fast) {
    for (const Registered &entry : registered())
        if (entry.validate == &validate) return;
    registered().push_back({&validate, fast});
}

// ---- The names the hot paths read ----

namespace {

constexpr std::array<zelvo::Lookup State::*, 4> lookups = {&State::schema, &State::optional, &State::any,
                                                            &State::ordered_dict};

// What `name` is bound to, as a new reference: in the module's namespace, else in builtins (then
// `stable` becomes false: builtins have a version of their own); null for neither.
PyObject *read_name(PyObject *ns, PyObject *name, bool &stable) {
    PyObject *value = PyDict_GetItemWithError(ns, name);
    if (value == nullptr && PyErr_Occurred()) zelvo::throw_python();
    if (value == nullptr) {
        stable = false;
        value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (value == nullptr && PyErr_Occurred()) zelvo::throw_python();
    }
    return Py_XNewRef(value);
}

// An ordinary class: a type whose metaclass is `type`, so that instances are decided by the type
// of an object alone (an object of a builtin type is never an instance of a class defined in Python).
bool is_plain_class(PyObject *cls) {
    return cls != nullptr && Py_TYPE(cls) == &PyType_Type && (PyType_GetFlags(zelvo::as_type(cls)) & Py_TPFLAGS_HEAPTYPE);
}

}  // namespace

Names current_names;

const Names &read_names() {
    PyObject *ns = state.namespace_dict;
    const unsigned long long version = zelvo::compat::dict_version(ns);
    bool stable = true;
    Names fresh;
    for (std::size_t i = 0; i < lookups.size(); ++i) fresh.bound[i] = read_name(ns, (state.*lookups[i]).key(), stable);
    auto is = [&](zelvo::Lookup &name, const zelvo::Held &ours) {
        py::object value = py::reinterpret_steal<py::object>(read_name(ns, name.key(), stable));
        return value.ptr() == ours.ptr();
    };
    fresh.errors_ours = is(state.schema_error, state.schema_error_class) && is(state.type_error, state.type_error_class) &&
                        is(state.value_error, state.value_error_class) &&
                        is(state.missing_key_error, state.missing_key_error_class);
    fresh.plain_markers = is_plain_class(fresh.bound[static_cast<std::size_t>(Name::optional)]) &&
                          is_plain_class(fresh.bound[static_cast<std::size_t>(Name::any)]);
    fresh.plain_schema = is_plain_class(fresh.bound[static_cast<std::size_t>(Name::schema)]) &&
                         is_plain_class(fresh.bound[static_cast<std::size_t>(Name::any)]);
    fresh.version = stable ? version : 0;
    for (PyObject *old : current_names.bound) Py_XDECREF(old);
    current_names = fresh;
    return current_names;
}

py::object bound(Name name) {
    PyObject *value = names().bound[static_cast<std::size_t>(name)];
    if (value == nullptr) zelvo::raise_name_error((state.*lookups[static_cast<std::size_t>(name)]).key());
    return zelvo::borrow(value);
}

bool errors_are_ours() { return names().errors_ours; }

bool schema_is_ours() {
    if (bound(Name::schema).ptr() != state.schema_class.ptr()) return false;
    // The class's own entries, as the body made them: checked again whenever the class has changed.
    PyTypeObject *cls = state.schema_class.type();
    const unsigned int version = zelvo::compat::type_version(cls);
    if (version != 0 && version == state.schema_class_version) return true;
    py::object dict = zelvo::steal(zelvo::compat::type_dict(cls));
    auto entry = [&](PyObject *name) {
        PyObject *value = PyDict_GetItemWithError(dict.ptr(), name);
        if (value == nullptr && PyErr_Occurred()) zelvo::throw_python();
        return value;
    };
    const bool ours = entry(ZELVO_ID(__init__)) == state.schema_init.ptr() &&
                      entry(ZELVO_ID(validate)) == state.schema_validate.ptr() &&
                      entry(ZELVO_ID(priority)) == state.schema_priority.ptr() &&
                      cls->tp_new == PyBaseObject_Type.tp_new && cls->tp_getattro == PyObject_GenericGetAttr &&
                      cls->tp_setattro == PyObject_GenericSetAttr;
    if (ours) state.schema_class_version = zelvo::compat::type_version(cls);
    return ours;
}

bool is_instance(py::handle obj, py::handle cls) {
    // An object's class is its type when its type is a builtin one, or keeps the `__class__` of
    // `object` and looks attributes up the ordinary way: the test then needs no `__class__` look-up
    // when the class is an ordinary one (no metaclass of its own deciding instances).
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (Py_TYPE(cls.ptr()) == &PyType_Type &&
        (!(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) ||
         (type->tp_getattro == PyObject_GenericGetAttr &&
          zelvo::compat::type_lookup(type, ZELVO_ID(__class__)) == state.object_class.ptr())))
        return PyObject_TypeCheck(obj.ptr(), zelvo::as_type(cls));
    return zelvo::isinstance(obj, cls);
}

bool type_is_subclass(py::handle type, py::handle cls) {
    PyTypeObject *sub = zelvo::as_type(type), *base = zelvo::as_type(cls);
    if (sub != nullptr && base != nullptr && Py_TYPE(cls.ptr()) == &PyType_Type) return PyType_IsSubtype(sub, base);
    return zelvo::check_status(PyObject_IsSubclass(type.ptr(), cls.ptr())) == 1;
}

bool never_a_marker(py::handle obj) {
    return !(PyType_GetFlags(Py_TYPE(obj.ptr())) & Py_TPFLAGS_HEAPTYPE) && names().plain_markers;
}

namespace {

// Whether a schema's type is a builtin one (that of a type, a literal, a builtin function or a dict)
// while the module-level `Any` and `Schema` are ordinary classes: the schema is then neither a
// wildcard nor a schema object.
bool builtin_schema_type(py::handle schema_type) {
    PyTypeObject *type = zelvo::as_type(schema_type);
    return type != nullptr && !(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) && names().plain_schema;
}

}  // namespace

namespace {

// Whether the object's own attributes hold `name`.
bool instance_holds(py::handle obj, PyObject *name) {
    if (Py_TYPE(obj.ptr())->tp_dictoffset == 0) return false;
    py::object attributes = zelvo::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    return zelvo::check_status(PyDict_Contains(attributes.ptr(), name)) == 1;
}

// The class attribute `name` of the object's class, as an ordinary attribute look-up would find it
// before the object's own attributes; null when the class looks attributes up in another way.
PyObject *class_attribute(py::handle obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    return zelvo::compat::type_lookup(type, name);
}

}  // namespace

bool finds_own_method(py::handle obj, PyObject *name, py::handle function) {
    PyObject *found = class_attribute(obj, name);
    return found != nullptr && found == function.ptr() && !instance_holds(obj, name);
}

int priority_of(py::handle obj) {
    if (never_a_marker(obj)) return 1;
    if (is_instance(obj, bound(Name::any))) return 3;
    if (is_instance(obj, bound(Name::optional))) return 2;
    return 1;
}

// ---- The dispatch ----

namespace {

// The types that a schema names by being equal to one of them, in the order they are compared.
// (A schema equal to the builtin function `chr` is a callable like any other.)
PyTypeObject *const named_types[] = {&PyList_Type,    &PySet_Type,   &PyLong_Type, &PyFloat_Type,
                                     &PyUnicode_Type, &PyTuple_Type, &PyBool_Type, &PyDict_Type};

// Builtin types whose objects equal no type: their equality answers NotImplemented for one, and a
// type's own equality is identity.
PyTypeObject *const never_a_type[] = {&PyUnicode_Type, &PyLong_Type,    &PyFloat_Type,     &PyBool_Type,
                                      &PyBytes_Type,   &PyDict_Type,    &PyList_Type,      &PyTuple_Type,
                                      &PySet_Type,     &PyFrozenSet_Type, &PyComplex_Type, &PyFunction_Type,
                                      &PyCFunction_Type, &PyMethod_Type};

// The type among `named_types` that `schema == type` picks, the schema as left operand; null for
// none.  Objects of the builtin value types never equal a type, and an ordinary type equals only
// itself, so those are answered without comparing.
PyTypeObject *named_type(py::handle schema) {
    PyObject *s = schema.ptr();
    PyTypeObject *kind = Py_TYPE(s);
    if (kind == &PyType_Type) {
        for (PyTypeObject *type : named_types)
            if (s == zelvo::type_handle(type).ptr()) return type;
        return nullptr;
    }
    if (s == Py_None) return nullptr;
    for (PyTypeObject *unequal : never_a_type)
        if (kind == unequal) return nullptr;
    for (PyTypeObject *type : named_types)
        if (zelvo::compare(schema, zelvo::type_handle(type), Py_EQ)) return type;
    return nullptr;
}

py::object mismatch(zelvo::Lookup &error, KeyPath &path, py::handle owner, py::handle schema, py::handle data,
                    const Walk &walk, Mismatch *soft) {
    return fail(walk, soft, error, [&] { return owner ? zelvo::attr(owner, ZELVO_ID(path)) : path.list(); }, schema,
                data);
}

// The validate function of one of our classes that `object.validate` finds, and how to run it
// directly; null when the object's `validate` is another one.
FastValidate own_validate(py::handle object) {
    PyObject *found = class_attribute(object, ZELVO_ID(validate));
    if (found == nullptr) return nullptr;
    for (const Registered &entry : registered())
        if (found == entry.validate->ptr()) return instance_holds(object, ZELVO_ID(validate)) ? nullptr : entry.fast;
    return nullptr;
}

// A schema object as the schema: it takes a copy of the key path, then validates the data with its
// own `validate`, those of our classes directly, any other through the method.
py::object delegate(const Walk &walk, py::handle object, KeyPath &path, py::handle data, Mismatch *soft) {
    zelvo::set_attr(object, ZELVO_ID(path), path.list());
    if (FastValidate fast = own_validate(object)) {
        zelvo::RecursionGuard level(zelvo::while_calling);
        return fast(walk, object, path, data, soft);
    }
    return validate_through(object, data, Py_False, walk);
}

// Our own Schema.validate below the outermost call: the dispatch on the object's schema.
py::object schema_fast(const Walk &walk, py::handle object, KeyPath &path, py::handle data, Mismatch *soft) {
    return check(walk, zelvo::attr(object, ZELVO_ID(schema)), zelvo::attr(object, ZELVO_ID(schemaType)), path, data,
                 object, soft);
}

// A callable schema: its first call tests the data; with `advanced_datatypes` a second call gives
// the result.
py::object call_schema(const Walk &walk, py::handle schema, KeyPath &path, py::handle owner, py::handle data) {
    if (!zelvo::try_call(schema, data)) {
        zelvo::Caught error;
        if (!error.matches(PyExc_Exception)) error.rethrow();
        py::object path_list = owner ? zelvo::attr(owner, ZELVO_ID(path)) : path.list();
        py::object wrapped = zelvo::call(state.class_error.get(), path_list, schema, data, error.get());
        zelvo::raise_from(wrapped, error.get());
    }
    if (zelvo::truth(walk.advanced_datatypes)) return zelvo::call(schema, data);
    return zelvo::borrow(data.ptr());
}

}  // namespace

py::object check(const Walk &walk, py::handle schema, py::handle schema_type, KeyPath &path, py::handle data,
                 py::handle owner, Mismatch *soft) {
    if (!builtin_schema_type(schema_type)) {
        if (type_is_subclass(schema_type, bound(Name::any))) return zelvo::borrow(data.ptr());
        if (type_is_subclass(schema_type, bound(Name::schema))) return delegate(walk, schema, path, data, soft);
    }
    if (PyTypeObject *type = named_type(schema)) {
        if (is_instance(data, zelvo::type_handle(type))) return zelvo::borrow(data.ptr());
        return mismatch(state.type_error, path, owner, schema, data, walk, soft);
    }
    if (type_is_subclass(schema_type, zelvo::type_handle(&PyDict_Type)))
        return check_dict(walk, schema, path, data, owner, soft);
    if (PyCallable_Check(schema.ptr())) return call_schema(walk, schema, path, owner, data);
    if (zelvo::compare(schema, data, Py_EQ)) return zelvo::borrow(data.ptr());
    return mismatch(state.value_error, path, owner, schema, data, walk, soft);
}

py::object check_nested(const Walk &walk, bool fast, py::handle schema, KeyPath &path, py::handle data,
                        Mismatch *soft) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    if (fast) return check(walk, schema, zelvo::type_handle(Py_TYPE(schema.ptr())), path, data, py::handle(), soft);
    // The road of new objects: the module-level `Schema` is a caller's class now.
    return validate_through(zelvo::call(bound(Name::schema), schema, path.list()), data, Py_False, walk);
}

// ---- Schema ----

namespace {

constexpr const char *schema_doc =
    "Schema class\n"
    "\n"
    "    Validates data against a schema: the data is returned when it matches,\n"
    "    converted where callables convert it, and an error names what does not.\n"
    "\n"
    "    Examples:\n"
    "        >>> Schema(str).validate('a string')\n"
    "        'a string'\n"
    "        >>> Schema({'a': str}).validate({'a': 'some string'})\n"
    "        {'a': 'some string'}\n"
    "\n"
    "    Arguments:\n"
    "        schema (any): the schema to be validated against: any data structure\n"
    "                      or callable\n"
    "    ";

struct Init {
    static constexpr const char *signature = "__init__(self, schema, path=None)";
    static constexpr const char *doc =
        "Wraps the schema value `schema` (a type, a literal, a callable, a dict of key\n"
        "and value schemas, or a schema object).  `path` is the key path of the data it\n"
        "validates: a list, stored as a copy; a false value gives a new empty list.";
    static py::object call(zelvo::ArgsOf<Init> a) {
        py::handle self = a.get<"self">(), schema = a.get<"schema">();
        zelvo::set_attr(self, ZELVO_ID(schema), schema);
        zelvo::set_attr(self, ZELVO_ID(schemaType), zelvo::type_handle(Py_TYPE(schema.ptr())));
        zelvo::set_attr(self, ZELVO_ID(missed), zelvo::new_list());
        zelvo::set_attr(self, ZELVO_ID(path), path_copy(a.get<"path">()));
        return zelvo::none();
    }
};

struct Str {
    static constexpr const char *signature = "__str__(self)";
    static constexpr const char *doc =
        "The text form: the class name, the key path joined with \".\", the type of the\n"
        "schema in parentheses and the schema itself.";
    // "{class_name} {path} {schema_type} {schema}"
    static py::object call(zelvo::ArgsOf<Str> a) {
        py::handle self = a.get<"self">();
        py::object class_name = zelvo::attr(zelvo::type_handle(Py_TYPE(self.ptr())), ZELVO_ID(__name__));
        py::object keys = zelvo::new_list();
        zelvo::for_each(zelvo::attr(self, ZELVO_ID(path)),
                        [&](py::handle key) { zelvo::check_status(PyList_Append(keys.ptr(), zelvo::steal(PyObject_Str(key.ptr())).ptr())); });
        py::object path = zelvo::steal(PyUnicode_Join(ZELVO_STR("."), keys.ptr()));
        py::object type_name = zelvo::attr(zelvo::attr(self, ZELVO_ID(schemaType)), ZELVO_ID(__name__));
        py::object schema = zelvo::format_value(zelvo::attr(self, ZELVO_ID(schema)));
        return zelvo::format("%S %U (%S) %U", class_name.ptr(), path.ptr(), type_name.ptr(), schema.ptr());
    }
};

struct Repr {
    static constexpr const char *signature = "__repr__(self)";
    static constexpr const char *doc =
        "The same text as str().";
    static py::object call(zelvo::ArgsOf<Repr> a) { return zelvo::call_method(a.get<"self">(), ZELVO_ID(__str__)); }
};

struct Priority {
    static constexpr const char *signature = "priority(self, obj)";
    static constexpr const char *doc =
        "The rank of `obj` as a key of a dict schema: 3 for an Any, 2 for any other\n"
        "Optional, 1 for the rest.  Keys are tried in that order: mandatory keys first,\n"
        "wildcards last.";
    static py::object call(zelvo::ArgsOf<Priority> a) { return zelvo::integer(priority_of(a.get<"obj">())); }
};

struct CollectDefaults {
    static constexpr const char *signature = "collect_defaults(self)";
    static constexpr const char *doc =
        "The defaults of the schema: for a dict schema, a nested dict holding the value\n"
        "of every Default at its key path; for a Default as the whole schema, its value;\n"
        "otherwise None.";
    static py::object call(zelvo::ArgsOf<CollectDefaults> a) { return collect_defaults(a.get<"self">()); }
};

struct CollectFallbacks {
    static constexpr const char *signature = "collect_fallbacks(self)";
    static constexpr const char *doc =
        "The fall-backs of a dict schema: a nested dict holding every Fallback at its\n"
        "key path, each chain of fall-backs followed to its end (the Fallback's target is\n"
        "rebound); a Fallback as the whole schema itself; otherwise None.\n"
        "\n"
        "Raises SchemaFallbackLoopError when fall-backs target each other in a loop.";
    static py::object call(zelvo::ArgsOf<CollectFallbacks> a) { return collect_fallbacks(a.get<"self">()); }
};

struct ApplyDefaults {
    static constexpr const char *signature = "apply_defaults(self, data)";
    static constexpr const char *doc =
        "Returns `data` completed with the schema's defaults: a new nested dict in\n"
        "which every key path of a Default that the data lacks holds a fresh copy of its\n"
        "value (below an Any key, at every key the data holds there).  A present value is\n"
        "never replaced.  For `data` None, the defaults alone.  `data` is not changed.";
    static py::object call(zelvo::ArgsOf<ApplyDefaults> a) { return apply_defaults(a.get<"self">(), a.get<"data">()); }
};

struct ApplyFallback {
    static constexpr const char *signature = "apply_fallback(self, data)";
    static constexpr const char *doc =
        "Returns `data` with every key that holds a Fallback in the schema, and that\n"
        "the data lacks, given the value that the data holds at the Fallback's target: a\n"
        "new nested dict (`data` is not changed), or `data` itself when the schema has no\n"
        "fall-backs.\n"
        "\n"
        "Raises SchemaFallbackError when the data lacks a target, and\n"
        "SchemaFallbackLoopError for fall-backs that target each other in a loop.";
    static py::object call(zelvo::ArgsOf<ApplyFallback> a) { return apply_fallback(a.get<"self">(), a.get<"data">()); }
};

struct Validate {
    static constexpr const char *signature = "validate(self, data, top=True, locations=None, advanced_datatypes=True)";
    static constexpr const char *doc =
        "Validates `data` against the schema; returns the validated data: the data\n"
        "itself, or a new dict where a dict schema rebuilds it and converters and\n"
        "callables convert values.\n"
        "\n"
        "Arguments:\n"
        "    data: the data to validate.\n"
        "    top: true for the outermost call, which first completes the data with the\n"
        "        schema's defaults (apply_defaults) and fall-backs (apply_fallback);\n"
        "        nested validations pass False.\n"
        "    locations: the locations tree of the data (as LocSafeLoader fills it), or\n"
        "        None.  The errors carry it, and their messages name the source\n"
        "        positions found in it: of a failing value, of a mapping that lacks\n"
        "        keys, of a key that no schema key takes.\n"
        "    advanced_datatypes: when true, the result of a callable schema replaces\n"
        "        the value; when false, the value is kept.\n"
        "\n"
        "Raises the SchemaError family of zelvo.utils.exceptions: SchemaTypeError,\n"
        "SchemaValueError and SchemaClassError for a value that does not match, one\n"
        "SchemaMissingKeyError naming every mandatory key missing at any depth, then\n"
        "SchemaUnsupportedKeyError for keys that no schema key takes, SchemaError from\n"
        "alternatives, converters and list schemas; SchemaFallbackError and\n"
        "SchemaFallbackLoopError from the fall-backs.";
    static py::object call(zelvo::ArgsOf<Validate> a) {
        py::handle self = a.get<"self">();
        py::object data = zelvo::borrow(a.get<"data">().ptr());
        // The outermost call completes the data with the schema's defaults and fall-backs first.
        if (zelvo::truth(a.get<"top">())) {
            data = zelvo::call_method(self, ZELVO_ID(apply_defaults), data);
            data = zelvo::call_method(self, ZELVO_ID(apply_fallback), data);
        }
        const Walk walk{a.get<"locations">(), a.get<"advanced_datatypes">()};
        KeyPath path(zelvo::attr(self, ZELVO_ID(path)));
        return check(walk, zelvo::attr(self, ZELVO_ID(schema)), zelvo::attr(self, ZELVO_ID(schemaType)), path, data,
                     self, nullptr);
    }
};

}  // namespace

py::object make_schema_class() {
    py::object cls = zelvo::ClassBuilder("Schema", zelvo::tuple_of(), schema_doc)
                         .method<Init>()
                         .method<Str>()
                         .method<Repr>()
                         .classmethod<Priority>()
                         .method<CollectDefaults>()
                         .method<CollectFallbacks>()
                         .method<ApplyDefaults>()
                         .method<ApplyFallback>()
                         .method<Validate>()
                         .build();
    state.schema_class.set(cls);
    py::object dict = zelvo::steal(zelvo::compat::type_dict(state.schema_class.type()));
    state.schema_init.set(zelvo::get_item(dict, ZELVO_ID(__init__)));
    state.schema_validate.set(zelvo::get_item(dict, ZELVO_ID(validate)));
    state.schema_priority.set(zelvo::get_item(dict, ZELVO_ID(priority)));
    state.schema_collect_defaults.set(zelvo::get_item(dict, ZELVO_ID(collect_defaults)));
    register_validate(state.schema_validate, schema_fast);
    return cls;
}

// ---- Optional and Any ----

py::object make_optional_class(py::handle schema) {
    return zelvo::ClassBuilder("Optional", zelvo::tuple_of(schema),
                               "Optional Class (Schema)\n\n    Marks an optional part of the schema.\n    ")
        .build();
}

namespace {

struct AnyInit {
    static constexpr const char *signature = "__init__(self, path=None)";
    static constexpr const char *doc =
        "A wildcard: its schema is the text \"*\".  `path` is the key path, as for\n"
        "Schema.";
    static py::object call(zelvo::ArgsOf<AnyInit> a) {
        static PyObject *const names = zelvo::keyword_names({"schema", "path"});
        return zelvo::super_call(a.owner(), a.get<"self">(), ZELVO_ID(__init__), names, ZELVO_STR("*"),
                                 a.get<"path">());
    }
};

}  // namespace

py::object make_any_class(py::handle optional) {
    return zelvo::ClassBuilder("Any", zelvo::tuple_of(optional),
                               "Any Class (Optional, Schema)\n\n"
                               "    Marks a section of a schema that matches anything. This is effectively a\n"
                               "    wildcard (*).\n\n"
                               "    Note that Any is also Optional.\n    ")
        .method<AnyInit>()
        .build();
}

}  // namespace stravex
