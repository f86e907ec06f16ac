// zelvo.utils.dicts: functions on nested dictionaries - merging with list extension, filling,
// casting, setting by key path, extended dictionaries with unique key names, key and value length
// limits, and loaders of dictionaries from command-line text.
#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

// The abstract base classes keep their answers for builtin types, and the recursive helpers the
// function objects the body defined, so that a helper whose name still holds it recurses directly.
struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::AbcCheck is_mapping{"Mapping"};
    // Decides which values count as extendable lists: a list or deque does, while a str or tuple
    // does not and is treated as one plain value.
    zelvo::AbcCheck is_mutable_sequence{"MutableSequence"};
    zelvo::ListExtendMarker marker{"LIST_EXTEND_PATTERN"};
    zelvo::Lookup sys{"sys"};
    zelvo::Lookup json{"json"};
    zelvo::Lookup shlex{"shlex"};
    zelvo::Lookup literal_eval{"literal_eval"};
    zelvo::Lookup decode_cli_string{"decode_cli_string"};
    zelvo::Logger logger;
    zelvo::Lookup create_extended_dict{"create_extended_dict"};
    zelvo::Lookup generate_unique_key_name{"generate_unique_key_name"};
    zelvo::Lookup load_dict_from_json_string{"load_dict_from_json_string"};
    // Each use hands over two lambdas that do the same work, a direct C++ recursion and a call
    // through a Python function object. Their arguments must stay in step, or a rebound function
    // would see other inputs than the direct path.
    zelvo::SelfCall recursive_update{"recursive_update"};
    zelvo::SelfCall recursive_setdefault{"recursive_setdefault"};
    zelvo::SelfCall recursive_cast{"recursive_cast"};
    zelvo::SelfCall enforce_max_key_value_length{"enforce_max_key_value_length"};
    // Held: strong references that the module body fills, kept for the life of the process.
    zelvo::Held unquote;  // urllib.parse.unquote, for the key=value loader
};
// The body fills this object before it registers the first function, so the functions below can
// rely on the checks, the marker and unquote being set.
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::call_with_keywords;
using zelvo::for_each;
using zelvo::for_each_item;
using zelvo::get_item;
using zelvo::import;
using zelvo::import_from;
using zelvo::keyword_names;
using zelvo::mapping_get;
using zelvo::mapping_setdefault;
using zelvo::new_dict;
using zelvo::set_item;
using zelvo::unpack_pair;

// ---- recursive_update ---------------------------------------------------------------------------

py::object update(py::handle a, py::handle b, py::handle list_extend);

// `a[name].extend(v)` when `a` holds an extendable sequence under the marker's name, else
// `a[name] = v`; the marker key itself is never stored.
void extend_list(py::handle a, py::handle name, py::handle v) {
    // When `a` lacks the name, a fresh empty list goes in first and is then extended, so `a` never
    // shares the list object of `b`. With a = {'x': [1]} and the key '%EXTEND_LIST{x}' holding [2,
    // 3], a['x'] becomes [1, 2, 3].
    py::object held = mapping_setdefault(a, name, zelvo::new_list());
    if (state.is_mutable_sequence(held)) {
        // The sequence grows in place, so other references to that same list see the added
        // elements too.
        zelvo::call_method(get_item(a, name), ZELVO_ID(extend), v);
    } else {
        // Something that cannot be extended, such as a tuple or a string, is replaced by `v`
        // itself, which `a` and `b` then share.
        set_item(a, name, v);
    }
}

// type(v)(): an empty instance of the type of a mapping of `b`.
py::object empty_like(py::handle v) {
    // An exact dict needs no call through its type. Subclasses and other mappings do, so their
    // type must be callable without arguments; a defaultdict rebuilt this way has no default
    // factory.
    if (PyDict_CheckExact(v.ptr())) return new_dict();
    return zelvo::call(zelvo::type_handle(Py_TYPE(v.ptr())));
}

