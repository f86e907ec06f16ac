// zelvo.utils.yaml.markup: the markup processor.  A `Processor` walks data already loaded from YAML,
// rebuilds its mappings and lists, and resolves the markups that it finds in strings and mapping
// keys: references into the same document (`%{a.b}`), environment variables (`%ENV{NAME}`) and
// list extension (`%EXTEND_LIST{a, b}`), each kind tried in the order of the action table.
//
// A failure anywhere in the walk reaches the caller as one `MarkupError` that names the innermost
// node that failed (its key path and text), chained to the error that failed it.
#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/module.hpp>

#include <utility>
#include <vector>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct {
    // Looked up at each use: callers may rebind them.
    zelvo::Lookup os{"os"};
    zelvo::Lookup utils{"utils"};
    zelvo::Lookup markup_error{"MarkupError"};
    zelvo::Lookup secret_string{"SecretString"};
    zelvo::Lookup base_pattern{"BASE_PATTERN"};
    zelvo::Lookup reference_pattern{"REFERENCE_PATTERN"};
    zelvo::AbcCheck is_mutable_mapping{"MutableMapping"};
    zelvo::AbcCheck is_iterable{"Iterable"};
    zelvo::Held mapping;    // collections.abc.Mapping: read-only mappings are rebuilt as dicts
    zelvo::Held hashable;   // typing.Hashable
} state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::attr;
using zelvo::call;
using zelvo::call_method;
using zelvo::get_item;
using zelvo::import;
using zelvo::import_from;
using zelvo::set_attr;

py::object none() { return zelvo::borrow(Py_None); }

bool is_str(py::handle obj) { return PyUnicode_Check(obj.ptr()); }

// The text an actioner works on must be a str (a subclass included).
void require_str(py::handle data) {
    if (!is_str(data)) zelvo::raise(PyExc_TypeError, "markup text must be str, not %.200s", Py_TYPE(data.ptr())->tp_name);
}

// group(n) of a match.
py::object group(py::handle match, Py_ssize_t n) {
    return call_method(match, ZELVO_ID(group), zelvo::integer(n));
}

// The match's span(0) as (start, end).
std::pair<Py_ssize_t, Py_ssize_t> span(py::handle match) {
    auto [start, end] = zelvo::unpack_pair(call_method(match, ZELVO_ID(span)));
    Py_ssize_t s = PyLong_AsSsize_t(start.ptr()), e = PyLong_AsSsize_t(end.ptr());
    if (PyErr_Occurred()) zelvo::throw_python();
    return {s, e};
}

// text.replace(old, new), every occurrence.
py::object replace(py::handle text, py::handle old, py::handle replacement) {
    return zelvo::steal(PyUnicode_Replace(text.ptr(), old.ptr(), replacement.ptr(), -1));
}

py::object to_str(py::handle obj) { return zelvo::steal(PyObject_Str(obj.ptr())); }

// The key path as markup messages write it: every item as text, joined with ".".
py::object dotted(py::handle index) {
    py::object parts = zelvo::new_list();
    zelvo::for_each(index, [&](py::handle item) { zelvo::check_status(PyList_Append(parts.ptr(), to_str(item).ptr())); });
    return zelvo::steal(PyUnicode_Join(ZELVO_STR("."), parts.ptr()));
}

// "<head>\nIndex:  <a.b.0>\nMarkup: <markup>\n", the message of an actioner's refusal.
py::object actioner_message(const char *head, py::handle index, py::handle markup) {
    return zelvo::format("%s\nIndex:  %U\nMarkup: %S\n", head, dotted(index).ptr(), markup.ptr());
}

py::object markup_error(py::handle message) { return call(state.markup_error.get(), message); }

// The key path list one level down: index + [key].
py::object child_index(py::handle index, py::handle key) {
    py::object child = zelvo::steal(PySequence_List(index.ptr()));
    zelvo::check_status(PyList_Append(child.ptr(), key.ptr()));
    return child;
}

// ---- Resolution modes ---------------------------------------------------------------------------
//
// Two resolutions must neither write reference results back into the document nor refuse them as
// recursive: keys (they stand at the key path of the mapping that holds them, so a write-back would
// replace that mapping) and the names of a list extension (they all stand at the markup's own key
// path, so each name would overwrite the one before and equal values would look recursive).  While
// such a resolution runs, the processor and the very key-path list it was given are entered here;
// every string resolved at that key-path object is resolved in that mode.

