// zelvo.utils.dicts: functions on nested dictionaries - merging with list extension, filling,
// casting, setting by key path, extended dictionaries with unique key names, key and value length
// limits, and loaders of dictionaries from command-line text.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

#include <cmath>
#include <forward_list>
#include <string>

namespace {

// ---- Module state -------------------------------------------------------------------------------

// What isinstance answers for objects of the exact builtin types, with one of the abstract base
// classes the body bound.  The class answers through its Python-level __instancecheck__; here the
// answer is kept as the class keeps it in its own caches: until abc's cache token changes, which any
// registration with any abstract base class does.
class BuiltinAnswers {
public:
    void reset(py::handle cls) {
        Py_XSETREF(cls_, Py_NewRef(cls.ptr()));
        token_ = -1;
    }

    // isinstance(obj, cls), where `cls` was looked up just now.
    bool isinstance(py::handle obj, py::handle cls) {
        const int index = cls.ptr() == cls_ ? builtin_index(Py_TYPE(obj.ptr())) : -1;
        if (index < 0) return zelvo::isinstance(obj, cls);
        const long long token = current_token();
        if (token != token_) {
            for (signed char &answer : answers_) answer = unknown;
            token_ = token;
        }
        if (answers_[index] == unknown) answers_[index] = zelvo::isinstance(obj, cls) ? 1 : 0;
        return answers_[index] == 1;
    }

    static inline PyObject *get_cache_token = nullptr;  // abc.get_cache_token

private:
    static constexpr signed char unknown = -1;
    static constexpr std::size_t count = 9;

    static int builtin_index(PyTypeObject *type) {
        const PyTypeObject *const builtins[count] = {&PyUnicode_Type, &PyLong_Type,  &PyFloat_Type,
                                                     &PyBool_Type,    Py_TYPE(Py_None), &PyBytes_Type,
                                                     &PyTuple_Type,   &PyDict_Type,  &PyList_Type};
        for (std::size_t i = 0; i < count; ++i)
            if (builtins[i] == type) return static_cast<int>(i);
        return -1;
    }

    static long long current_token() {
        py::object token = zelvo::call(get_cache_token);
        const long long value = PyLong_AsLongLong(token.ptr());
        if (value == -1 && PyErr_Occurred()) zelvo::throw_python();
        return value;
    }

    PyObject *cls_ = nullptr;
    long long token_ = -1;
    signed char answers_[count] = {};
};

BuiltinAnswers mapping_answers;
BuiltinAnswers mutable_sequence_answers;

// The function objects the body bound.  A recursive helper looks its own name up at each nested
// call; while the name still holds the helper itself, the nested level runs directly (under the
// interpreter's recursion guard) instead of as a fresh call through the interpreter.
PyObject *recursive_update_fn = nullptr;
PyObject *recursive_setdefault_fn = nullptr;
PyObject *recursive_cast_fn = nullptr;
PyObject *enforce_fn = nullptr;

PyObject *shared_dest_dict = nullptr;  // create_extended_dict's default, made once by the body
PyObject *default_key_limit = nullptr;    // enforce_max_key_value_length's defaults, taken from
PyObject *default_value_limit = nullptr;  // MAX_KEY_LENGTH / MAX_VALUE_LENGTH by the body
PyObject *unquote = nullptr;              // urllib.parse.unquote, for the key=value loader

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::call_with_keywords;
using zelvo::for_each;
using zelvo::for_each_item;
using zelvo::get_item;
using zelvo::import;
using zelvo::import_from;
using zelvo::keyword_names;
using zelvo::new_dict;
using zelvo::set_item;
using zelvo::unpack_pair;

// What a RecursionError of a helper says after "maximum recursion depth exceeded".
constexpr const char *nested_call = " while calling a Python object";

// `mapping.get(key, default)`; a plain dict is read directly (its `get` cannot be overridden).
py::object mapping_get(py::handle mapping, py::handle key, py::handle default_value) {
    if (!PyDict_CheckExact(mapping.ptr())) return zelvo::call_method(mapping, ZELVO_ID(get), key, default_value);
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) zelvo::throw_python();
    return zelvo::borrow(value != nullptr ? value : default_value.ptr());
}