// Merges one entry of `b` into `a`. A mapping is tried first, then the list marker, then plain
// assignment, so a marker key whose value is a mapping is merged under its literal key.
void update_item(py::handle a, py::handle k, py::handle v, py::handle list_extend) {
    zelvo::AbcToken token;  // both tests of the value run before any other code
    if (state.is_mapping(v, token)) {
        py::object empty = empty_like(v);
        // With no entry in `a`, the merge starts from the empty instance, so `a` gets a mapping of
        // its own instead of the one in `b`. Lists and other plain values inside it are still
        // shared.
        py::object held = mapping_get(a, k, empty);
        // If `a` holds a non-mapping here, update returns `v` itself: a = {'k': 1} with b = {'k':
        // {'x': 2}} ends with a['k'] being the very dict of `b`. list_extend is passed on so that
        // markers also work at deeper levels.
        py::object merged = state.recursive_update([&] { return update(held, v, list_extend); },
                                                   [&](py::handle function) {
                                                       // Built on the first call through the Python
                                                       // function and kept for later ones; the names
                                                       // describe the last of the arguments passed below,
                                                       // since list_extend is keyword-only.
                                                       static PyObject *const names = keyword_names({"list_extend"});
                                                       return call_with_keywords(function, names, held, v, list_extend);
                                                   });
        // Needed when `a` lacked the key or held a non-mapping; otherwise it stores the same
        // object again.
        set_item(a, k, merged);
        return;
    }
    // An empty result means an ordinary entry, which falls through to the plain assignment under
    // its key as written.
    py::object name = state.marker.name(k, v, list_extend, state.is_mutable_sequence, token);
    if (name) {
        extend_list(a, name, v);
        return;
    }
    set_item(a, k, v);
}

// Walks `b` and writes into `a`, so keys found only in `a` stay as they are. The result matters to
// the recursion: update_item stores whatever comes back, be it the merged `a` or the replacement
// `b`.
py::object update(py::handle a, py::handle b, py::handle list_extend) {
    // Held until the function returns, so nested levels add up even when the recursion stays in
    // C++ and enters no Python function.
    zelvo::RecursionGuard level(zelvo::while_calling);
    zelvo::AbcToken token;
    // Covers the outermost call too: recursive_update({'x': 1}, 5) returns 5 and leaves the
    // dictionary unchanged.
    if (!state.is_mapping(a, token) || !state.is_mapping(b, token)) return zelvo::borrow(b.ptr());
    zelvo::for_each_mapping_item(b, [&](py::handle k, py::handle v) { update_item(a, k, v, list_extend); });
    return zelvo::borrow(a.ptr());
}

// The names in the signature are the ones that call reads with get, so a renamed parameter has to
// change in both places. The same holds for the other function structs below.
struct RecursiveUpdate {
    static constexpr const char *signature = "recursive_update(a, b, *, list_extend=False)";
    static constexpr const char *doc =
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
    static py::object call(zelvo::ArgsOf<RecursiveUpdate> a) {
        return update(a.get<"a">(), a.get<"b">(), a.get<"list_extend">());
    }
};

// ---- recursive_setdefault -----------------------------------------------------------------------

py::object setdefault(py::handle a, py::handle b) {
    // Unlike update, this function does not test its own arguments: both have to be mappings at
    // the outermost call, and the test below ensures it for nested ones.
    zelvo::RecursionGuard level(zelvo::while_calling);
    zelvo::for_each_mapping_item(b, [&](py::handle k, py::handle v) {
        // A key that `a` lacks counts as an empty dict here, so a nested mapping of `b` is copied
        // level by level instead of being shared.
        if (state.is_mapping(v) && state.is_mapping(zelvo::mapping_get_or_new_dict(a, k))) {
            py::object held = zelvo::mapping_get_or_new_dict(a, k);
            py::object filled = state.recursive_setdefault(
                [&] { return setdefault(held, v); }, [&](py::handle function) { return zelvo::call(function, held, v); });
            // This assignment is what puts a newly made dict into `a`. For a = {'n': {'p': 1}} and
            // b = {'n': {'p': 5, 'q': 6}} the result is {'n': {'p': 1, 'q': 6}}.
            set_item(a, k, filled);
        } else {
            // Also reached when `v` is a mapping but `a` holds something else under the key; the
            // value in `a` then wins, so {'k': 1} filled from {'k': {'x': 2}} stays {'k': 1}. A
            // stored None counts as held.
            mapping_setdefault(a, k, v);
        }
    });
    return zelvo::borrow(a.ptr());
}

