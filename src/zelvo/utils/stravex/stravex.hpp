// zelvo.utils.stravex: what the source files of the schema engine share.
//
// The engine validates data against a schema value (a type, a dict of key and value schemas, a
// callable, a literal, or a schema object) by one dispatch, `check`.  The Python classes are thin:
// `Schema.validate` prepares the call and runs `check` on the object's own schema; nested keys and
// values of a dict schema run `check` directly on their schema values while the module-level
// `Schema` is still our own class (a caller's subclass bound there takes the road of new objects).
//
// Failures that a caller expects (a key schema that does not take a data key, an alternative that
// does not match) come back as a `Mismatch` record instead of an exception, while the module-level
// error classes are our own: no C++ throw and no error object until somebody needs one.
//
// The declarations below follow the source files that hold their bodies.
#pragma once

#include <zelvo/zelvo.hpp>
#include <zelvo/define.hpp>

#include <array>
#include <vector>

namespace stravex {

// ---- Module state (module.cpp) ----

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup re{"re"};
    zelvo::Lookup ordered_dict{"OrderedDict"};
    zelvo::Lookup schema{"Schema"};
    zelvo::Lookup optional{"Optional"};
    zelvo::Lookup any{"Any"};
    zelvo::Lookup path{"Path"};
    zelvo::Lookup schema_error{"SchemaError"};
    zelvo::Lookup type_error{"SchemaTypeError"};
    zelvo::Lookup value_error{"SchemaValueError"};
    zelvo::Lookup class_error{"SchemaClassError"};
    zelvo::Lookup missing_key_error{"SchemaMissingKeyError"};
    zelvo::Lookup unsupported_key_error{"SchemaUnsupportedKeyError"};
    // Held: strong references that the module body fills, kept for the life of the process.
    // The classes and methods as the body made them tell when a fast path may run.
    zelvo::Held schema_error_class;  // the error classes the body bound
    zelvo::Held type_error_class;
    zelvo::Held value_error_class;
    zelvo::Held missing_key_error_class;
    zelvo::Held schema_class;
    zelvo::Held schema_init;
    zelvo::Held schema_validate;
    zelvo::Held schema_priority;  // the class method
    zelvo::Held schema_collect_defaults;
    zelvo::Held and_validate;
    zelvo::Held or_validate;
    zelvo::Held default_validate;
    zelvo::Held use_validate;
    zelvo::Held list_of_validate;
    zelvo::Held path_aware_use_validate;
    zelvo::Held path_class;
    zelvo::Held path_missing_from;
    zelvo::Held path_new;  // what Path.__new__ and Path.__init__ find (tuple's and object's)
    zelvo::Held path_init;
    zelvo::Held deepcopy;    // copy.deepcopy
    zelvo::Held copy_error;  // copy.Error
    zelvo::Held object_class;  // object.__class__, the descriptor that gives an object's type
    zelvo::Held abc_token;   // abc.get_cache_token
    zelvo::Held mapping;     // collections.abc.Mapping, what the data's key paths are walked through
    zelvo::Held list_dict;   // the package's own ListDict, when the body bound it
    // What the hot paths remember of the module.
    PyObject *namespace_dict = nullptr;     // the module's namespace (the module holds it)
    unsigned int schema_class_version = 0;  // the version of Schema when its entries were last found ours
};
inline State state;

// ---- Helpers of every class ----

// The `path` a constructor stores: a copy of a true argument (a list is expected), else a new empty
// list.
inline py::object path_copy(py::handle path) {
    if (zelvo::truth(path)) return zelvo::call_method(path, ZELVO_ID(copy));
    return zelvo::new_list();
}

// The key that an object of exactly `Optional` (the module-level class, `optional`) makes
// optional, else the item itself.
inline py::object unwrapped(py::handle item, py::handle optional) {
    if (zelvo::type_handle(Py_TYPE(item.ptr())).ptr() == optional.ptr()) return zelvo::attr(item, ZELVO_ID(schema));
    return zelvo::borrow(item.ptr());
}

// The key path `path` (any iterable) followed by one more key, as a new list: `path + [key]`.
inline py::object extended(py::handle path, py::handle key) {
    py::object keys = zelvo::list_copy(path);
    zelvo::check_status(PyList_Append(keys.ptr(), key.ptr()));
    return keys;
}

// After a failed look-up of the position of `data` in a locations tree (the exception is set): true,
// with the exception cleared, when the failure only means that there is none: the tree has no entry
// (KeyError), there is no tree or no look-up in an entry (AttributeError), or the data cannot be a
// key of the tree because it cannot be hashed (TypeError).  Any other failure stays set.
inline bool no_position(py::handle data) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError) || PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    zelvo::Caught failure;
    if (PyObject_Hash(data.ptr()) != -1) {
        failure.restore();
        return false;
    }
    PyErr_Clear();
    return true;
}