// `mapping.setdefault(key, default)`, with the same shortcut for a plain dict.
py::object mapping_setdefault(py::handle mapping, py::handle key, py::handle default_value) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return zelvo::call_method(mapping, ZELVO_ID(setdefault), key, default_value);
    return zelvo::borrow(zelvo::check(PyDict_SetDefault(mapping.ptr(), key.ptr(), default_value.ptr())));
}

// `left <op> right` as the operator gives it, without the shortcut for identical objects.
bool compare(py::handle left, py::handle right, int op) {
    return zelvo::truth(zelvo::steal(PyObject_RichCompare(left.ptr(), right.ptr(), op)));
}

// isinstance(obj, Mapping) and isinstance(obj, MutableSequence), the class looked up now.
bool is_mapping(py::handle obj) { return mapping_answers.isinstance(obj, zelvo::global(ZELVO_ID(Mapping))); }

bool is_mutable_sequence(py::handle obj) {
    return mutable_sequence_answers.isinstance(obj, zelvo::global(ZELVO_ID(MutableSequence)));
}

// The nested call of a recursive helper: the function bound to its name now.  While that is the
// helper itself (`ours`), `direct()` runs the next level at once; otherwise the replacement is
// called with `through(function)`.  Each level of a helper holds the interpreter's recursion guard
// itself, so a replacement that calls back into the module is bounded too.
template <class Direct, class Through>
py::object nested(PyObject *name, PyObject *ours, Direct &&direct, Through &&through) {
    py::object function = zelvo::global(name);
    return function.ptr() == ours ? direct() : through(function);
}

// ---- recursive_update ---------------------------------------------------------------------------

py::object update(py::handle a, py::handle b, py::handle list_extend);

// `a[name].extend(v)` when `a` holds an extendable sequence under the marker's name, else
// `a[name] = v`; the marker key itself is never stored.
void extend_list(py::handle a, py::handle name, py::handle v) {
    py::object held = mapping_setdefault(a, name, zelvo::steal(PyList_New(0)));
    if (is_mutable_sequence(held)) {
        zelvo::call_method(get_item(a, name), ZELVO_ID(extend), v);
    } else {
        set_item(a, name, v);
    }
}

void update_item(py::handle a, py::handle k, py::handle v, py::handle list_extend) {
    if (is_mapping(v)) {
        py::object empty = zelvo::call(zelvo::type_handle(Py_TYPE(v.ptr())));
        py::object held = mapping_get(a, k, empty);
        py::object merged = nested(
            ZELVO_ID(recursive_update), recursive_update_fn, [&] { return update(held, v, list_extend); },
            [&](py::handle function) {
                static PyObject *const names = keyword_names({"list_extend"});
                return call_with_keywords(function, names, held, v, list_extend);
            });
        set_item(a, k, merged);
        return;
    }
    if (is_mutable_sequence(v) && zelvo::truth(list_extend) && PyUnicode_Check(k.ptr())) {
        py::object marker = zelvo::call_method(zelvo::global(ZELVO_ID(LIST_EXTEND_PATTERN)), ZELVO_ID(match), k);
        if (zelvo::truth(marker)) {
            py::object groups = zelvo::call_method(marker, ZELVO_ID(groups));
            extend_list(a, get_item(groups, py::int_(0)), v);
            return;
        }
    }
    set_item(a, k, v);
}

py::object update(py::handle a, py::handle b, py::handle list_extend) {
    zelvo::RecursionGuard level(nested_call);
    if (!is_mapping(a) || !is_mapping(b)) return zelvo::borrow(b.ptr());
    for_each_item(b, [&](py::handle k, py::handle v) { update_item(a, k, v, list_extend); });
    return zelvo::borrow(a.ptr());
}