struct RecursiveSetdefault {
    static constexpr const char *signature = "recursive_setdefault(a, b)";
    static constexpr const char *doc =
        "recursive_setdefault\n"
        "\n"
        "Recursively calls setdefault on nested dictionary a with dictionary b.\n"
        "\n"
        "Values that a holds are kept; keys that a lacks are added from b (nested\n"
        "mappings as new plain dicts).  Returns a, changed in place.";
    static py::object call(zelvo::ArgsOf<RecursiveSetdefault> a) { return setdefault(a.get<"a">(), a.get<"b">()); }
};

// ---- recursive_cast -----------------------------------------------------------------------------

py::object cast(py::handle d, py::handle type_) {
    // The outer level is converted before the inner ones, and nested results are written into the
    // converted object, not into `d`. Casting {'a': {'b': 1}} to OrderedDict leaves the inner
    // plain dict of the source as it was.
    zelvo::RecursionGuard level(zelvo::while_calling);
    // type_ must accept a mapping as its only argument and return an object with items that can be
    // assigned by key. If it returns `d` itself, the source is changed in place.
    py::object result = zelvo::call(type_, d);
    for_each_item(result, [&](py::handle k, py::handle v) {
        // Lists are not entered, so a dict inside a list keeps its type.
        if (!state.is_mapping(v)) return;
        py::object held = mapping_get(result, k, new_dict());
        py::object converted = state.recursive_cast(
            [&] { return cast(held, type_); }, [&](py::handle function) { return zelvo::call(function, held, type_); });
        // Replaces the value of a key that is already there, so the size of the result does not
        // change while its items are being walked.
        set_item(result, k, converted);
    });
    return result;
}

struct RecursiveCast {
    static constexpr const char *signature = "recursive_cast(d, type_)";
    static constexpr const char *doc =
        "recursive_cast\n"
        "\n"
        "Recursively cast a nested dictionary to the provided class type\n"
        "\n"
        "Returns what type_(d) returns, with every nested mapping cast the same way.";
    static py::object call(zelvo::ArgsOf<RecursiveCast> a) { return cast(a.get<"d">(), a.get<"type_">()); }
};

// ---- set_dict_by_key_path -----------------------------------------------------------------------

struct SetDictByKeyPath {
    static constexpr const char *signature = "set_dict_by_key_path(d, keys, val, *, append_list=False)";
    static constexpr const char *doc =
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

    static py::object call(zelvo::ArgsOf<SetDictByKeyPath> a) {
        py::handle keys = a.get<"keys">(), val = a.get<"val">();
        // An empty key list names no element, so nothing is touched and None is the answer.
        if (!zelvo::truth(keys)) return zelvo::none();
        py::object d = zelvo::borrow(a.get<"d">().ptr());
        py::object minus_one = zelvo::integer(-1);
        // The slice [:-1] takes the keys that lead to the parent of the element, so `keys` must
        // support slicing as a list or tuple does. With a single key it is empty and the walk
        // below does nothing.
        py::object all_but_last = zelvo::steal(PySlice_New(nullptr, minus_one.ptr(), nullptr));
        // `d` moves one level down per key, and missing levels are created on the way. Keys ['a',
        // 'b', 'c'] with value 1 on an empty dictionary give {'a': {'b': {'c': 1}}}. Levels made
        // here remain even if a later step raises.
        for_each(get_item(keys, all_but_last), [&](py::handle key) { d = mapping_setdefault(d, key, new_dict()); });
        py::object last = get_item(keys, minus_one);
        if (!zelvo::truth(a.get<"append_list">())) {
            set_item(d, last, val);
            return zelvo::borrow(val.ptr());
        }
        // A missing key and a stored None look the same from here on: both start a new list
        // holding just `val`.
        py::object existing = mapping_get(d, last, Py_None);
        if (existing.is_none()) {
            set_item(d, last, zelvo::list_of(val));
        } else if (PyList_Check(existing.ptr())) {
            // Only a list or a subclass of it is appended to; other mutable sequences, such as a
            // deque, end in the ValueError below.
            zelvo::call_method(existing, ZELVO_ID(append), val);
        } else {
            // The message shows the whole key path, not just the last key, and the value already
            // stored stays unchanged.
            zelvo::raise_message(PyExc_ValueError,
                                 zelvo::str_format(ZELVO_STR("expected list for element given by key {}. Got {}"), keys,
                                                   zelvo::type_handle(Py_TYPE(existing.ptr()))));
        }
        // The caller gets the appended value back, not the list that now contains it.
        return zelvo::borrow(val.ptr());
    }
};