enum class Mode { key, list_name };

struct ModeEntry {
    PyObject *processor;
    PyObject *index;
    Mode mode;
};

thread_local std::vector<ModeEntry> modes;

class ModeScope {
public:
    ModeScope(py::handle processor, py::handle index, Mode mode) { modes.push_back({processor.ptr(), index.ptr(), mode}); }
    ~ModeScope() { modes.pop_back(); }
    ModeScope(const ModeScope &) = delete;
    ModeScope &operator=(const ModeScope &) = delete;
};

// Whether strings at `index` of `processor` are being resolved in a mode (any, or `only`).
bool in_mode(py::handle processor, py::handle index, const Mode *only = nullptr) {
    for (const ModeEntry &entry : modes)
        if (entry.processor == processor.ptr() && entry.index == index.ptr() && (only == nullptr || entry.mode == *only))
            return true;
    return false;
}

// ---- The document -------------------------------------------------------------------------------

// utils.chainget, looked up at each call.
py::object chainget() { return attr(state.utils.get(), ZELVO_ID(chainget)); }

// Whether a failed walk of a key path met a path that the document does not have: a missing key
// or position, or a step into a value that cannot be indexed so (content that an include or a
// callable produced has key paths that the document does not hold).
bool path_missing() { return PyErr_ExceptionMatches(PyExc_LookupError) || PyErr_ExceptionMatches(PyExc_TypeError); }

// The content of `original` at `index`, or a null object when the document has no such path.
py::object content_at(py::handle original, py::handle index) {
    py::object value = zelvo::try_call(chainget(), original, index);
    if (!value && path_missing()) PyErr_Clear();
    if (!value && PyErr_Occurred()) zelvo::throw_python();
    return value;
}

// Stores `value` into `original` at the key path `index`: walks every item but the last and
// stores under the last.  Skipped when the path is empty or cannot be walked or stored into.
void write_back(py::handle original, py::handle index, py::handle value) {
    const Py_ssize_t n = zelvo::length(index);
    if (n == 0) return;
    py::object container = zelvo::borrow(original.ptr());
    for (Py_ssize_t i = 0; i < n - 1; ++i) {
        py::object key = zelvo::steal(PySequence_GetItem(index.ptr(), i));
        PyObject *next = PyObject_GetItem(container.ptr(), key.ptr());
        if (next == nullptr) {
            if (!path_missing()) zelvo::throw_python();
            PyErr_Clear();
            return;
        }
        container = zelvo::steal(next);
    }
    py::object last = zelvo::steal(PySequence_GetItem(index.ptr(), n - 1));
    if (PyObject_SetItem(container.ptr(), last.ptr(), value.ptr()) < 0) {
        if (!path_missing()) zelvo::throw_python();
        PyErr_Clear();
    }
}

// ---- Processor: construction and call -----------------------------------------------------------

// The action table, in trial order: the option's position among the constructor's parameters
// (after self), the seeker and the actioner.  Rows without an actioner are kinds that this module
// does not resolve yet: their markups stay as written.
struct ActionRow {
    std::size_t option;
    PyObject *(*seeker)();
    PyObject *(*actioner)();
};

PyObject *no_actioner() { return nullptr; }

const ActionRow action_rows[] = {
    {1, [] { return ZELVO_ID(match_reference_markup); }, [] { return ZELVO_ID(p_reference_markup); }},
    {3, [] { return ZELVO_ID(match_env_markup); }, [] { return ZELVO_ID(p_environ_markup); }},
    {4, [] { return ZELVO_ID(match_include_file_markup); }, no_actioner},
    {5, [] { return ZELVO_ID(match_ask_markup); }, no_actioner},
    {6, [] { return ZELVO_ID(match_enc_markup); }, no_actioner},
    {7, [] { return ZELVO_ID(match_cli_markup); }, no_actioner},
    {2, [] { return ZELVO_ID(match_callable_markup); }, no_actioner},
    {8, [] { return ZELVO_ID(match_extend_list_markup); }, [] { return ZELVO_ID(p_extend_list_markup); }},
};

const char *const option_names[] = {"reference", "callable",   "env_var", "include_file", "ask",
                                     "encode",    "cli_var",    "extend_list", "yaml_loader_cls"};