struct RecursiveUpdate {
    static constexpr const char *name = "recursive_update";
    static constexpr const char *doc =
        "recursive_update($module, a, b, *, list_extend=False)\n--\n\n"
        "recursive_update\n"
        "\n"
        "Recursively updates on nested dictionary a with dictionary b.\n"
        "\n"
        "Nested mappings of b are merged into those of a (a mapping that a lacks is\n"
        "rebuilt as a new instance of its type); any other value of b replaces the one\n"
        "in a.  With list_extend, a key '%EXTEND_LIST{name}' whose value is a list\n"
        "extends the list that a holds under name instead.\n"
        "\n"
        "Returns a, changed in place, or b itself when a or b is not a mapping.";
    static constexpr zelvo::Param params[] = {zelvo::arg("a"), zelvo::arg("b"),
                                              zelvo::kwonly("list_extend").defaulted()};
    static py::object call(py::handle, zelvo::Args args) { return update(args[0], args[1], args.get(2, Py_False)); }
};

// ---- recursive_setdefault -----------------------------------------------------------------------

py::object setdefault(py::handle a, py::handle b) {
    zelvo::RecursionGuard level(nested_call);
    for_each_item(b, [&](py::handle k, py::handle v) {
        if (is_mapping(v) && is_mapping(mapping_get(a, k, new_dict()))) {
            py::object held = mapping_get(a, k, new_dict());
            py::object filled = nested(
                ZELVO_ID(recursive_setdefault), recursive_setdefault_fn, [&] { return setdefault(held, v); },
                [&](py::handle function) { return zelvo::call(function, held, v); });
            set_item(a, k, filled);
        } else {
            mapping_setdefault(a, k, v);
        }
    });
    return zelvo::borrow(a.ptr());
}

struct RecursiveSetdefault {
    static constexpr const char *name = "recursive_setdefault";
    static constexpr const char *doc =
        "recursive_setdefault($module, a, b)\n--\n\n"
        "recursive_setdefault\n"
        "\n"
        "Recursively calls setdefault on nested dictionary a with dictionary b.\n"
        "\n"
        "Values that a holds are kept; keys that a lacks are added from b (nested\n"
        "mappings as new plain dicts).  Returns a, changed in place.";
    static constexpr zelvo::Param params[] = {zelvo::arg("a"), zelvo::arg("b")};
    static py::object call(py::handle, zelvo::Args args) { return setdefault(args[0], args[1]); }
};

// ---- recursive_cast -----------------------------------------------------------------------------

py::object cast(py::handle d, py::handle type_) {
    zelvo::RecursionGuard level(nested_call);
    py::object result = zelvo::call(type_, d);
    for_each_item(result, [&](py::handle k, py::handle v) {
        if (!is_mapping(v)) return;
        py::object held = mapping_get(result, k, new_dict());
        py::object converted = nested(
            ZELVO_ID(recursive_cast), recursive_cast_fn, [&] { return cast(held, type_); },
            [&](py::handle function) { return zelvo::call(function, held, type_); });
        set_item(result, k, converted);
    });
    return result;
}

struct RecursiveCast {
    static constexpr const char *name = "recursive_cast";
    static constexpr const char *doc =
        "recursive_cast($module, d, type_)\n--\n\n"
        "recursive_cast\n"
        "\n"
        "Recursively cast a nested dictionary to the provided class type\n"
        "\n"
        "Returns what type_(d) returns, with every nested mapping cast the same way.";
    static constexpr zelvo::Param params[] = {zelvo::arg("d"), zelvo::arg("type_")};
    static py::object call(py::handle, zelvo::Args args) { return cast(args[0], args[1]); }
};

// ---- set_dict_by_key_path -----------------------------------------------------------------------