// ---- create_extended_dict -----------------------------------------------------------------------

struct CreateExtendedDict {
    static constexpr const char *signature = "create_extended_dict(source_dict, dest_dict={}, rename_keys=True)";
    static constexpr const char *doc =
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

    static py::object call(zelvo::ArgsOf<CreateExtendedDict> a) {
        py::handle rename_keys = a.get<"rename_keys">();
        // Starts from a shallow copy, which also keeps the shared default {} from collecting
        // entries across calls.
        py::object result = zelvo::call(zelvo::type_handle(&PyDict_Type), a.get<"dest_dict">());
        for_each_item(a.get<"source_dict">(), [&](py::handle key, py::handle value) {
            // Only an equal key with a different value is a clash. An equal pair goes to the plain
            // assignment, which changes nothing of note.
            if (zelvo::contains(result, key) && zelvo::compare(get_item(result, key), value, Py_NE)) {
                py::object unique = zelvo::call(state.generate_unique_key_name.get(), key, value, result);
                // None means that a numbered name already holds an equal value, so the entry is
                // left out. Starting from {'a': 1}, adding {'a': 2} gives 'a_1': 2; adding {'a':
                // 2} again adds nothing, and {'a': 3} becomes 'a_2'.
                if (!unique.is_none() && zelvo::truth(rename_keys)) set_item(result, unique, value);
            } else {
                set_item(result, key, value);
            }
        });
        return result;
    }
};

// ---- generate_unique_key_name -------------------------------------------------------------------

struct GenerateUniqueKeyName {
    static constexpr const char *signature =
        "generate_unique_key_name(key, value, dictionary, allow_match=False) -> 'str'";
    static constexpr const char *doc =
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

    // Tries key_1, key_2 and so on until a name is free or, without allow_match, until a name
    // holds an equal value. For key 'a' and value 2 in {'a': 1, 'a_1': 7}, 'a_1' is taken by
    // another value and 'a_2' is returned. The dictionary is only read; storing is left to the
    // caller.
    static py::object call(zelvo::ArgsOf<GenerateUniqueKeyName> a) {
        py::handle key = a.get<"key">(), value = a.get<"value">(), dictionary = a.get<"dictionary">();
        py::handle allow_match = a.get<"allow_match">();
        py::object maxsize = zelvo::attr(state.sys.get(), ZELVO_ID(maxsize));
        // A range makes its numbers on demand, so the huge upper bound costs no memory.
        py::object numbers = zelvo::call(zelvo::type_handle(&PyRange_Type), zelvo::integer(1), maxsize);
        py::object it = zelvo::steal(PyObject_GetIter(numbers.ptr()));
        // PyIter_Next returns a new reference, which `number` takes over, and null both at the end
        // and on an error; the check after the loop tells the two apart.
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            py::object number = zelvo::steal(raw);
            // The loop runs in C++ and can be long when many names are taken, so pending signals
            // such as an interrupt get their turn in each round.
            zelvo::check_signals();
            // The key goes in as its str() text, so the integer key 5 gives the string '5_1'.
            py::object candidate = zelvo::format("%S_%S", key.ptr(), number.ptr());
            if (zelvo::contains(dictionary, candidate) && zelvo::compare(get_item(dictionary, candidate), value, Py_EQ) &&
                !zelvo::truth(allow_match))
                return zelvo::none();
            // A name that is taken, by a different value or by an equal one under allow_match,
            // leads on to the next number.
            if (!zelvo::contains(dictionary, candidate)) {
                py::object message = zelvo::format("Renaming repeated key from %S to %U", key.ptr(), candidate.ptr());
                state.logger.debug(message);
                return candidate;
            }
        }
        if (PyErr_Occurred()) zelvo::throw_python();
        return zelvo::none();
    }
};