struct Init {
    static constexpr const char *signature =
        "__init__(self, reference=True, callable=True, env_var=True, include_file=True, ask=True, encode=True, "
        "cli_var=True, extend_list=True, yaml_loader_cls=None)";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0];
        set_attr(self, ZELVO_ID(_inhibit_recurse_exception), zelvo::borrow(Py_False));
        set_attr(self, ZELVO_ID(_yaml_loader_cls), a[9]);
        py::object kwargs = zelvo::new_dict();
        for (std::size_t i = 0; i < 9; ++i)
            zelvo::check_status(PyDict_SetItemString(kwargs.ptr(), option_names[i], a[i + 1].ptr()));
        set_attr(self, ZELVO_ID(kwargs), kwargs);
        py::object actions = zelvo::new_list();
        set_attr(self, ZELVO_ID(_actions), actions);
        for (const ActionRow &row : action_rows) {
            if (!zelvo::truth(a[row.option])) continue;
            if (row.option == 7) {
                py::object argv = attr(self, ZELVO_ID(argv));
                set_attr(self, ZELVO_ID(arguments), call_method(state.utils.get(), ZELVO_ID(get_argv_args), argv));
            }
            PyObject *actioner = row.actioner();
            if (actioner == nullptr) continue;
            py::object pair = zelvo::tuple_of(attr(self, row.seeker()), attr(self, actioner));
            zelvo::check_status(PyList_Append(actions.ptr(), pair.ptr()));
        }
        return none();
    }
};

struct Call {
    static constexpr const char *signature = "__call__(self, data, locations=None)";
    static constexpr const char *doc = "Resolves every markup of the document `data`; returns the resolved copy.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], data = a[1];
        // Each call reports its own innermost failure, whatever an earlier call reported.
        set_attr(self, ZELVO_ID(_inhibit_recurse_exception), zelvo::borrow(Py_False));
        set_attr(self, ZELVO_ID(original), data);
        set_attr(self, ZELVO_ID(markup_already_seen), zelvo::new_dict());
        static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
        py::object recurse = attr(self, ZELVO_ID(_recurse));
        return zelvo::call_with_keywords(recurse, locations_keyword, data, zelvo::new_list(), a[2]);
    }
};

// ---- Processor: the walk ------------------------------------------------------------------------

// self.<method>(data, index, locations=locations), looked up on the instance.
py::object step(py::handle self, PyObject *method, py::handle data, py::handle index, py::handle locations) {
    static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
    return zelvo::call_with_keywords(attr(self, method), locations_keyword, data, index, locations);
}

// `from zelvo.topology.credentials import Credentials`: the module from the module table when it is
// there, else imported (which also raises the import's error).
py::object credentials_class() {
    static PyObject *const name = ZELVO_STR("zelvo.topology.credentials");
    PyObject *module = PyImport_GetModule(name);
    if (module == nullptr && PyErr_Occurred()) zelvo::throw_python();
    if (module == nullptr || module == Py_None) {
        Py_XDECREF(module);
        return import_from("zelvo.topology.credentials", "Credentials");
    }
    return zelvo::detail::take_imported(zelvo::steal(module), "zelvo.topology.credentials", "Credentials");
}

// One node, by kind (the first row that applies wins).
py::object dispatch(py::handle self, py::handle data, py::handle index, py::handle locations,
                    py::handle credentials) {
    if (zelvo::isinstance(data, credentials) || zelvo::isinstance(data, state.secret_string.get()))
        return zelvo::borrow(data.ptr());
    if (is_str(data)) return step(self, ZELVO_ID(_process_str), data, index, locations);
    // Binary data stays as it was loaded (a YAML !!binary value), not a list of its bytes.
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) return zelvo::borrow(data.ptr());
    if (state.is_mutable_mapping(data)) return step(self, ZELVO_ID(_process_mutable_mapping), data, index, locations);
    if (zelvo::isinstance(data, state.mapping.get())) {
        // A read-only mapping keeps its values: rebuilt as a dict of its walked entries.
        py::object pairs = step(self, ZELVO_ID(_iter_mutable_mapping), data, index, locations);
        return call(zelvo::type_handle(&PyDict_Type), pairs);
    }
    if (state.is_iterable(data)) return step(self, ZELVO_ID(_process_iterable), data, index, locations);
    return zelvo::borrow(data.ptr());
}