struct SetDictByKeyPath {
    static constexpr const char *name = "set_dict_by_key_path";
    static constexpr const char *doc =
        "set_dict_by_key_path($module, d, keys, val, *, append_list=False)\n--\n\n"
        "set_dict_by_key_path\n"
        "\n"
        "Sets an element in a nested dictionary by indexing it with a list of keys,\n"
        "creating any keys which don't exist.\n"
        "\n"
        "Args:\n"
        "    d: the nested dictionary\n"
        "    keys: the list of keys leading to the element\n"
        "    val: the value to set\n"
        "    append_list: append val to the list under the last key instead\n"
        "\n"
        "Returns:\n"
        "    the value which was set, or None if no value was set";
    static constexpr zelvo::Param params[] = {zelvo::arg("d"), zelvo::arg("keys"), zelvo::arg("val"),
                                              zelvo::kwonly("append_list").defaulted()};

    static py::object call(py::handle, zelvo::Args args) {
        py::handle keys = args[1], val = args[2];
        if (!zelvo::truth(keys)) return py::none();
        py::object d = zelvo::borrow(args[0].ptr());
        py::object minus_one = zelvo::steal(PyLong_FromLong(-1));
        py::object all_but_last = zelvo::steal(PySlice_New(nullptr, minus_one.ptr(), nullptr));
        for_each(get_item(keys, all_but_last), [&](py::handle key) { d = mapping_setdefault(d, key, new_dict()); });
        py::object last = get_item(keys, minus_one);
        if (!zelvo::truth(args.get(3, Py_False))) {
            set_item(d, last, val);
            return zelvo::borrow(val.ptr());
        }
        py::object existing = mapping_get(d, last, py::none());
        if (existing.is_none()) {
            py::object list = zelvo::steal(PyList_New(1));
            PyList_SET_ITEM(list.ptr(), 0, Py_NewRef(val.ptr()));
            set_item(d, last, list);
        } else if (PyList_Check(existing.ptr())) {
            zelvo::call_method(existing, ZELVO_ID(append), val);
        } else {
            py::object message = zelvo::call_method(ZELVO_STR("expected list for element given by key {}. Got {}"),
                                                    ZELVO_ID(format), keys, zelvo::type_handle(Py_TYPE(existing.ptr())));
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            zelvo::throw_python();
        }
        return zelvo::borrow(val.ptr());
    }
};

// ---- create_extended_dict -----------------------------------------------------------------------

struct CreateExtendedDict {
    static constexpr const char *name = "create_extended_dict";
    static constexpr const char *doc =
        "create_extended_dict($module, source_dict, dest_dict={}, rename_keys=True)\n--\n\n"
        "Generates a dictionary where each key is uniquely named: duplicate keys get\n"
        "\"_1\", \"_2\", \"_3\" and so on appended.  Exact key and value matches are\n"
        "excluded to avoid redundant information.\n"
        "\n"
        "Args:\n"
        "    source_dict: the dictionary whose entries are added\n"
        "    dest_dict: the dictionary to start from (it is not changed)\n"
        "    rename_keys: store a colliding entry under a unique name (else drop it)\n"
        "\n"
        "Returns:\n"
        "    a new dictionary";
    static constexpr zelvo::Param params[] = {zelvo::arg("source_dict"), zelvo::arg("dest_dict").defaulted(),
                                              zelvo::arg("rename_keys").defaulted()};

    static py::object call(py::handle, zelvo::Args args) {
        py::handle rename_keys = args.get(2, Py_True);
        py::object result = zelvo::call(zelvo::type_handle(&PyDict_Type), args.get(1, shared_dest_dict));
        for_each_item(args[0], [&](py::handle key, py::handle value) {
            int present = PyDict_Contains(result.ptr(), key.ptr());
            if (present < 0) zelvo::throw_python();
            if (present && compare(get_item(result, key), value, Py_NE)) {
                py::object unique = zelvo::call(zelvo::global(ZELVO_ID(generate_unique_key_name)), key, value, result);
                if (!unique.is_none() && zelvo::truth(rename_keys)) set_item(result, unique, value);
            } else {
                set_item(result, key, value);
            }
        });
        return result;
    }
};

// ---- generate_unique_key_name -------------------------------------------------------------------

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) zelvo::throw_python();
    return r == 1;
}