// Whether `entry`, found in the locations tree `locations` at the key path `path` (any iterable)
// followed by a value, is that value's own position: 1 when it is, 0 when it is the entry of a key
// or item that merely equals the value, -1 with an exception set when that cannot be told.
//
// The entry of a key or list item holds a scalar value's position and nothing else, and nothing is
// ever entered into that position; the entry of a key or item that holds a mapping or a list holds
// the entries of its keys or items instead, each with its own value's position inside.  So an entry
// that holds entries of its own, or that shares the node of the key path with other entries, is a
// child of a mapping or list that the tree recorded there, found under a value that a converter
// made equal to it.  Only nodes that are dictionaries are counted.
inline int own_value_entry(py::handle locations, py::handle path, py::handle entry) {
    auto more_than = [](py::handle node, Py_ssize_t count) -> int {
        if (!PyDict_Check(node.ptr())) return 0;
        const Py_ssize_t n = PyObject_Size(node.ptr());
        return n < 0 ? -1 : n > count ? 1 : 0;
    };
    if (const int children = more_than(entry, 0); children != 0) return children < 0 ? -1 : 0;
    py::object keys = py::reinterpret_steal<py::object>(PySequence_List(path.ptr()));
    if (!keys) return -1;
    py::object node = zelvo::try_call(zelvo::global(ZELVO_ID(chainget)), locations, keys);
    if (!node) return -1;
    const int siblings = more_than(node, 1);
    return siblings < 0 ? -1 : siblings == 0 ? 1 : 0;
}

// `error_class(*args, locations=locations)`: how the schema errors are made.
template <class... A> py::object make_error(py::handle error_class, py::handle locations, const A &...args) {
    static PyObject *const names = zelvo::keyword_names({"locations"});
    return zelvo::call_with_keywords(error_class, names, args..., locations);
}

// ---- Key paths and failures of one validation ----

// The key path of the data being validated, as a stack of keys; a list is made only when
// somebody needs one (an error, a schema object whose `path` is rebound).
class KeyPath {
public:
    // The items of a key-path list (any iterable).
    explicit KeyPath(py::handle list) {
        zelvo::for_each(list, [&](py::handle key) { push(key); });
    }
    void push(py::handle key) { keys_.push_back(zelvo::borrow(key.ptr())); }
    void pop() { keys_.pop_back(); }
    // A new list of the keys.
    py::object list() const { return zelvo::list_from(keys_); }

private:
    std::vector<py::object> keys_;
};

// Holds one key on a KeyPath for a scope.
class PushedKey {
public:
    PushedKey(KeyPath &path, py::handle key) : path_(path) { path_.push(key); }
    ~PushedKey() { path_.pop(); }
    PushedKey(const PushedKey &) = delete;
    PushedKey &operator=(const PushedKey &) = delete;
    PushedKey(PushedKey &&) = delete;
    PushedKey &operator=(PushedKey &&) = delete;

private:
    KeyPath &path_;
};

// What a whole validation hands down unchanged.
struct Walk {
    py::handle locations;
    py::handle advanced_datatypes;
};

// A failure that a caller expects, recorded instead of raised: a type or literal mismatch (the
// error class and its arguments), or an error object already made.  A caller that only needs the
// fact (`keep` false) gets nothing else recorded.
struct Mismatch {
    bool keep = false;
    zelvo::Lookup *error = nullptr;  // SchemaTypeError or SchemaValueError
    py::object path, schema, data;
    py::object made;

    // Records a type or literal mismatch.
    void record(zelvo::Lookup &error_class, py::object path_list, py::handle schema_value, py::handle data_value) {
        error = &error_class;
        path = std::move(path_list);
        schema = zelvo::borrow(schema_value.ptr());
        data = zelvo::borrow(data_value.ptr());
    }

    // The error this failure stands for, as the dispatch would have raised it.
    py::object error_object(const Walk &walk) const {
        if (made) return made;
        return make_error(error->get(), walk.locations, path, schema, data);
    }

    [[noreturn]] void raise(const Walk &walk) const { zelvo::raise_instance(error_object(walk)); }
};

// `object.validate(data, top, locations=..., advanced_datatypes=...)`, the call by which a schema
// object hands data to another one.
inline py::object validate_through(py::handle object, py::handle data, py::handle top, const Walk &walk) {
    static PyObject *const names = zelvo::keyword_names({"locations", "advanced_datatypes"});
    return zelvo::call_with_keywords(zelvo::attr(object, ZELVO_ID(validate)), names, data, top, walk.locations,
                                     walk.advanced_datatypes);
}

// Reports a failure that a caller may expect: recorded in `soft` when given, else raised.  The key
// path list is made only when somebody will read it.
template <class PathList>
py::object fail(const Walk &walk, Mismatch *soft, zelvo::Lookup &error, PathList &&path_list, py::handle schema,
                py::handle data) {
    if (soft == nullptr) {
        Mismatch found;
        found.record(error, path_list(), schema, data);
        found.raise(walk);
    }
    if (soft->keep) soft->record(error, path_list(), schema, data);
    return {};
}

// ---- The dispatch and the classes Schema, Optional and Any (schema.cpp) ----