struct Recurse {
    static constexpr const char *signature = "_recurse(self, data, index, locations=None)";
    static constexpr const char *doc = "Resolves one node of the document at the key path `index`.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], data = a[1], index = a[2];
        // Imported at each node, outside the error handling: a failure propagates unwrapped.
        py::object credentials = credentials_class();
        try {
            zelvo::RecursionGuard depth(" while processing markups");
            return dispatch(self, data, index, a[3], credentials);
        } catch (const zelvo::PythonError &) {
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) zelvo::throw_python();
        zelvo::Caught caught;
        if (zelvo::truth(attr(self, ZELVO_ID(_inhibit_recurse_exception)))) caught.rethrow();
        py::object message = zelvo::format("Caught error while processing markups: \nIndex:  %R\nMarkup: %S\n",
                                           index.ptr(), data.ptr());
        py::object error = markup_error(message);
        set_attr(self, ZELVO_ID(_inhibit_recurse_exception), zelvo::borrow(Py_True));
        zelvo::raise_from(error, caught.get());
    }
};

struct IterMutableMapping {
    static constexpr const char *signature = "_iter_mutable_mapping(self, data, index, locations=None)";
    static constexpr const char *doc =
        "The entries of the mapping `data` with resolved keys and walked values, as an iterator of pairs.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], data = a[1], index = a[2], locations = a[3];
        // The entries are taken before any is resolved: write-backs may add entries meanwhile.
        py::object items = zelvo::steal(PySequence_List(call_method(data, ZELVO_ID(items)).ptr()));
        py::object pairs = zelvo::new_list();
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            zelvo::check_signals();
            auto [key, value] = zelvo::unpack_pair(PyList_GET_ITEM(items.ptr(), i));
            if (is_str(key) && !zelvo::truth(call_method(self, ZELVO_ID(match_extend_list_markup), key))) {
                py::object written = key;
                {
                    ModeScope scope(self, index, Mode::key);
                    key = step(self, ZELVO_ID(_process_str), written, index, locations);
                }
                if (!zelvo::isinstance(key, state.hashable.get())) {
                    py::object repr = zelvo::steal(PyObject_Repr(key.ptr()));
                    zelvo::raise_message(PyExc_ValueError,
                                         zelvo::format("Value %U for %S is not hashable", repr.ptr(), written.ptr()));
                }
            }
            py::object walked = step(self, ZELVO_ID(_recurse), value, child_index(index, key), locations);
            zelvo::check_status(PyList_Append(pairs.ptr(), zelvo::tuple_of(key, walked).ptr()));
        }
        return zelvo::steal(PyObject_GetIter(pairs.ptr()));
    }
};

struct ProcessMutableMapping {
    static constexpr const char *signature = "_process_mutable_mapping(self, data, index, locations=None)";
    static constexpr const char *doc = "A new mapping of the class of `data` with its entries resolved.";

    static py::object call(zelvo::Args a) {
        py::handle data = a[1];
        py::object pairs = step(a[0], ZELVO_ID(_iter_mutable_mapping), data, a[2], a[3]);
        return zelvo::call(zelvo::type_handle(Py_TYPE(data.ptr())), pairs);
    }
};

struct ProcessIterable {
    static constexpr const char *signature = "_process_iterable(self, data, index, locations=None)";
    static constexpr const char *doc = "A new list of the items of `data`, each resolved.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], index = a[2], locations = a[3];
        py::object result = zelvo::new_list();
        Py_ssize_t i = 0;
        zelvo::for_each(a[1], [&](py::handle item) {
            py::object walked = step(self, ZELVO_ID(_recurse), item, child_index(index, zelvo::integer(i++)), locations);
            zelvo::check_status(PyList_Append(result.ptr(), walked.ptr()));
        });
        return result;
    }
};

// ---- Processor: seekers -------------------------------------------------------------------------

// PATTERN.search(data), the pattern looked up in the module at each call.
template <const char *Pattern> struct Seeker {
    static py::object call(zelvo::Args a) {
        static zelvo::Lookup pattern{Pattern};
        return call_method(pattern.get(), ZELVO_ID(search), a[1]);
    }
};

#define ZELVO_SEEKER(Struct, method, pattern)                                                      \
    constexpr char Struct##_pattern[] = pattern;                                                   \
    struct Struct : Seeker<Struct##_pattern> {                                                     \
        static constexpr const char *signature = method "(self, data)";                            \
    };