struct GenerateUniqueKeyName {
    static constexpr const char *name = "generate_unique_key_name";
    static constexpr const char *doc =
        "generate_unique_key_name($module, key, value, dictionary, allow_match=False)\n--\n\n"
        "Generates a unique key name by appending an underscore and an integer.\n"
        "\n"
        "Args:\n"
        "    key: the key to find a new name for\n"
        "    value: the value to be stored under the new name\n"
        "    dictionary: the dictionary the name must be free in\n"
        "    allow_match: pass over a name that already holds an equal value\n"
        "\n"
        "Returns:\n"
        "    None if an exact key and value match was found, else the new key name";
    static constexpr zelvo::Param params[] = {zelvo::arg("key"), zelvo::arg("value"), zelvo::arg("dictionary"),
                                              zelvo::arg("allow_match").defaulted()};

    static py::object call(py::handle, zelvo::Args args) {
        py::handle key = args[0], value = args[1], dictionary = args[2], allow_match = args.get(3, Py_False);
        py::object maxsize = zelvo::global(ZELVO_ID(sys)).attr(ZELVO_ID(maxsize));
        py::object numbers = zelvo::call(zelvo::type_handle(&PyRange_Type), py::int_(1), maxsize);
        py::object it = zelvo::steal(PyObject_GetIter(numbers.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object number = zelvo::steal(raw);
            py::object candidate = zelvo::steal(PyUnicode_FromFormat("%S_%S", key.ptr(), number.ptr()));
            if (contains(dictionary, candidate) && compare(get_item(dictionary, candidate), value, Py_EQ) &&
                !zelvo::truth(allow_match))
                return py::none();
            if (!contains(dictionary, candidate)) {
                py::object message =
                    zelvo::steal(PyUnicode_FromFormat("Renaming repeated key from %S to %U", key.ptr(), candidate.ptr()));
                zelvo::call_method(zelvo::global(ZELVO_ID(logger)), ZELVO_ID(debug), message);
                return candidate;
            }
        }
        if (PyErr_Occurred()) zelvo::throw_python();
        return py::none();
    }
};

// ---- enforce_max_key_value_length ---------------------------------------------------------------

// The two limits in force for one call, the same for its whole walk.
struct Limits {
    py::handle key;
    py::handle value;
};

py::object enforce(py::handle dict_to_check, const Limits &limits);

[[noreturn]] void raise_too_long(py::handle item, const char *type_, const char *title, py::handle limit,
                                 Py_ssize_t length) {
    py::object item_text = zelvo::steal(PyObject_Format(item.ptr(), nullptr));
    py::object limit_text = zelvo::steal(PyObject_Format(limit.ptr(), nullptr));
    py::object message = zelvo::steal(PyUnicode_FromFormat(
        "\nThe following %s has a length that is too long.\n%s:\n %U\nMaximum length for %ss is %U characters "
        "long (yours is %zd)",
        type_, title, item_text.ptr(), type_, limit_text.ptr(), length));
    PyErr_SetObject(PyExc_Exception, message.ptr());
    zelvo::throw_python();
}

// check_length(item, type_): the text of `item` must not be longer than the key or value limit.
void check_length(py::handle item, bool is_key, const Limits &limits) {
    py::object text = zelvo::steal(PyObject_Str(item.ptr()));
    const Py_ssize_t length = PyObject_Size(text.ptr());
    if (length < 0) zelvo::throw_python();
    py::handle limit = is_key ? limits.key : limits.value;
    if (compare(zelvo::steal(PyLong_FromSsize_t(length)), limit, Py_GT)) {
        if (is_key) raise_too_long(item, "key", "Key", limit, length);
        raise_too_long(item, "value", "Value", limit, length);
    }
}

// check_dict(dict_): keys and values of one mapping, a key before its value; nested mappings go
// through enforce_max_key_value_length again, the elements of a list are measured whole.
void check_dict(py::handle dict_, const Limits &limits) {
    for_each_item(dict_, [&](py::handle key, py::handle value) {
        check_length(key, true, limits);
        if (is_mapping(value)) {
            nested(
                ZELVO_ID(enforce_max_key_value_length), enforce_fn, [&] { return enforce(value, limits); },
                [&](py::handle function) {
                    static PyObject *const names = keyword_names({"max_key_length", "max_value_length"});
                    return call_with_keywords(function, names, value, limits.key, limits.value);
                });
        } else if (is_mutable_sequence(value)) {
            for_each(value, [&](py::handle element) { check_length(element, false, limits); });
        } else {
            check_length(value, false, limits);
        }
    });
}

py::object enforce(py::handle dict_to_check, const Limits &limits) {
    zelvo::RecursionGuard level(nested_call);
    if (is_mapping(dict_to_check)) {
        check_dict(dict_to_check, limits);
    } else if (is_mutable_sequence(dict_to_check)) {
        for_each(dict_to_check, [&](py::handle element) { check_dict(element, limits); });
    } else {
        py::object type_text =
            zelvo::steal(PyObject_Format(zelvo::type_handle(Py_TYPE(dict_to_check.ptr())).ptr(), nullptr));
        py::object message = zelvo::steal(PyUnicode_FromFormat(
            "Not a dictionary or list, got %U, skipping length enforcement check", type_text.ptr()));
        zelvo::call_method(zelvo::global(ZELVO_ID(logger)), ZELVO_ID(debug), message);
    }
    return py::none();
}

struct EnforceMaxKeyValueLength {
    static constexpr const char *name = "enforce_max_key_value_length";
    // The signature line is written by the body, with the defaults it takes from configuration.
    static constexpr const char *doc =
        "Enforce key length and value length rules for supplied dictionary.\n"
        "\n"
        "Args:\n"
        "    dict_to_check: a dictionary (or a list of dictionaries)\n"
        "    max_key_length: the maximum number of characters for a key\n"
        "    max_value_length: the maximum number of characters for a value\n"
        "\n"
        "Returns:\n"
        "    None\n"
        "\n"
        "Raises:\n"
        "    Exception: a key or value has more characters than allowed";
    static constexpr zelvo::Param params[] = {zelvo::arg("dict_to_check"), zelvo::arg("max_key_length").defaulted(),
                                              zelvo::arg("max_value_length").defaulted()};
    static py::object call(py::handle, zelvo::Args args) {
        return enforce(args[0], Limits{args.get(1, default_key_limit), args.get(2, default_value_limit)});
    }
};

// ---- load_dict_from_json_string -----------------------------------------------------------------

struct LoadDictFromJsonString {
    static constexpr const char *name = "load_dict_from_json_string";
    static constexpr const char *doc =
        "load_dict_from_json_string($module, loadable)\n--\n\n"
        "Load a dictionary from a JSON string. The JSON string may be URL-quoted and/or\n"
        "URL-safe Base64 encoded.\n"
        "\n"
        "Args:\n"
        "    loadable: the JSON text of an object\n"
        "\n"
        "Returns:\n"
        "    the loaded dictionary\n"
        "\n"
        "Raises:\n"
        "    ValueError: the text could not be loaded into a dictionary";
    static constexpr zelvo::Param params[] = {zelvo::arg("loadable")};