// isinstance(obj, cls) for a class of ours or of the caller, without asking a builtin object for
// its `__class__`.
bool is_instance(py::handle obj, py::handle cls);

// issubclass(type(obj), cls): the test of "the type of obj is cls or a subclass of it".
bool type_is_subclass(py::handle type, py::handle cls);

// The module-level names that the hot paths read.  What they are bound to is read again only when
// the module's namespace has changed since (its version tells), so a rebinding reaches the next use
// at once.
enum class Name { schema, optional, any, ordered_dict };

struct Names {
    unsigned long long version = 0;       // the namespace's version they were read at (0: read them again)
    std::array<PyObject *, 4> bound{};    // by Name, strong references kept until they are read again;
                                          // null for a name bound nowhere
    bool errors_ours = false;             // see errors_are_ours
    bool plain_markers = false;           // Optional and Any are ordinary classes
    bool plain_schema = false;            // Any and Schema are ordinary classes
};

extern Names current_names;

// Reads the names again.
const Names &read_names();

// The names as they are bound now.  The objects are borrowed: valid until Python code runs.
inline const Names &names() {
    const unsigned long long version = zelvo::compat::dict_version(state.namespace_dict);
    return version != 0 && version == current_names.version ? current_names : read_names();
}

// What the module-level name is bound to now; NameError, as Python raises it, for none.
py::object bound(Name name);

// Whether `obj` can be no instance of the module-level `Optional` and `Any`: an object of a builtin
// type while both are ordinary classes.
bool never_a_marker(py::handle obj);

// Whether the module-level `Schema` is still our own class, with its own constructor, `validate`
// and `priority`: then nested keys and values may skip building schema objects.
bool schema_is_ours();

// Whether the module-level `SchemaError`, `SchemaTypeError`, `SchemaValueError` and
// `SchemaMissingKeyError` are still the classes the body bound: only then may a type or literal
// mismatch be recorded instead of raised (the caller would catch it as a `SchemaError`).
bool errors_are_ours();

// Whether `obj.name` finds `function`, a method of one of our classes: the object's class looks
// attributes up the ordinary way, holds that function along its method resolution order, and the
// object's own attributes do not hide it.
bool finds_own_method(py::handle obj, PyObject *name, py::handle function);

// Schema.priority(obj), computed as ours computes it.
int priority_of(py::handle obj);

// `validate(data, False, locations=..., advanced_datatypes=...)` of one of our classes, run on
// `object` without a call through the interpreter; `path` holds the object's key path.
using FastValidate = py::object (*)(const Walk &walk, py::handle object, KeyPath &path, py::handle data,
                                    Mismatch *soft);

// Records that the function `validate` (a class's own method) may be run by `fast`.
void register_validate(const zelvo::Held &validate, FastValidate fast);

// Validates `data` against the schema value `schema` (whose type for the dispatch is
// `schema_type`) at `path`, as `Schema.validate` does below the outermost call.  `owner` is the
// schema object whose run this is (it receives `missed`), or null for a run of the fast path.
// With `soft` set, a type or literal mismatch returns a null object and is recorded there.
py::object check(const Walk &walk, py::handle schema, py::handle schema_type, KeyPath &path, py::handle data,
                 py::handle owner, Mismatch *soft);

// Validates `data` against the schema value `schema` at `path` as the dict branch validates each
// key and value: through a new object of the module-level `Schema`, or, when `fast` (that is still
// our own class, see `schema_is_ours`), by the same dispatch directly.
py::object check_nested(const Walk &walk, bool fast, py::handle schema, KeyPath &path, py::handle data,
                        Mismatch *soft);

py::object make_schema_class();
py::object make_optional_class(py::handle schema);
py::object make_any_class(py::handle optional);

// ---- The dict branch (dict_schema.cpp) ----

py::object check_dict(const Walk &walk, py::handle schema, KeyPath &path, py::handle data, py::handle owner,
                      Mismatch *soft);

// ---- And and Or (combinators.cpp) ----

py::object make_and_class(py::handle schema);
py::object make_or_class(py::handle schema);

// ---- Defaults and fall-backs: Default, Fallback and the methods of Schema (defaults.cpp) ----

py::object collect_defaults(py::handle self);
py::object apply_defaults(py::handle self, py::handle data);
py::object collect_fallbacks(py::handle self);
py::object apply_fallback(py::handle self, py::handle data);

py::object make_default_class(py::handle optional);
py::object make_fallback_class(py::handle optional);

// ---- Use, ListOf and PathAwareUse (converters.cpp) ----

py::object make_use_class(py::handle schema);
py::object make_list_of_class(py::handle schema);
py::object make_path_aware_use_class(py::handle schema);

// ---- Path (path.cpp) ----

// Whether a text holds a character that a regular expression reads as more than itself.
bool has_pattern_characters(py::handle text);

// Whether a schema-side key stands for a data key: equal to it or, both being texts, a pattern that
// matches the whole key.  The data key is only ever literal text: it is never compiled.
bool key_stands_for(py::handle item, py::handle key);

py::object make_path_class();

}  // namespace stravex