// ---- enforce_max_key_value_length ---------------------------------------------------------------

// The two limits in force for one call, the same for its whole walk.
struct Limits {
    // Both handles are borrowed: the arguments of the running call keep the objects alive, so a
    // Limits must not outlive that call.
    py::handle key;
    py::handle value;
};

// Declared early because check_dict and enforce call each other for nested mappings.
py::object enforce(py::handle dict_to_check, const Limits &limits);

// Does not return, which lets check_length call it for a key and go straight on to the value case
// without an else. The type word gets an "s" in the message, giving "keys" or "values".
[[noreturn]] void raise_too_long(py::handle item, const char *type_, const char *title, py::handle limit,
                                 Py_ssize_t length) {
    py::object item_text = zelvo::format_value(item);
    py::object limit_text = zelvo::format_value(limit);
    zelvo::raise_message(
        PyExc_Exception,
        zelvo::format("\nThe following %s has a length that is too long.\n%s:\n %U\nMaximum length for %ss is %U "
                      "characters long (yours is %zd)",
                      type_, title, item_text.ptr(), type_, limit_text.ptr(), length));
}

// check_length(item, type_): the text of `item` must not be longer than the key or value limit.
void check_length(py::handle item, bool is_key, const Limits &limits) {
    // Any object is measured by its str() text: the integer 12345 counts as 5 characters and None
    // as 4.
    py::object text = zelvo::steal(PyObject_Str(item.ptr()));
    const Py_ssize_t length = zelvo::length(text);
    py::handle limit = is_key ? limits.key : limits.value;
    // A text exactly as long as the limit passes: with a limit of 40, 40 characters are accepted
    // and 41 raise. The comparison is Python's own, so a limit need not be an int.
    if (zelvo::compare(zelvo::integer(length), limit, Py_GT)) {
        if (is_key) raise_too_long(item, "key", "Key", limit, length);
        raise_too_long(item, "value", "Value", limit, length);
    }
}

// check_dict(dict_): keys and values of one mapping, a key before its value; nested mappings go
// through enforce_max_key_value_length again, the elements of a list are measured whole.
void check_dict(py::handle dict_, const Limits &limits) {
    for_each_item(dict_, [&](py::handle key, py::handle value) {
        // The first item that is too long raises and ends the whole walk, so a key is reported
        // before anything in its value.
        check_length(key, true, limits);
        if (state.is_mapping(value)) {
            state.enforce_max_key_value_length(
                [&] { return enforce(value, limits); },
                [&](py::handle function) {
                    static PyObject *const names = keyword_names({"max_key_length", "max_value_length"});
                    return call_with_keywords(function, names, value, limits.key, limits.value);
                });
        } else if (state.is_mutable_sequence(value)) {
            // A dict inside such a list is not walked; {'a': 1} as an element counts as the 8
            // characters of its text, against the value limit. Only a list at the outermost level
            // has its elements checked as dictionaries.
            for_each(value, [&](py::handle element) { check_length(element, false, limits); });
        } else {
            check_length(value, false, limits);
        }
    });
}

py::object enforce(py::handle dict_to_check, const Limits &limits) {
    zelvo::RecursionGuard level(zelvo::while_calling);
    if (state.is_mapping(dict_to_check)) {
        check_dict(dict_to_check, limits);
    } else if (state.is_mutable_sequence(dict_to_check)) {
        // The elements go to check_dict without a mapping test, so each one must provide items as
        // a mapping does.
        for_each(dict_to_check, [&](py::handle element) { check_dict(element, limits); });
    } else {
        // Any other argument, a string for instance, is not an error: it is only noted in the
        // debug log and the call returns None as usual.
        py::object type_text = zelvo::format_value(zelvo::type_handle(Py_TYPE(dict_to_check.ptr())));
        py::object message =
            zelvo::format("Not a dictionary or list, got %U, skipping length enforcement check", type_text.ptr());
        state.logger.debug(message);
    }
    return zelvo::none();
}