    static py::object call(py::handle, zelvo::Args args) {
        py::object loadable = zelvo::call(zelvo::global(ZELVO_ID(decode_cli_string)), args[0]);
        py::object loaded = zelvo::call(zelvo::global(ZELVO_ID(json)).attr(ZELVO_ID(loads)), loadable);
        if (!PyDict_Check(loaded.ptr())) {
            py::object message = zelvo::steal(PyUnicode_FromFormat(
                "The meta JSON data did not load into a dictionary. \nExpected <class 'dict'>, received "
                "%S.\n\nLoaded JSON Data:\n%S",
                zelvo::type_handle(Py_TYPE(loaded.ptr())).ptr(), loaded.ptr()));
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            zelvo::throw_python();
        }
        return loaded;
    }
};

// ---- load_dict_from_kv_string -------------------------------------------------------------------

// Only text is split: the shell-style splitter reads standard input when it is given None.
void require_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        zelvo::raise(PyExc_TypeError, "load_dict_from_kv_string() argument 'loadable' must be str, not %.200s",
                     Py_TYPE(value.ptr())->tp_name);
}

// The text to split: what decode_cli_string gives; when that is the bytes of a Base64 decoding,
// their UTF-8 text, or else the unquoted text itself (a pair such as 'key=' also reads as Base64).
py::object kv_text(py::handle loadable) {
    require_text(loadable);
    py::object decoded = zelvo::call(zelvo::global(ZELVO_ID(decode_cli_string)), loadable);
    if (PyBytes_Check(decoded.ptr())) {
        PyObject *text = PyUnicode_FromEncodedObject(decoded.ptr(), "utf-8", "strict");
        if (text != nullptr) return zelvo::steal(text);
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) zelvo::throw_python();
        PyErr_Clear();
        decoded = zelvo::call(unquote, loadable);
    }
    require_text(decoded);
    return decoded;
}

