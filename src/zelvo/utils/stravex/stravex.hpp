// zelvo.utils.stravex: what the source files of the schema engine share.
//
// The engine validates data against a schema value (a type, a dict of key and value schemas, a
// callable, a literal, or a schema object) by one dispatch, `check`.  The Python classes are thin:
// `Schema.validate` prepares the call and runs `check` on the object's own schema; nested keys and
// values of a dict schema run `check` directly on their schema values while the module-level
// `Schema` is still our own class (a caller's subclass bound there takes the road of new objects).
//
// Failures that a caller expects (a key schema that does not take a data key, an alternative that
// does not match) come back as a `Mismatch` record instead of an exception: no C++ throw and no
// error object until somebody needs one.
#pragma once

#include <zelvo/zelvo.hpp>
#include <zelvo/define.hpp>

#include <vector>

namespace stravex {

// ---- Module state ----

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
    // Held: the classes and methods as the body made them, to know when a fast path may run.
    zelvo::Held schema_error_class;  // the error classes the body bound
    zelvo::Held type_error_class;
    zelvo::Held value_error_class;
    zelvo::Held missing_key_error_class;
    zelvo::Held schema_class;
    zelvo::Held schema_init;
    zelvo::Held schema_validate;
    zelvo::Held schema_priority;  // the function inside the class method
    zelvo::Held schema_collect_defaults;
    zelvo::Held and_validate;
    zelvo::Held or_validate;
    zelvo::Held default_validate;
    zelvo::Held use_validate;
    zelvo::Held list_of_validate;
    zelvo::Held path_aware_use_validate;
    zelvo::Held path_class;
    zelvo::Held path_missing_from;
    zelvo::Held path_new;   // what Path.__new__ and Path.__init__ find (tuple's and object's)
    zelvo::Held path_init;
    zelvo::Held deepcopy;    // copy.deepcopy
    zelvo::Held copy_error;  // copy.Error
    zelvo::Held mapping;   // collections.abc.Mapping, what the data's key paths are walked through
    zelvo::Held list_dict;  // the package's own ListDict, when the body bound it
};

extern State state;

// ---- Key paths ----

// The key path of the data being validated, as a stack of keys; a list is made only when
// somebody needs one (an error, a schema object whose `path` is rebound).
class KeyPath {
public:
    explicit KeyPath(py::handle list);  // the items of a key-path list
    void push(py::handle key) { keys_.push_back(zelvo::borrow(key.ptr())); }
    void pop() { keys_.pop_back(); }
    py::object list() const;  // a new list of the keys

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

// ---- One validation ----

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
    void record(zelvo::Lookup &error_class, py::object path_list, py::handle schema_value, py::handle data_value);
    // The error this failure stands for, as the dispatch would have raised it.
    py::object error_object(const Walk &walk) const;
    [[noreturn]] void raise(const Walk &walk) const;
};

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

// Validates `data` against the schema value `schema` (whose type for the dispatch is
// `schema_type`) at `path`, as `Schema.validate` does below the outermost call.  `owner` is the
// schema object whose run this is (it receives `missed`), or null for a run of the fast path.
// With `soft` set, a type or literal mismatch returns a null object and is recorded there.
py::object check(const Walk &walk, py::handle schema, py::handle schema_type, KeyPath &path, py::handle data,
                 py::handle owner, Mismatch *soft);

// The dict branch of the dispatch.
py::object check_dict(const Walk &walk, py::handle schema, KeyPath &path, py::handle data, py::handle owner,
                      Mismatch *soft);

// Validates `data` against the schema value `schema` at `path` as the dict branch validates each
// key and value: through a new object of the module-level `Schema`, or, when `fast` (that is still
// our own class, see `schema_is_ours`), by the same dispatch directly.
py::object check_nested(const Walk &walk, bool fast, py::handle schema, KeyPath &path, py::handle data,
                        Mismatch *soft);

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

// isinstance(obj, cls) for a class of ours or of the caller, without asking a builtin object for
// its `__class__`.
bool is_instance(py::handle obj, py::handle cls);

// issubclass(type(obj), cls): the test of "the type of obj is cls or a subclass of it".
bool type_is_subclass(py::handle type, py::handle cls);

// Whether a schema-side key stands for a data key: equal to it or, both being texts, a pattern that
// matches the whole key.  The data key is only ever literal text: it is never compiled.
bool key_stands_for(py::handle item, py::handle key);

// ---- Schema objects of our own classes, validated directly ----

// `validate(data, False, locations=..., advanced_datatypes=...)` of one of our classes, run on
// `object` without a call through the interpreter; `path` holds the object's key path.
using FastValidate = py::object (*)(const Walk &walk, py::handle object, KeyPath &path, py::handle data,
                                    Mismatch *soft);

// Records that the function `validate` (a class's own method) may be run by `fast`.
void register_validate(const zelvo::Held &validate, FastValidate fast);

// ---- Defaults and fall-backs: the methods of Schema ----

py::object collect_defaults(py::handle self);
py::object collect_fallbacks(py::handle self);
py::object apply_defaults(py::handle self, py::handle data);
py::object apply_fallback(py::handle self, py::handle data);

// ---- The module body, class by class ----

py::object make_schema_class();
py::object make_optional_class(py::handle schema);
py::object make_any_class(py::handle optional);
py::object make_and_class(py::handle schema);
py::object make_or_class(py::handle schema);
py::object make_default_class(py::handle optional);
py::object make_fallback_class(py::handle optional);
py::object make_use_class(py::handle schema);
py::object make_list_of_class(py::handle schema);
py::object make_path_aware_use_class(py::handle schema);
py::object make_path_class();

}  // namespace stravex