ZELVO_SEEKER(MatchCallable, "match_callable_markup", "CALLABLE_PATTERN")
ZELVO_SEEKER(MatchReference, "match_reference_markup", "REFERENCE_PATTERN")
ZELVO_SEEKER(MatchIncludeFile, "match_include_file_markup", "INCLUDE_FILE_PATTERN")
ZELVO_SEEKER(MatchEnv, "match_env_markup", "ENV_PATTERN")
ZELVO_SEEKER(MatchAsk, "match_ask_markup", "ASK_PATTERN")
ZELVO_SEEKER(MatchEnc, "match_enc_markup", "ENC_PATTERN")
ZELVO_SEEKER(MatchCli, "match_cli_markup", "CLI_PATTERN")
ZELVO_SEEKER(MatchExtendList, "match_extend_list_markup", "EXTEND_LIST_PATTERN")

#undef ZELVO_SEEKER

// ---- Processor: the string loop -----------------------------------------------------------------

struct ProcessStr {
    static constexpr const char *signature = "_process_str(self, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves every markup of the string `data` at the key path `index`, kind by kind in the order of\n"
        "the action table; returns the resolved string or the walked value that a markup stands for.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], index = a[2], locations = a[3];
        py::object data = zelvo::borrow(a[1].ptr());
        std::vector<py::object> seen;  // the texts this loop has had: one met again makes no progress
        static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
        for (;;) {
            zelvo::check_signals();
            // A text without "%" holds no markup: the pattern need not look.
            if (is_str(data) && PyUnicode_FindChar(data.ptr(), '%', 0, PyUnicode_GET_LENGTH(data.ptr()), 1) == -1) return data;
            if (call_method(state.base_pattern.get(), ZELVO_ID(search), data).is_none()) return data;
            py::object actions = attr(self, ZELVO_ID(_actions));
            py::object seeker, actioner, match;
            zelvo::for_each(actions, [&](py::handle pair) {
                if (match) return;
                auto [s, act] = zelvo::unpack_pair(pair);
                py::object found = zelvo::call(s, data);
                if (!zelvo::truth(found)) return;
                seeker = s;
                actioner = act;
                match = found;
            });
            if (!match) return data;
            seen.push_back(data);
            data = zelvo::call_with_keywords(actioner, locations_keyword, match, data, index, locations);
            if (zelvo::compare(seeker, attr(self, ZELVO_ID(match_reference_markup)), Py_EQ) &&
                (state.is_mutable_mapping(data) || state.is_iterable(data))) {
                if (!in_mode(self, index)) write_back(attr(self, ZELVO_ID(original)), index, data);
                return step(self, ZELVO_ID(_recurse), data, index, locations);
            }
            if (!is_str(data)) return step(self, ZELVO_ID(_recurse), data, index, locations);
            // A text that holds an earlier text of this loop whole (that text's markup included) will
            // expand the same way again, without end: it resolves to itself, made longer or not.
            for (const py::object &earlier : seen) {
                if (!PyUnicode_Check(earlier.ptr())) continue;
                const Py_ssize_t at =
                    PyUnicode_Find(data.ptr(), earlier.ptr(), 0, PyUnicode_GET_LENGTH(data.ptr()), 1);
                if (at == -2) zelvo::throw_python();
                if (at >= 0) zelvo::raise(PyExc_RecursionError, "markup resolves to itself again: %R", data.ptr());
            }
        }
    }
};

// ---- Processor: actioners -----------------------------------------------------------------------

struct PReference {
    static constexpr const char *signature = "p_reference_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves the reference %{path}: a whole string becomes the value at the path; inside longer text\n"
        "the value's text (a list or dict: a stored reference ${path}) takes the reference's place.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], data = a[2], index = a[3];
        if (!zelvo::truth(a[1])) return none();
        require_str(data);
        py::object match = zelvo::borrow(a[1].ptr());
        // The keys suffix belongs to this reference: %{a.b}.keys() or %{a.b.keys()}.
        static PyObject *const keys = ZELVO_STR(".keys()");
        auto [start, end] = span(match);
        py::object whole = group(match, 0), path = group(match, 2);
        require_str(whole);
        require_str(path);
        py::object reference = whole;  // the reference without its keys suffix
        bool get_keys = false;
        if (PyUnicode_Tailmatch(path.ptr(), keys, 0, PY_SSIZE_T_MAX, 1) == 1) {
            get_keys = true;
            path = zelvo::steal(PyUnicode_Substring(path.ptr(), 0, PyUnicode_GET_LENGTH(path.ptr()) - 7));
            path = call_method(path, ZELVO_ID(rstrip), ZELVO_STR(" "));
            reference = replace(whole, keys, ZELVO_STR(""));
        } else if (PyUnicode_Tailmatch(data.ptr(), keys, end, end + 7, -1) == 1) {
            get_keys = true;
            end += 7;
            whole = zelvo::steal(PyUnicode_Substring(data.ptr(), start, end));
        }
        if (PyErr_Occurred()) zelvo::throw_python();
        if (PyUnicode_GET_LENGTH(path.ptr()) == 0) return none();  // %{.keys()}: no path is left