struct EnforceMaxKeyValueLength {
    static constexpr const char *signature =
        "enforce_max_key_value_length(dict_to_check, max_key_length=MAX_KEY_LENGTH, "
        "max_value_length=MAX_VALUE_LENGTH)";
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
    static py::object call(zelvo::ArgsOf<EnforceMaxKeyValueLength> a) {
        return enforce(a.get<"dict_to_check">(), Limits{a.get<"max_key_length">(), a.get<"max_value_length">()});
    }
};

// ---- load_dict_from_json_string -----------------------------------------------------------------

struct LoadDictFromJsonString {
    static constexpr const char *signature = "load_dict_from_json_string(loadable) -> 'dict'";
    static constexpr const char *doc =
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

    static py::object call(zelvo::ArgsOf<LoadDictFromJsonString> a) {
        py::object loadable = zelvo::call(state.decode_cli_string.get(), a.get<"loadable">());
        // Malformed JSON raises json.JSONDecodeError here, a subclass of ValueError, so callers
        // can catch both kinds of failure as ValueError.
        py::object loaded = zelvo::call_method(state.json.get(), ZELVO_ID(loads), loadable);
        // Valid JSON can also be a list, a number or null; the text [1] parses but is refused
        // here.
        if (!PyDict_Check(loaded.ptr()))
            zelvo::raise_message(PyExc_ValueError,
                                 zelvo::format("The meta JSON data did not load into a dictionary. \nExpected <class "
                                               "'dict'>, received %S.\n\nLoaded JSON Data:\n%S",
                                               zelvo::type_handle(Py_TYPE(loaded.ptr())).ptr(), loaded.ptr()));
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
    // Checked before decoding, so that the error names the type the caller passed.
    require_text(loadable);
    py::object decoded = zelvo::call(state.decode_cli_string.get(), loadable);
    if (PyBytes_Check(decoded.ptr())) {
        // Returns null with a Python error set when the bytes are not UTF-8, so the result is
        // tested before use. On success the bytes were encoded text, and that text is what gets
        // split.
        auto text = py::reinterpret_steal<py::object>(PyUnicode_FromEncodedObject(decoded.ptr(), "utf-8", "strict"));
        if (text) return text;
        // Only a decoding failure leads to the fallback; the pending error has to be dealt with
        // before the next Python call.
        zelvo::expect_error(PyExc_UnicodeDecodeError);
        // Goes back to the original argument, not to the decoded bytes, which were a misreading of
        // plain text.
        decoded = zelvo::call(state.unquote.get(), loadable);
    }
    // decode_cli_string is looked up by name and may return some other type, so its result is
    // checked as well before the splitter sees it.
    require_text(decoded);
    return decoded;
}

struct LoadDictFromKvString {
    static constexpr const char *signature = "load_dict_from_kv_string(loadable) -> 'dict'";
    static constexpr const char *doc =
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

    static py::object call(zelvo::ArgsOf<LoadDictFromKvString> a) {
        py::object kv_dict = new_dict();
        py::object text = kv_text(a.get<"loadable">());
        py::object values = zelvo::call_method(state.shlex.get(), ZELVO_ID(split), text);
        for_each(values, [&](py::handle item) {
            // Splits at the first '=' only, so 'q=a=b' gives the key 'q' and the value 'a=b', and
            // 'key=' gives an empty value. An item without '=' yields one part, not the pair that
            // the unpacking needs.
            auto [key, value] =
                unpack_pair(zelvo::call_method(item, ZELVO_ID(split), ZELVO_STR("="), zelvo::integer(1)));
            // A repeated key keeps its last value; no numbered names are made here. The text a=1
            // b="x y" gives {'a': '1', 'b': 'x y'}.
            set_item(kv_dict, key, value);
        });
        return kv_dict;
    }
};

// ---- load_dict_from_list ------------------------------------------------------------------------

struct LoadDictFromList {
    static constexpr const char *signature = "load_dict_from_list(loadable, unique_keys=True) -> 'dict'";
    static constexpr const char *doc =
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