struct LoadDictFromKvString {
    static constexpr const char *name = "load_dict_from_kv_string";
    static constexpr const char *doc =
        "load_dict_from_kv_string($module, loadable)\n--\n\n"
        "load a flat dictionary from k=v value pairs.\n"
        "\n"
        "The text holds key=value pairs separated by spaces, quoted as in a shell;\n"
        "it may be URL-quoted and/or Base64 encoded.\n"
        "\n"
        "Args:\n"
        "    loadable: the text of the pairs\n"
        "\n"
        "Returns:\n"
        "    a dictionary of text keys and text values";
    static constexpr zelvo::Param params[] = {zelvo::arg("loadable")};

    static py::object call(py::handle, zelvo::Args args) {
        py::object kv_dict = new_dict();
        py::object text = kv_text(args[0]);
        py::object values = zelvo::call(zelvo::global(ZELVO_ID(shlex)).attr(ZELVO_ID(split)), text);
        for_each(values, [&](py::handle item) {
            auto [key, value] = unpack_pair(zelvo::call_method(item, ZELVO_ID(split), ZELVO_STR("="), py::int_(1)));
            set_item(kv_dict, key, value);
        });
        return kv_dict;
    }
};

// ---- load_dict_from_list ------------------------------------------------------------------------

struct LoadDictFromList {
    static constexpr const char *name = "load_dict_from_list";
    static constexpr const char *doc =
        "load_dict_from_list($module, loadable, unique_keys=True)\n--\n\n"
        "load a flat dictionary from string of List of string values.\n"
        "\n"
        "Each string value is the JSON text of an object (URL-quoted and/or Base64\n"
        "encoded if wanted); the objects are merged in order.\n"
        "\n"
        "Args:\n"
        "    loadable: the text of a literal list of JSON strings\n"
        "    unique_keys: if true, keys are turned into unique keys (a clashing key\n"
        "        gets a numbered name); if false, a clashing entry is dropped\n"
        "\n"
        "Returns:\n"
        "    the merged dictionary";
    static constexpr zelvo::Param params[] = {zelvo::arg("loadable"), zelvo::arg("unique_keys").defaulted()};

    static py::object call(py::handle, zelvo::Args args) {
        py::handle unique_keys = args.get(1, Py_True);
        py::object loaded_json = new_dict();
        py::object loadable_list = zelvo::call(zelvo::global(ZELVO_ID(literal_eval)), args[0]);
        for_each(loadable_list, [&](py::handle element) {
            static PyObject *const names = keyword_names({"rename_keys"});
            py::object loaded = zelvo::call(zelvo::global(ZELVO_ID(load_dict_from_json_string)), element);
            loaded_json =
                call_with_keywords(zelvo::global(ZELVO_ID(create_extended_dict)), names, loaded, loaded_json, unique_keys);
        });
        return loaded_json;
    }
};

// ---- The module body ----------------------------------------------------------------------------