        py::object original = attr(self, ZELVO_ID(original));
        py::object value = zelvo::try_call(chainget(), original, path);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) zelvo::throw_python();
            zelvo::Caught caught;
            zelvo::raise_from(markup_error(actioner_message("Caught error while processing markups: ", index, reference)),
                              caught.get());
        }

        static const Mode list_name = Mode::list_name;
        if (!in_mode(self, index, &list_name) && refused(original, index, path, value))
            zelvo::raise_instance(markup_error(actioner_message("Detected recursion markup: ", index, reference)));

        py::object stored = replace(reference, ZELVO_STR("%{"), ZELVO_STR("${"));
        py::object seen = attr(self, ZELVO_ID(markup_already_seen));
        if (start == 0 && end == PyUnicode_GET_LENGTH(data.ptr())) {
            if (get_keys) value = call_method(value, ZELVO_ID(keys));
            call_method(seen, ZELVO_ID(setdefault), stored, value);
            return value;
        }
        if (!PyList_CheckExact(value.ptr()) && !PyDict_CheckExact(value.ptr()))
            return replace(data, whole, is_str(value) ? value : to_str(value));
        py::object text = replace(data, whole, stored);
        call_method(seen, ZELVO_ID(setdefault), stored, value);
        return text;
    }

    // Whether the reference would resolve a value through itself: its value is the content at the
    // string's own key path, or its path is that key path or an ancestor of it.  Content that the
    // document does not hold (an included document, a callable's result) is never refused for its
    // own path.
    static bool refused(py::handle original, py::handle index, py::handle path, py::handle value) {
        py::object own = content_at(original, index);
        if (own && zelvo::compare(value, own, Py_EQ)) return true;
        py::object steps = call_method(path, ZELVO_ID(split), ZELVO_STR("."));
        const Py_ssize_t n = PyList_GET_SIZE(steps.ptr());
        if (n > zelvo::length(index)) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = zelvo::steal(PySequence_GetItem(index.ptr(), i));
            if (!zelvo::compare(PyList_GET_ITEM(steps.ptr(), i), item, Py_EQ)) return false;
        }
        return true;
    }
};

struct PEnviron {
    static constexpr const char *signature = "p_environ_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %ENV{NAME}: every occurrence of the markup becomes the variable's value, or nothing\n"
        "when it is not set.";

    static py::object call(zelvo::Args a) {
        py::handle match = a[1], data = a[2];
        if (!zelvo::truth(match)) return zelvo::borrow(data.ptr());
        require_str(data);
        py::object environ = attr(state.os.get(), ZELVO_ID(environ));
        py::object value = call_method(environ, ZELVO_ID(get), group(match, 2), ZELVO_STR(""));
        auto [start, end] = span(match);
        py::object markup = zelvo::steal(PyUnicode_Substring(data.ptr(), start, end));
        return replace(data, markup, to_str(value));
    }
};