    static py::object call(zelvo::ArgsOf<LoadDictFromList> a) {
        py::handle unique_keys = a.get<"unique_keys">();
        py::object loaded_json = new_dict();
        // The text is read as a Python literal, not as JSON, while each string inside it is then
        // loaded as JSON on its own.
        py::object loadable_list = zelvo::call(state.literal_eval.get(), a.get<"loadable">());
        for_each(loadable_list, [&](py::handle element) {
            static PyObject *const names = keyword_names({"rename_keys"});
            py::object loaded = zelvo::call(state.load_dict_from_json_string.get(), element);
            // The dictionary built so far is the destination, so earlier elements keep their key
            // names and later ones are renamed or dropped. Objects {"a": 1} and {"a": 2} give
            // {'a': 1, 'a_1': 2}, or just {'a': 1} when unique_keys is false.
            loaded_json = call_with_keywords(state.create_extended_dict.get(), names, loaded, loaded_json, unique_keys);
        });
        return loaded_json;
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "Helpers on nested dictionaries: merging with list extension, filling, casting and setting by key\n"
    "path; extended dictionaries with unique key names; key and value length limits; and loaders of\n"
    "dictionaries from command-line text (JSON, key=value pairs, lists of JSON texts).\n";

// The order matters: names are set before the state or a later step reads them back with m.get,
// and the length limits exist before the function whose defaults name them is registered.
void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    for (const char *name : {"re", "sys", "json", "shlex", "logging"}) m.set(name, import(name));
    m.set("literal_eval", import_from("ast", "literal_eval"));
    m.set("Mapping", import_from("collections.abc", "Mapping"));
    m.set("MutableSequence", import_from("collections.abc", "MutableSequence"));
    m.set("decode_cli_string", import_from("zelvo.utils.strings", "decode_cli_string"));
    m.set("cfg", import_from("zelvo.configuration", "configuration"));
    // The checks take the classes from the module namespace, so this has to follow the imports
    // above.
    state.is_mapping.reset(m.get("Mapping"));
    state.is_mutable_sequence.reset(m.get("MutableSequence"));
    // Kept only in the state and not as a module name, so it cannot be replaced by rebinding a
    // name in this module.
    state.unquote.set(import_from("urllib.parse", "unquote"));

    m.set_logger(m.get("logging"));
    // The lazy group and the optional spaces around it trim the name: '%EXTEND_LIST{ hosts }'
    // captures 'hosts'. The group needs at least one character, so empty braces do not match.
    m.set("LIST_EXTEND_PATTERN",
          zelvo::call_method(m.get("re"), ZELVO_ID(compile), ZELVO_STR("^%EXTEND_LIST{ *(.+?) *}$")));
    state.marker.reset(m.get("LIST_EXTEND_PATTERN"));
    py::object cfg = m.get("cfg");
    // Both limits are read from the configuration once, when the body runs.
    m.set("MAX_KEY_LENGTH",
          zelvo::call_method(cfg, ZELVO_ID(get), ZELVO_STR("limits.dicts.max_key_length"), zelvo::integer(40)));
    m.set("MAX_VALUE_LENGTH",
          zelvo::call_method(cfg, ZELVO_ID(get), ZELVO_STR("limits.dicts.max_value_length"), zelvo::integer(512)));

    // The four functions that recurse are also stored in the state, which lets their helpers tell
    // whether the module name still holds the original; the others need only be registered.
    state.recursive_update.set(m.def<RecursiveUpdate>());
    state.recursive_setdefault.set(m.def<RecursiveSetdefault>());
    state.recursive_cast.set(m.def<RecursiveCast>());
    m.def<SetDictByKeyPath>();
    m.def<CreateExtendedDict>();
    m.def<GenerateUniqueKeyName>();
    state.enforce_max_key_value_length.set(m.def<EnforceMaxKeyValueLength>());
    m.def<LoadDictFromJsonString>();
    m.def<LoadDictFromKvString>();
    m.def<LoadDictFromList>();
}

}  // namespace

ZELVO_MODULE(dicts, body)