// Replaces the strong reference held in `slot` (module state outlives a failed body).
void keep(PyObject *&slot, py::handle value) { Py_XSETREF(slot, Py_NewRef(value.ptr())); }

// A default as the text signature shows it: the literal when it is one, else "...".
std::string default_text(py::handle value) {
    PyObject *v = value.ptr();
    const bool literal = v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) ||
                         PyBytes_CheckExact(v) || (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v)));
    if (!literal) return "...";
    return py::cast<std::string>(py::repr(value));
}

// Binds F with a docstring made now: its signature line shows defaults taken while the body runs.
// The method definition and its text stay for the process, like any function object made from it.
template <class F> py::object add_function_with_signature(py::module_ m, const std::string &signature) {
    struct Definition {
        std::string doc;
        PyMethodDef def;
    };
    static std::forward_list<Definition> definitions;
    Definition &entry = definitions.emplace_front();
    entry.doc = signature + "\n--\n\n" + F::doc;
    entry.def = {F::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&zelvo::detail::fastcall<F, 0>)),
                 METH_FASTCALL | METH_KEYWORDS, entry.doc.c_str()};
    py::object module_name = zelvo::steal(PyModule_GetNameObject(m.ptr()));
    py::object function = zelvo::steal(PyCFunction_NewEx(&entry.def, m.ptr(), module_name.ptr()));
    m.attr(F::name) = function;
    return function;
}

void body(py::module_ m) {
    for (const char *name : {"re", "sys", "json", "shlex", "logging"}) m.attr(name) = import(name);
    m.attr("literal_eval") = import_from("ast", "literal_eval");
    m.attr("Mapping") = import_from("collections.abc", "Mapping");
    m.attr("MutableSequence") = import_from("collections.abc", "MutableSequence");
    m.attr("decode_cli_string") = import_from("zelvo.utils.strings", "decode_cli_string");
    m.attr("cfg") = import_from("zelvo.configuration", "configuration");
    mapping_answers.reset(m.attr("Mapping"));
    mutable_sequence_answers.reset(m.attr("MutableSequence"));
    keep(BuiltinAnswers::get_cache_token, import_from("abc", "get_cache_token"));
    keep(unquote, import_from("urllib.parse", "unquote"));

    m.attr("logger") = zelvo::call(m.attr("logging").attr("getLogger"), m.attr("__name__"));
    m.attr("LIST_EXTEND_PATTERN") = zelvo::call(m.attr("re").attr("compile"), py::str("^%EXTEND_LIST{ *(.+?) *}$"));
    py::object get = m.attr("cfg").attr("get");
    m.attr("MAX_KEY_LENGTH") = zelvo::call(get, py::str("limits.dicts.max_key_length"), py::int_(40));
    m.attr("MAX_VALUE_LENGTH") = zelvo::call(get, py::str("limits.dicts.max_value_length"), py::int_(512));

    keep(recursive_update_fn, zelvo::add_function<RecursiveUpdate>(m));
    keep(recursive_setdefault_fn, zelvo::add_function<RecursiveSetdefault>(m));
    keep(recursive_cast_fn, zelvo::add_function<RecursiveCast>(m));
    zelvo::add_function<SetDictByKeyPath>(m);
    keep(shared_dest_dict, new_dict());
    zelvo::add_function<CreateExtendedDict>(m);
    zelvo::add_function<GenerateUniqueKeyName>(m);
    keep(default_key_limit, m.attr("MAX_KEY_LENGTH"));
    keep(default_value_limit, m.attr("MAX_VALUE_LENGTH"));
    keep(enforce_fn, add_function_with_signature<EnforceMaxKeyValueLength>(
                         m, "enforce_max_key_value_length($module, dict_to_check, max_key_length=" +
                                default_text(default_key_limit) + ", max_value_length=" +
                                default_text(default_value_limit) + ")"));
    zelvo::add_function<LoadDictFromJsonString>(m);
    zelvo::add_function<LoadDictFromKvString>(m);
    zelvo::add_function<LoadDictFromList>(m);
}

}  // namespace

ZELVO_MODULE(dicts, body)