struct PExtendList {
    static constexpr const char *signature = "p_extend_list_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %EXTEND_LIST{a, b}: the whole string becomes one new list, the concatenation of the\n"
        "values at the listed paths.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], match = a[1], index = a[3], locations = a[4];
        py::object values = zelvo::new_list();
        if (!zelvo::truth(match)) return values;
        py::object names = call_method(group(match, 1), ZELVO_ID(split), ZELVO_STR(","));
        zelvo::for_each(names, [&](py::handle name) {
            py::object text = zelvo::format("%%{%U}", call_method(name, ZELVO_ID(strip)).ptr());
            py::object resolved;
            {
                ModeScope scope(self, index, Mode::list_name);
                resolved = step(self, ZELVO_ID(_recurse), text, index, locations);
            }
            zelvo::for_each(resolved, [&](py::handle item) { zelvo::check_status(PyList_Append(values.ptr(), item.ptr())); });
        });
        return values;
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *processor_doc =
    "Resolves the markups of a loaded YAML document.\n\n"
    "Each of the first eight options switches one kind of markup on or off; `yaml_loader_cls` is the\n"
    "YAML loader class for included files.  Call the processor with the document (and its locations\n"
    "tree) to get the resolved copy; resolved references are also written back into the document.";

struct PatternText {
    const char *name, *text;
};

const PatternText patterns[] = {
    {"BASE_PATTERN", R"(%\w*{.*})"},
    {"REFERENCE_PATTERN", R"((%{ *(.+?) *}))"},
    {"STORED_REFERENCE_PATTERN", R"([^"']?(\${ *(.+?) *})[^"'])"},
    {"CALLABLE_PATTERN", R"((%CALLABLE{ *(?P<method_name>.+?)(\((?P<arguments>.*)\))* *}))"},
    {"INCLUDE_FILE_PATTERN", R"((%INCLUDE{ *(.+?) *}))"},
    {"ENV_PATTERN", R"((%ENV{ *([0-9a-zA-Z\_]+) *}))"},
    {"ASK_PATTERN", R"((%ASK{ *(.*?) *}))"},
    {"ENC_PATTERN", R"((%ENC{ *(.*?) *(, *prefix *= *([0-9a-zA-Z\_]+))? *}))"},
    {"CLI_PATTERN", R"((%CLI{ *(?P<cli_key>.*?) *(, *default *= *(?P<default>.*?))?}))"},
    {"EXTEND_LIST_PATTERN", R"(%EXTEND_LIST{ *(.+?) *})"},
    {"_LIST_PATTERN", R"(\[(.*?)\])"},
};

void body(zelvo::Module m) {
    py::object sys = import("sys");
    m.set("sys", sys);
    for (const char *name : {"os", "logging", "re", "ast", "yaml", "typing"}) m.set(name, import(name));
    for (const char *name : {"Iterable", "MutableMapping"}) m.set(name, import_from("collections.abc", name));
    m.set("MarkupError", import_from("zelvo.utils.yaml.exceptions", "MarkupError"));
    m.set("utils", import("zelvo.utils.utils"));
    m.set("import_utils", import("zelvo.utils.import_utils"));
    m.set("wrap_split", import_from("zelvo.utils.strings", "wrap_split"));
    m.set("SecretString", import_from("zelvo.utils.cryptal", "SecretString"));
    m.set("logger", call_method(m.get("logging"), ZELVO_ID(getLogger), m.get("__name__")));

    py::object re = m.get("re");
    for (const PatternText &pattern : patterns)
        m.set(pattern.name, call_method(re, ZELVO_ID(compile), zelvo::str(pattern.text)));

    state.is_mutable_mapping.reset(m.get("MutableMapping"));
    state.is_iterable.reset(m.get("Iterable"));
    state.mapping.set(import_from("collections.abc", "Mapping"));
    state.hashable.set(attr(m.get("typing"), ZELVO_ID(Hashable)));

    py::object argv = zelvo::steal(PySequence_GetSlice(attr(sys, ZELVO_ID(argv)).ptr(), 1, PY_SSIZE_T_MAX));
    m.set("Processor", zelvo::ClassBuilder("Processor", zelvo::tuple_of(), processor_doc)
                           .attr("argv", zelvo::steal(PySequence_List(argv.ptr())))
                           .method<Init>()
                           .method<Call>()
                           .method<Recurse>()
                           .method<IterMutableMapping>()
                           .method<ProcessMutableMapping>()
                           .method<ProcessIterable>()
                           .method<MatchCallable>()
                           .method<MatchReference>()
                           .method<MatchIncludeFile>()
                           .method<MatchEnv>()
                           .method<MatchAsk>()
                           .method<MatchEnc>()
                           .method<MatchCli>()
                           .method<MatchExtendList>()
                           .method<ProcessStr>()
                           .method<PReference>()
                           .method<PEnviron>()
                           .method<PExtendList>()
                           .build());
}

}  // namespace

ZELVO_MODULE(markup, body)
