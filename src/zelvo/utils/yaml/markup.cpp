// zelvo.utils.yaml.markup: the markup processor.  A `Processor` walks data already loaded from YAML,
// rebuilds its mappings and lists, and resolves the markups that it finds in strings and mapping
// keys: references into the same document (`%{a.b}`), environment variables (`%ENV{NAME}`),
// included YAML files (`%INCLUDE{path}`), prompts (`%ASK{text}`), secrets (`%ENC{text}`), command-line
// options (`%CLI{key}`), callables (`%CALLABLE{name(arguments)}`) and list extension
// (`%EXTEND_LIST{a, b}`), each kind tried in the order of the action table.
//
// A failure anywhere in the walk reaches the caller as one `MarkupError` that names the innermost
// node that failed (its key path and text), chained to the error that failed it.
#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/module.hpp>

#include <atomic>
#include <random>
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
    zelvo::Lookup stored_reference_pattern{"STORED_REFERENCE_PATTERN"};
    zelvo::Lookup list_pattern{"_LIST_PATTERN"};
    zelvo::Lookup ast{"ast"};
    zelvo::Lookup yaml{"yaml"};
    zelvo::Lookup logger{"logger"};
    zelvo::Lookup import_utils{"import_utils"};
    zelvo::Lookup wrap_split{"wrap_split"};
    zelvo::Lookup ask_for_input{"ask_for_input"};
    zelvo::AbcCheck is_mutable_mapping{"MutableMapping"};
    zelvo::AbcCheck is_iterable{"Iterable"};
    zelvo::Held mapping;    // collections.abc.Mapping: read-only mappings are rebuilt as dicts
    zelvo::Held hashable;   // typing.Hashable
    zelvo::Held entry_generator_type;  // the type of `_iter_mutable_mapping`'s generators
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

// An actioner's first step: true for a false match (the text is given back as it is); else the
// text must be a str.
bool unmatched(py::handle match, py::handle data) {
    if (!zelvo::truth(match)) return true;
    require_str(data);
    return false;
}

// The match's span(0) as (start, end).
std::pair<Py_ssize_t, Py_ssize_t> span(py::handle match) {
    auto [start, end] = zelvo::unpack_pair(call_method(match, ZELVO_ID(span)));
    Py_ssize_t s = PyLong_AsSsize_t(start.ptr()), e = PyLong_AsSsize_t(end.ptr());
    if (PyErr_Occurred()) zelvo::throw_python();
    return {s, e};
}

// The match's span(0) within the str `text`: both ends kept between 0 and len(text), the end not
// before the start.
std::pair<Py_ssize_t, Py_ssize_t> span_in(py::handle match, py::handle text) {
    auto [start, end] = span(match);
    const Py_ssize_t n = zelvo::text_length(text);
    start = std::clamp<Py_ssize_t>(start, 0, n);
    end = std::clamp<Py_ssize_t>(end, start, n);
    return {start, end};
}

// The markup text of a match: `data` from the match's start to its end.
py::object matched_text(py::handle match, py::handle data) {
    auto [start, end] = span_in(match, data);
    return zelvo::steal(PyUnicode_Substring(data.ptr(), start, end));
}

// text.replace(old, new), every occurrence.
py::object replace(py::handle text, py::handle old, py::handle replacement) {
    return zelvo::steal(PyUnicode_Replace(text.ptr(), old.ptr(), replacement.ptr(), -1));
}

py::object to_str(py::handle obj) { return zelvo::steal(PyObject_Str(obj.ptr())); }

// ---- Secrets inside a string being resolved -----------------------------------------------------
//
// The plain text that %ENC gives is a secret: it is data, never markup.  While the loop goes on,
// each secret stands in the string as a token, so that no seeker finds markup in it and no message
// shows it; the token gives way to the plain text when the string is done, and to the markup as
// written wherever the text is shown.  A token carries a nonce of the process, so a document cannot
// forge one.  Tokens live while the loop that made them runs (strings resolved one level deeper, by
// the write-back of a reference, still see them).

constexpr Py_UCS4 token_open = 0xF0000, token_close = 0xF0001;  // private-use characters

struct Secret {
    PyObject *token, *plaintext, *written;  // strong references
};

thread_local std::vector<Secret> secrets;

class SecretScope {
public:
    SecretScope() : floor_(secrets.size()) {}
    ~SecretScope() {
        while (secrets.size() > floor_) {
            Secret &secret = secrets.back();
            Py_DECREF(secret.token);
            Py_DECREF(secret.plaintext);
            Py_DECREF(secret.written);
            secrets.pop_back();
        }
    }
    SecretScope(const SecretScope &) = delete;
    SecretScope &operator=(const SecretScope &) = delete;
    SecretScope(SecretScope &&) = delete;
    SecretScope &operator=(SecretScope &&) = delete;

    // A new token for `plaintext`, whose markup was written as `written`.
    static py::object add(py::handle plaintext, py::handle written) {
        static const unsigned long long nonce = [] {
            std::random_device device;
            return (static_cast<unsigned long long>(device()) << 32) ^ device();
        }();
        static std::atomic<unsigned long long> counter{0};
        py::object token = zelvo::format("%c%llu.%llu%c", static_cast<int>(token_open), nonce, ++counter,
                                         static_cast<int>(token_close));
        secrets.push_back({Py_NewRef(token.ptr()), Py_NewRef(plaintext.ptr()), Py_NewRef(written.ptr())});
        return token;
    }

private:
    std::size_t floor_;
};

// `text` with every token replaced by its secret's plain text (`plain`) or markup as written.
py::object untoken(py::handle text, bool plain) {
    if (secrets.empty() || !is_str(text)) return zelvo::borrow(text.ptr());
    const Py_ssize_t n = zelvo::text_length(text);
    if (PyUnicode_FindChar(text.ptr(), token_open, 0, n, 1) == -1) return zelvo::borrow(text.ptr());
    py::object result = zelvo::borrow(text.ptr());
    // Newest first: a markup as written may hold an older token.
    for (std::size_t i = secrets.size(); i-- > 0;) {
        const Secret &secret = secrets[i];
        result = replace(result, secret.token, plain ? secret.plaintext : secret.written);
    }
    return result;
}

py::object unmask(py::handle text) { return untoken(text, true); }
py::object as_written(py::handle text) { return untoken(text, false); }

// A text whose secrets stand as tokens, read as its plain text, with the place of each secret in
// that plain text: what a markup reads as data may be taken apart there and put back with its
// secrets as tokens again.
class Unmasked {
public:
    explicit Unmasked(py::handle text) {
        plain_ = zelvo::borrow(text.ptr());
        if (secrets.empty() || !is_str(text)) return;
        const Py_ssize_t n = zelvo::text_length(text);
        if (PyUnicode_FindChar(text.ptr(), token_open, 0, n, 1) == -1) return;
        py::object parts = zelvo::new_list();
        Py_ssize_t done = 0, at = 0, length = 0;  // `length`: of the plain text so far
        while ((at = PyUnicode_FindChar(text.ptr(), token_open, at, n, 1)) >= 0) {
            std::size_t i = secrets.size();
            while (i-- > 0 && PyUnicode_Tailmatch(text.ptr(), secrets[i].token, at, n, -1) != 1) {
            }
            if (i == static_cast<std::size_t>(-1)) {  // no token starts here
                ++at;
                continue;
            }
            py::object before = zelvo::steal(PyUnicode_Substring(text.ptr(), done, at));
            length += zelvo::text_length(before);
            zelvo::check_status(PyList_Append(parts.ptr(), before.ptr()));
            const Py_ssize_t size = zelvo::text_length(secrets[i].plaintext);
            places_.push_back({length, length + size, i});
            length += size;
            zelvo::check_status(PyList_Append(parts.ptr(), secrets[i].plaintext));
            at = done = at + zelvo::text_length(secrets[i].token);
        }
        if (PyErr_Occurred()) zelvo::throw_python();
        zelvo::check_status(PyList_Append(parts.ptr(), zelvo::steal(PyUnicode_Substring(text.ptr(), done, n)).ptr()));
        plain_ = zelvo::steal(PyUnicode_Join(ZELVO_STR(""), parts.ptr()));
    }

    // The plain text (the text itself when it holds no secret).
    const py::object &plain() const { return plain_; }
    bool has_secrets() const { return !places_.empty(); }

    // plain()[start:end] with every secret in it as a token again; a part of a secret becomes a
    // secret of its own, written as the whole one was.
    py::object masked(Py_ssize_t start, Py_ssize_t end) const {
        py::object parts = zelvo::new_list();
        auto add = [&](py::handle part) { zelvo::check_status(PyList_Append(parts.ptr(), part.ptr())); };
        Py_ssize_t done = start;
        for (const Place &place : places_) {
            if (place.end <= start || place.start >= end) continue;
            const Py_ssize_t from = std::max(start, place.start), to = std::min(end, place.end);
            add(zelvo::steal(PyUnicode_Substring(plain_.ptr(), done, from)));
            const Secret &secret = secrets[place.secret];
            if (from == place.start && to == place.end) {
                add(secret.token);
            } else {
                py::object part = zelvo::steal(PyUnicode_Substring(plain_.ptr(), from, to));
                py::object written = zelvo::borrow(secret.written);
                add(SecretScope::add(part, written));
            }
            done = to;
        }
        add(zelvo::steal(PyUnicode_Substring(plain_.ptr(), done, end)));
        return zelvo::steal(PyUnicode_Join(ZELVO_STR(""), parts.ptr()));
    }

private:
    struct Place {
        Py_ssize_t start, end;  // in the plain text
        std::size_t secret;     // its entry in `secrets`
    };
    py::object plain_;
    std::vector<Place> places_;
};

// The key path as markup messages write it: every item as text, joined with ".".
py::object dotted(py::handle index) {
    py::object parts = zelvo::new_list();
    zelvo::for_each(index, [&](py::handle item) { zelvo::check_status(PyList_Append(parts.ptr(), to_str(item).ptr())); });
    return zelvo::steal(PyUnicode_Join(ZELVO_STR("."), parts.ptr()));
}

// "<head>\nIndex:  <a.b.0>\nMarkup: <markup>\n", the message of an actioner's refusal.
py::object actioner_message(const char *head, py::handle index, py::handle markup) {
    return zelvo::format("%s\nIndex:  %U\nMarkup: %S\n", head, dotted(index).ptr(), as_written(markup).ptr());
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
    ModeScope(ModeScope &&) = delete;
    ModeScope &operator=(ModeScope &&) = delete;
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
// (after self), the seeker and the actioner.
struct ActionRow {
    std::size_t option;
    PyObject *(*seeker)();
    PyObject *(*actioner)();
};

const ActionRow action_rows[] = {
    {1, [] { return ZELVO_ID(match_reference_markup); }, [] { return ZELVO_ID(p_reference_markup); }},
    {3, [] { return ZELVO_ID(match_env_markup); }, [] { return ZELVO_ID(p_environ_markup); }},
    {4, [] { return ZELVO_ID(match_include_file_markup); }, [] { return ZELVO_ID(p_file_markup); }},
    {5, [] { return ZELVO_ID(match_ask_markup); }, [] { return ZELVO_ID(p_ask_markup); }},
    {6, [] { return ZELVO_ID(match_enc_markup); }, [] { return ZELVO_ID(p_enc_markup); }},
    {7, [] { return ZELVO_ID(match_cli_markup); }, [] { return ZELVO_ID(p_cli_markup); }},
    {2, [] { return ZELVO_ID(match_callable_markup); }, [] { return ZELVO_ID(p_callable_markup); }},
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
            py::object pair = zelvo::tuple_of(attr(self, row.seeker()), attr(self, row.actioner()));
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
        // The flag first: should the message itself fail (the text of data nested too deep to print),
        // the outer levels pass that failure on instead of trying again, level by level.
        set_attr(self, ZELVO_ID(_inhibit_recurse_exception), zelvo::borrow(Py_True));
        py::object message = zelvo::format("Caught error while processing markups: \nIndex:  %R\nMarkup: %S\n",
                                           index.ptr(), as_written(data).ptr());
        zelvo::raise_from(markup_error(message), caught.get());
    }
};

// ---- The entries of a mapping, one at a time ----
//
// What `_iter_mutable_mapping` returns: a generator of the mapping's entries, each with its key
// resolved and its value walked at the moment the mapping's class takes it, so that resolutions
// alternate with the entries being stored, and a class that does not take an iterable of pairs
// fails before any entry is resolved.  Like a Python generator it does nothing until its first
// step, refuses to be resumed while it runs, and once it has raised it is exhausted.  Its first step
// takes the entries (`data.items()`) all at once: write-backs may add entries meanwhile.

struct EntryGenerator {
    PyObject_HEAD
    PyObject *processor;
    PyObject *data;
    PyObject *index;
    PyObject *locations;
    PyObject *entries;  // the tuple of the entries, once started
    Py_ssize_t next;    // position of the next entry
    bool running;
    bool finished;
};

EntryGenerator *as_entry_generator(PyObject *self) { return reinterpret_cast<EntryGenerator *>(self); }

// The next (key, value) pair, or a null object at the end.
py::object next_entry(EntryGenerator *g) {
    if (g->entries == nullptr) {
        zelvo::Tuple taken(call_method(g->data, ZELVO_ID(items)));
        g->entries = Py_NewRef(taken.object().ptr());
    }
    zelvo::Tuple entries(g->entries);  // the same tuple
    if (g->next >= entries.size()) return {};
    py::handle self = g->processor, index = g->index, locations = g->locations;
    auto [key, value] = zelvo::unpack_pair(entries[g->next++]);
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
    return zelvo::tuple_of(key, walked);
}

PyObject *entry_generator_iternext(PyObject *self) {
    EntryGenerator *g = as_entry_generator(self);
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (g->finished) return nullptr;
    if (!zelvo::enter_recursive_call(zelvo::while_calling)) return nullptr;
    g->running = true;
    PyObject *pair = zelvo::guard([&]() -> PyObject * {
        zelvo::check_signals();
        return next_entry(g).release().ptr();
    });
    if (pair == nullptr) g->finished = true;  // at the end, or after an error: exhausted
    g->running = false;
    Py_LeaveRecursiveCall();
    return pair;
}

int entry_generator_traverse(PyObject *self, visitproc visit, void *arg) {
    EntryGenerator *g = as_entry_generator(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->processor);
    Py_VISIT(g->data);
    Py_VISIT(g->index);
    Py_VISIT(g->locations);
    Py_VISIT(g->entries);
    return 0;
}

int entry_generator_clear(PyObject *self) {
    EntryGenerator *g = as_entry_generator(self);
    Py_CLEAR(g->processor);
    Py_CLEAR(g->data);
    Py_CLEAR(g->index);
    Py_CLEAR(g->locations);
    Py_CLEAR(g->entries);
    return 0;
}

void entry_generator_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    entry_generator_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *entry_generator_repr(PyObject *self) {
    return PyUnicode_FromFormat("<generator object Processor._iter_mutable_mapping at %p>", self);
}

PyObject *entry_generator_name(PyObject *, void *) { return Py_NewRef(ZELVO_ID(_iter_mutable_mapping)); }
PyObject *entry_generator_qualname(PyObject *, void *) { return Py_NewRef(ZELVO_STR("Processor._iter_mutable_mapping")); }

PyGetSetDef entry_generator_getset[] = {
    {"__name__", entry_generator_name, nullptr, nullptr, nullptr},
    {"__qualname__", entry_generator_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot entry_generator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(entry_generator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(entry_generator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(entry_generator_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(entry_generator_repr)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(entry_generator_iternext)},
    {Py_tp_getset, entry_generator_getset},
    {0, nullptr},
};

PyType_Spec entry_generator_spec = {
    "zelvo.utils.yaml.markup.generator", sizeof(EntryGenerator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, entry_generator_slots,
};

struct IterMutableMapping {
    static constexpr const char *signature = "_iter_mutable_mapping(self, data, index, locations=None)";
    static constexpr const char *doc =
        "The entries of the mapping `data` with resolved keys and walked values, as a generator of pairs.";

    static py::object call(zelvo::Args a) {
        auto *g = PyObject_GC_New(EntryGenerator, state.entry_generator_type.type());
        if (g == nullptr) zelvo::throw_python();
        g->processor = Py_NewRef(a[0].ptr());
        g->data = Py_NewRef(a[1].ptr());
        g->index = Py_NewRef(a[2].ptr());
        g->locations = Py_NewRef(a[3].ptr());
        g->entries = nullptr;
        g->next = 0;
        g->running = g->finished = false;
        PyObject_GC_Track(g);
        return zelvo::steal(reinterpret_cast<PyObject *>(g));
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
//
// How the loop ends.  Each pass resolves one markup; the loop ends when no seeker finds one, or when
// an actioner gives a value that is not a string.  A loop that would never end is stopped:
// - when it is proved endless: a text met again while every pass since that text read nothing but
//   the text, the environment and the command-line values (the processor's own seekers and an
//   actioner of its own for `%ENV`, `%CLI` or `%ENC`): each later pass repeats the same texts;
// - else by two limits, as the interpreter bounds recursion: at most `max_passes` passes for one
//   string, and a text that grows by at most `max_growth` characters.
// All three raise RecursionError.  A prompt, an include or a callable may give something else next
// time, and so may a seeker or actioner that is not the processor's own: they end no proof.

constexpr int max_passes = 1000;
constexpr Py_ssize_t max_growth = 10'000'000;

// The markups that the processor's own methods resolve; `repeatable` when a pass reads nothing but
// the text, the environment and the command-line values, so that the same text gives the same pass.
enum class Kind { reference, env, include, ask, enc, cli, callable, extend_list };

struct KnownKind {
    Kind kind;
    const char *seeker, *actioner;
    bool repeatable;
};

const KnownKind known_kinds[] = {
    {Kind::reference, "match_reference_markup", "p_reference_markup", true},
    {Kind::env, "match_env_markup", "p_environ_markup", true},
    {Kind::include, "match_include_file_markup", "p_file_markup", false},
    {Kind::ask, "match_ask_markup", "p_ask_markup", false},
    {Kind::enc, "match_enc_markup", "p_enc_markup", true},
    {Kind::cli, "match_cli_markup", "p_cli_markup", true},
    {Kind::callable, "match_callable_markup", "p_callable_markup", false},
    {Kind::extend_list, "match_extend_list_markup", "p_extend_list_markup", true},
};

constexpr std::size_t kind_count = std::size(known_kinds);

// The functions of the class as the module body made them, per kind.
zelvo::Held seeker_functions[kind_count], actioner_functions[kind_count];

// Whether `method` is the processor's own function `function`, bound to `self`.
bool is_own(py::handle method, py::handle self, const zelvo::Held &function) {
    PyObject *m = method.ptr();
    return PyMethod_Check(m) && PyMethod_Self(m) == self.ptr() && PyMethod_Function(m) == function.ptr();
}

// The kind whose own seeker `seeker` is, or -1.
int own_seeker_kind(py::handle seeker, py::handle self) {
    for (std::size_t i = 0; i < kind_count; ++i)
        if (is_own(seeker, self, seeker_functions[i])) return static_cast<int>(i);
    return -1;
}

// A text as a message shows it: secrets as their markup, at most 200 characters.
py::object shown(py::handle text) {
    py::object written = as_written(text);
    if (!is_str(written) || zelvo::text_length(written) <= 200) return written;
    py::object head = zelvo::steal(PyUnicode_Substring(written.ptr(), 0, 200));
    return zelvo::format("%U...", head.ptr());
}

[[noreturn]] void resolves_to_itself(py::handle text) {
    zelvo::raise(PyExc_RecursionError, "markup resolves to itself again: %R", shown(text).ptr());
}

// Whether two texts are the same characters (no `__eq__` of a str subclass is asked).
bool same_text(py::handle a, py::handle b) {
    const int order = PyUnicode_Compare(a.ptr(), b.ptr());
    if (order == -1 && PyErr_Occurred()) zelvo::throw_python();
    return order == 0;
}

// The proof that a run of repeatable passes goes round for ever: a text met again.  One text is
// kept, replaced at every power of two passes (Brent's cycle finding): a cycle of any length is
// found within twice the passes that it took to start and go round once.
class Cycle {
public:
    void forget() { saved_ = {}; }
    // Before a repeatable pass from `text`: a run starts there unless one goes on.
    void start(py::handle text) {
        if (saved_) return;
        saved_ = zelvo::borrow(text.ptr());
        power_ = 1;
        passes_ = 0;
    }
    // After a repeatable pass that gave `text`: whether the run met it before.
    bool met_again(py::handle text) {
        ++passes_;
        if (same_text(text, saved_)) return true;
        if (passes_ == power_) {
            saved_ = zelvo::borrow(text.ptr());
            power_ *= 2;
            passes_ = 0;
        }
        return false;
    }

private:
    py::object saved_;
    long power_ = 1, passes_ = 0;
};

py::object resolve_secret(py::handle match, py::handle data, bool as_token);

struct ProcessStr {
    static constexpr const char *signature = "_process_str(self, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves every markup of the string `data` at the key path `index`, kind by kind in the order of\n"
        "the action table; returns the resolved string or the walked value that a markup stands for.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], index = a[2], locations = a[3];
        py::object data = zelvo::borrow(a[1].ptr());
        SecretScope scope;
        Cycle cycle;
        int passes = 0;
        const Py_ssize_t start_length = is_str(data) ? zelvo::text_length(data) : 0;
        static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
        for (;;) {
            zelvo::check_signals();
            // A text without "%" holds no markup: the pattern need not look.
            if (is_str(data) && PyUnicode_FindChar(data.ptr(), '%', 0, zelvo::text_length(data), 1) == -1)
                return unmask(data);
            if (call_method(state.base_pattern.get(), ZELVO_ID(search), data).is_none()) return unmask(data);
            py::object actions = attr(self, ZELVO_ID(_actions));
            py::object seeker, actioner, match;
            bool tried_own = true;  // every seeker asked in this pass is the processor's own
            zelvo::for_each(actions, [&](py::handle pair) {
                if (match) return;
                auto [s, act] = zelvo::unpack_pair(pair);
                tried_own = tried_own && own_seeker_kind(s, self) >= 0;
                py::object found = zelvo::call(s, data);
                if (!zelvo::truth(found)) return;
                seeker = s;
                actioner = act;
                match = found;
            });
            if (!match) return unmask(data);

            if (++passes > max_passes)
                zelvo::raise(PyExc_RecursionError, "markup resolution does not end: more than %d passes over %R",
                             max_passes, shown(data).ptr());
            const int kind = own_seeker_kind(seeker, self);
            const bool own = kind >= 0 && is_own(actioner, self, actioner_functions[kind]);
            const bool repeatable = tried_own && own && known_kinds[kind].repeatable && is_str(data);
            if (repeatable) {
                cycle.start(data);
            } else {
                cycle.forget();
            }
            if (own && known_kinds[kind].kind == Kind::enc) {
                // The secret stands in the text as a token while the loop goes on.
                data = resolve_secret(match, data, true);
            } else {
                data = zelvo::call_with_keywords(actioner, locations_keyword, match, data, index, locations);
            }

            if (zelvo::compare(seeker, attr(self, ZELVO_ID(match_reference_markup)), Py_EQ) &&
                (state.is_mutable_mapping(data) || state.is_iterable(data))) {
                // The document keeps a secret as its markup: a later reference reads it so and decodes it.
                if (!in_mode(self, index)) write_back(attr(self, ZELVO_ID(original)), index, as_written(data));
                return step(self, ZELVO_ID(_recurse), data, index, locations);
            }
            if (!is_str(data)) return step(self, ZELVO_ID(_recurse), data, index, locations);
            if (zelvo::text_length(data) - start_length > max_growth)
                zelvo::raise(PyExc_RecursionError,
                             "markup resolution does not end: the text grew by more than %zd characters: %R",
                             max_growth, shown(data).ptr());
            if (repeatable && cycle.met_again(data)) resolves_to_itself(data);
        }
    }
};

// ---- Processor: actioners -----------------------------------------------------------------------

constexpr const char *default_key_warning =
    "Using the default YAML encoding key since no key was specified in configuration.\n"
    "THIS IS A SHARED KEY AND IS NOT SECURE, PLEASE RUN `zelvo secret keygen` AND ADD TO YOUR zelvo.conf FILE "
    "BEFORE ENCODING ANY VALUES.";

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
        const Py_ssize_t keys_length = zelvo::text_length(keys);
        auto [start, end] = span_in(match, data);
        py::object whole = group(match, 0), path = group(match, 2);
        require_str(whole);
        require_str(path);
        py::object reference = whole;  // the reference without its keys suffix
        bool get_keys = false;
        if (PyUnicode_Tailmatch(path.ptr(), keys, 0, PY_SSIZE_T_MAX, 1) == 1) {
            get_keys = true;
            path = zelvo::steal(PyUnicode_Substring(path.ptr(), 0, zelvo::text_length(path) - keys_length));
            path = call_method(path, ZELVO_ID(rstrip), ZELVO_STR(" "));
            reference = replace(whole, keys, ZELVO_STR(""));
        } else if (PyUnicode_Tailmatch(data.ptr(), keys, end, end + keys_length, -1) == 1) {
            get_keys = true;
            end += keys_length;
            whole = zelvo::steal(PyUnicode_Substring(data.ptr(), start, end));
        }
        if (PyErr_Occurred()) zelvo::throw_python();
        if (zelvo::text_length(path) == 0) return none();  // %{.keys()}: no path is left

        // A secret in the path (a name of a list extension) is the reference's data.
        py::object written_path = path;
        path = unmask(path);
        py::object original = attr(self, ZELVO_ID(original));
        py::object value = zelvo::try_call(chainget(), original, path);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) zelvo::throw_python();
            zelvo::Caught caught;
            py::object cause = zelvo::borrow(caught.get().ptr());
            // The look-up's error would quote the secret: it is told with the secret's markup instead.
            if (path.ptr() != written_path.ptr())
                cause = zelvo::call(zelvo::borrow(PyExc_KeyError), as_written(written_path));
            zelvo::raise_from(markup_error(actioner_message("Caught error while processing markups: ", index, reference)),
                              cause);
        }

        static const Mode list_name = Mode::list_name;
        if (!in_mode(self, index, &list_name) && refused(original, index, path, value))
            zelvo::raise_instance(markup_error(actioner_message("Detected recursion markup: ", index, reference)));

        py::object stored = replace(reference, ZELVO_STR("%{"), ZELVO_STR("${"));
        py::object seen = attr(self, ZELVO_ID(markup_already_seen));
        if (start == 0 && end == zelvo::text_length(data)) {
            if (get_keys) value = call_method(value, ZELVO_ID(keys));
            call_method(seen, ZELVO_ID(setdefault), as_written(stored), value);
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
        const zelvo::Tuple steps(call_method(path, ZELVO_ID(split), ZELVO_STR(".")));
        if (steps.size() > zelvo::length(index)) return false;
        for (Py_ssize_t i = 0; i < steps.size(); ++i)
            if (!zelvo::compare(steps[i], zelvo::item(index, i), Py_EQ)) return false;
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
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object environ = attr(state.os.get(), ZELVO_ID(environ));
        py::object value = call_method(environ, ZELVO_ID(get), group(match, 2), ZELVO_STR(""));
        return replace(data, matched_text(match, data), to_str(value));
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
            // "%{" + name.strip() + "}", which fails as that concatenation does for a name that is no str.
            py::object text = zelvo::steal(PyUnicode_Concat(ZELVO_STR("%{"), call_method(name, ZELVO_ID(strip)).ptr()));
            text = zelvo::steal(PyUnicode_Concat(text.ptr(), ZELVO_STR("}")));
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

// A KeyError of an actioner's work, raised again as the MarkupError that names the markup
// (the match's whole text); any other error unwinds as it is.
[[noreturn]] void key_error_as_markup_error(py::handle index, py::handle match) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) zelvo::throw_python();
    zelvo::Caught caught;
    py::object message = actioner_message("Caught error while processing markups: ", index, group(match, 0));
    zelvo::raise_from(markup_error(message), caught.get());
}

// Whether the exception that is set belongs to the `Exception` family; clears it then.  Anything
// else (a keyboard interrupt) unwinds.
void expect_exception() { zelvo::expect_error(PyExc_Exception); }

struct PCallable {
    static constexpr const char *signature = "p_callable_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %CALLABLE{name(arguments)}: imports the callable by its dotted name and calls it with\n"
        "the arguments written in the markup; its result takes the markup's place.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], match = a[1], data = a[2], index = a[3];
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object result;
        try {
            result = resolve(self, match);
        } catch (const zelvo::PythonError &) {
            key_error_as_markup_error(index, match);
        }
        auto [start, end] = span(match);
        if (!is_str(result) && start == 0 && end == zelvo::text_length(data)) return result;
        return replace(data, matched_text(match, data), to_str(result));
    }

    static py::object resolve(py::handle self, py::handle match) {
        py::object groups = call_method(match, ZELVO_ID(groupdict));
        py::object name = get_item(groups, ZELVO_STR("method_name"));
        py::object import_from_name = attr(state.import_utils.get(), ZELVO_ID(import_from_name));
        py::object function = zelvo::call(import_from_name, name);
        // The argument text is read with its secrets as tokens (a secret is data: nothing in it is
        // rewritten) and handed over in plain text.
        py::object arguments = get_item(groups, ZELVO_STR("arguments"));
        py::object seen = attr(self, ZELVO_ID(markup_already_seen));
        if (is_str(arguments) && zelvo::contains(seen, arguments)) arguments = get_item(seen, arguments);
        if (!zelvo::truth(arguments)) return zelvo::call(function);
        if (!is_str(arguments)) return zelvo::call(function, arguments);

        // The arguments read as an expression; failing that, by the comma tokenizer; failing that,
        // as one text.  Only the reading falls back: the callable is called once, and its own errors
        // are its own.
        py::object text = arguments;
        py::object call_args, call_kwargs;
        if (read_expression(self, name, text, call_args, call_kwargs))
            return zelvo::steal(PyObject_Call(function.ptr(), call_args.ptr(), call_kwargs ? call_kwargs.ptr() : nullptr));
        py::object tokens = zelvo::try_call(attr(self, ZELVO_ID(_parse_callable_arguments)), unmask(text));
        if (tokens) tokens = py::reinterpret_steal<py::object>(PySequence_Tuple(tokens.ptr()));
        if (tokens) return zelvo::steal(PyObject_Call(function.ptr(), tokens.ptr(), nullptr));
        zelvo::Caught caught;
        if (!caught.matches(PyExc_Exception)) caught.rethrow();
        py::object message = zelvo::format("%S\nUnable to parse %S(%S), using as-is", caught.get().ptr(), name.ptr(),
                                           as_written(text).ptr());
        call_method(state.logger.get(), ZELVO_ID(debug), message);
        return zelvo::call(function, unmask(text));
    }

    // The expression way: stored references written as string literals, the call parsed, and every
    // argument taken as the literal it is (a bare name as its text).  False, with `text` the text as
    // far as it was rewritten, when the arguments cannot be read so.
    static bool read_expression(py::handle self, py::handle name, py::object &text, py::object &call_args,
                                py::object &call_kwargs) {
        py::object rewritten = text;
        py::object pattern = state.stored_reference_pattern.get();
        if (!call_method(pattern, ZELVO_ID(search), rewritten).is_none()) {
            py::object pairs = call_method(pattern, ZELVO_ID(findall), rewritten);
            zelvo::for_each(pairs, [&](py::handle pair) {
                auto [reference, path] = zelvo::unpack_pair(pair);
                rewritten = replace(rewritten, reference, zelvo::format("\"${%S}\"", path.ptr()));
            });
        }
        py::object ast = state.ast.get();
        py::object source = zelvo::format("%S(%S)", name.ptr(), unmask(rewritten).ptr());
        py::object tree = zelvo::try_call(attr(ast, ZELVO_ID(parse)), source);
        if (!tree) {
            expect_exception();
            return false;
        }
        text = rewritten;
        try {
            read_tree(self, ast, tree, call_args, call_kwargs);
        } catch (const zelvo::PythonError &) {
            expect_exception();
            return false;
        }
        return true;
    }

    static void read_tree(py::handle self, py::handle ast, py::handle tree, py::object &call_args,
                          py::object &call_kwargs) {
        py::object node_class = attr(ast, ZELVO_ID(AST)), call_class = attr(ast, ZELVO_ID(Call));
        py::object dict_class = attr(ast, ZELVO_ID(Dict)), list_class = attr(ast, ZELVO_ID(List));
        // A node's literal: its `value`, else its `id` (a bare name); anything still a node is not one.
        auto literal = [&](py::handle node) {
            py::object value = zelvo::optional_attr(node, ZELVO_ID(value));
            if (!value) value = attr(node, ZELVO_ID(id));
            if (zelvo::isinstance(value, node_class))
                zelvo::raise(PyExc_ValueError, "argument is not a literal: %R", value.ptr());
            return value;
        };
        auto constant = [&](py::handle node) {
            py::object value = attr(node, ZELVO_ID(value));
            if (zelvo::isinstance(value, node_class))
                zelvo::raise(PyExc_ValueError, "argument is not a literal: %R", value.ptr());
            return value;
        };
        py::object nodes = zelvo::steal(PySequence_List(call_method(ast, ZELVO_ID(walk), tree).ptr()));
        py::object positional = zelvo::new_list();
        py::object first_keywords;
        py::object seen = attr(self, ZELVO_ID(markup_already_seen));
        zelvo::for_each(nodes, [&](py::handle node) {
            if (!zelvo::isinstance(node, call_class)) return;
            zelvo::for_each(attr(node, ZELVO_ID(args)), [&](py::handle arg) {
                py::object value;
                if (zelvo::isinstance(arg, dict_class)) {
                    value = zelvo::new_dict();
                    const zelvo::Tuple keys(attr(arg, ZELVO_ID(keys))), values(attr(arg, ZELVO_ID(values)));
                    for (Py_ssize_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
                        if (keys[i].is_none()) zelvo::raise(PyExc_ValueError, "argument is not a literal: **");
                        zelvo::set_item(value, constant(keys[i]), constant(values[i]));
                    }
                } else if (zelvo::isinstance(arg, list_class)) {
                    value = zelvo::new_list();
                    zelvo::for_each(attr(arg, ZELVO_ID(elts)), [&](py::handle element) {
                        zelvo::check_status(PyList_Append(value.ptr(), constant(element).ptr()));
                    });
                } else {
                    value = literal(arg);
                    if (is_str(value) && zelvo::contains(seen, value)) value = get_item(seen, value);
                }
                zelvo::check_status(PyList_Append(positional.ptr(), value.ptr()));
            });
            py::object keywords = zelvo::new_dict();
            zelvo::for_each(attr(node, ZELVO_ID(keywords)), [&](py::handle keyword) {
                py::object key = attr(keyword, ZELVO_ID(arg));
                if (key.is_none()) zelvo::raise(PyExc_ValueError, "argument is not a literal: **");
                zelvo::set_item(keywords, key, literal(attr(keyword, ZELVO_ID(value))));
            });
            if (!first_keywords) first_keywords = keywords;
        });
        call_args = zelvo::steal(PyList_AsTuple(positional.ptr()));
        call_kwargs = first_keywords;
    }
};

struct ParseCallableArguments {
    static constexpr const char *signature = "_parse_callable_arguments(self, args_str)";
    static constexpr const char *doc =
        "Reads an argument text by its commas: each piece is a stored reference's value or a literal;\n"
        "a piece that is neither grows by the next piece, and is taken as text when no piece is left.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0];
        py::object text = zelvo::borrow(a[1].ptr());
        require_str(text);
        py::object result = zelvo::new_list();
        py::object seen = attr(self, ZELVO_ID(markup_already_seen));
        py::object literal_eval = attr(state.ast.get(), ZELVO_ID(literal_eval));
        Py_ssize_t size = 0;
        static PyObject *const comma = ZELVO_STR(",");
        // `text` is read as a str at each step: the methods of a str subclass may give something else.
        while (zelvo::text_length(text) > 0) {
            zelvo::check_signals();
            const Py_ssize_t length = zelvo::text_length(text);
            size = PyUnicode_FindChar(text.ptr(), ',', std::min(size + 1, length), length, 1);
            py::object token;
            if (PyUnicode_FindChar(text.ptr(), ',', 0, length, 1) == -1) {
                token = text;
                text = zelvo::str("");
            } else if (size == -1) {
                token = text;
                size = length;
            } else {
                token = zelvo::steal(PyUnicode_Substring(text.ptr(), 0, size));
            }
            py::object value;
            if (zelvo::contains(seen, token)) {
                value = call_method(seen, ZELVO_ID(get), token);
            } else {
                value = zelvo::try_call(literal_eval, token);
                if (!value) expect_exception();
            }
            if (value) {
                zelvo::check_status(PyList_Append(result.ptr(), value.ptr()));
                py::object rest =
                    zelvo::steal(PyUnicode_Substring(text.ptr(), std::min(size + 1, zelvo::text_length(text)), PY_SSIZE_T_MAX));
                text = call_method(rest, ZELVO_ID(lstrip));
                size = 0;
                continue;
            }
            if (zelvo::text_length(text) == 0) {
                zelvo::check_status(PyList_Append(result.ptr(), token.ptr()));
            } else if (size == zelvo::text_length(text)) {
                auto parts = zelvo::unpack<3>(call_method(text, ZELVO_ID(partition), comma));
                zelvo::check_status(PyList_Append(result.ptr(), call_method(parts[0], ZELVO_ID(rstrip)).ptr()));
                text = call_method(parts[2], ZELVO_ID(lstrip));
                size = 0;
            }
        }
        return result;
    }
};

struct PFile {
    static constexpr const char *signature = "p_file_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %INCLUDE{path}: loads the YAML file, through the processor's loader class (recording\n"
        "its locations) or the safe loader; a text is put in the markup's place, any other value stands\n"
        "for the whole string.";

    static py::object call(zelvo::Args a) {
        py::handle self = a[0], match = a[1], data = a[2], index = a[3], locations = a[4];
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object path = unmask(group(match, 2));
        py::object value, new_locations;
        const bool through_loader = zelvo::truth(attr(self, ZELVO_ID(_yaml_loader_cls)));
        try {
            if (through_loader) {
                new_locations = locations.is_none() ? zelvo::borrow(Py_None) : zelvo::new_dict();
                // dict(self.kwargs): the keywords of a call must be a dict of their own.
                py::object options = zelvo::call(zelvo::type_handle(&PyDict_Type), attr(self, ZELVO_ID(kwargs)));
                py::object fresh = zelvo::steal(PyObject_Call(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())),
                                                              zelvo::tuple_of().ptr(), options.ptr()));
                static PyObject *const processor_keyword = zelvo::keyword_names({"markupprocessor"});
                static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
                py::object loader = zelvo::call_with_keywords(attr(self, ZELVO_ID(_yaml_loader_cls)), processor_keyword, fresh);
                value = zelvo::call_with_keywords(attr(loader, ZELVO_ID(load)), locations_keyword, path, new_locations);
            } else {
                // Binary: PyYAML detects the encoding (UTF-8, UTF-16, with or without a byte-order mark).
                py::object file = zelvo::call(zelvo::global(ZELVO_ID(open)), path, ZELVO_STR("rb"));
                if (!zelvo::with_context(file, [&](py::handle opened) {
                        value = call_method(state.yaml.get(), ZELVO_ID(safe_load), opened);
                    }))
                    zelvo::raise_unbound_local("value");
            }
        } catch (const zelvo::PythonError &) {
            key_error_as_markup_error(index, match);
        }
        if (through_loader && !locations.is_none()) {
            // The included file's locations go where the string stands; a tree without an entry
            // there (content that an include or a callable produced) gets nothing.
            py::object entry = zelvo::try_call(chainget(), locations, index);
            if (entry && PyObject_SetItem(entry.ptr(), as_written(data).ptr(), new_locations.ptr()) < 0) entry = {};
            if (!entry) zelvo::expect_error(PyExc_KeyError);
        }
        if (!is_str(value)) return value;
        return replace(data, matched_text(match, data), value);
    }
};

// print(prompt_text, end=""), then input(): the built-ins as they are bound now.
struct AskForInput {
    static constexpr const char *signature = "ask_for_input(prompt_text)";
    static constexpr const char *doc =
        "Writes `prompt_text` to standard output and returns the next line of standard input.";

    static py::object call(zelvo::Args a) {
        py::object builtins = zelvo::import("builtins");
        static PyObject *const end_keyword = zelvo::keyword_names({"end"});
        zelvo::call_with_keywords(attr(builtins, ZELVO_ID(print)), end_keyword, a[0], ZELVO_STR(""));
        return zelvo::call(attr(builtins, ZELVO_ID(input)));
    }
};

struct PAsk {
    static constexpr const char *signature = "p_ask_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %ASK{text}: asks at the terminal for the value of the string's key path (with the\n"
        "markup's text) and puts the answer in the markup's place.";

    static py::object call(zelvo::Args a) {
        py::handle match = a[1], data = a[2], index = a[3];
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object lines = zelvo::call(state.wrap_split.get(), dotted(index));
        py::object wrapped = zelvo::steal(PyUnicode_Join(ZELVO_STR("\n"), lines.ptr()));
        py::object prompt = zelvo::format("\nEnter value for %S", wrapped.ptr());
        py::object text = group(match, 2);
        if (zelvo::truth(text)) prompt = zelvo::format("%S\n%S", prompt.ptr(), as_written(text).ptr());
        prompt = zelvo::format("%S: ", prompt.ptr());
        static PyObject *const prompt_keyword = zelvo::keyword_names({"prompt_text"});
        py::object answer = zelvo::call_with_keywords(state.ask_for_input.get(), prompt_keyword, prompt);
        return replace(data, matched_text(match, data), to_str(answer));
    }
};

// The %ENC markup resolved in `data`: every occurrence of the markup text becomes the secret's plain
// text, or, `as_token`, a token that stands for it while the loop goes on.
py::object resolve_secret(py::handle match, py::handle data, bool as_token) {
    if (unmatched(match, data)) return zelvo::borrow(data.ptr());
    py::object encoded = unmask(group(match, 2)), prefix = group(match, 4);
    // No secret is made from empty text: the string stays as it is.
    if (!zelvo::truth(encoded)) return zelvo::borrow(data.ptr());
    py::object kwargs = zelvo::new_dict();
    zelvo::set_item(kwargs, ZELVO_STR("secret_string"), encoded);
    if (zelvo::truth(prefix)) zelvo::set_item(kwargs, ZELVO_STR("prefix"), prefix);
    py::object secret = zelvo::steal(PyObject_Call(state.secret_string.get().ptr(), zelvo::tuple_of().ptr(), kwargs.ptr()));
    py::object representer = attr(secret, ZELVO_ID(representer));
    py::object key = attr(representer, ZELVO_ID(key));
    if (zelvo::compare(key, attr(representer, ZELVO_ID(DEFAULT_KEY)), Py_EQ)) {
        py::object cls = attr(representer, ZELVO_ID(__class__));
        if (!zelvo::truth(attr(cls, ZELVO_ID(LOGGED_KEY_WARNING)))) {
            call_method(state.logger.get(), ZELVO_ID(warning), zelvo::str(default_key_warning));
            set_attr(cls, ZELVO_ID(LOGGED_KEY_WARNING), zelvo::borrow(Py_True));
        }
    }
    py::object value = to_str(attr(secret, ZELVO_ID(plaintext)));
    py::object markup = matched_text(match, data);
    return replace(data, markup, as_token ? SecretScope::add(value, markup) : value);
}

struct PEnc {
    static constexpr const char *signature = "p_enc_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %ENC{text} and %ENC{text, prefix=name}: every occurrence of the markup becomes the\n"
        "secret's plain text.";

    static py::object call(zelvo::Args a) { return resolve_secret(a[1], a[2], false); }
};

struct PCli {
    static constexpr const char *signature = "p_cli_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %CLI{key} and %CLI{key, default=value} from the command-line options read when the\n"
        "processor was made: a bracketed list becomes a list, a number a number.";

    // The value read as data: its secrets, if it came from a default that holds some, are plain text
    // for the list form and the numbers, and stand as tokens again in the texts that it gives.
    static py::object call(zelvo::Args a) {
        py::handle self = a[0], match = a[1], data = a[2];
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object groups = call_method(match, ZELVO_ID(groupdict));
        py::object key = unmask(get_item(groups, ZELVO_STR("cli_key")));
        py::object written_fallback = get_item(groups, ZELVO_STR("default"));
        if (!zelvo::truth(written_fallback)) written_fallback = zelvo::str("");
        const Unmasked fallback(written_fallback);
        py::object value = call_method(attr(self, ZELVO_ID(arguments)), ZELVO_ID(get), key, fallback.plain());
        if (!is_str(value)) return value;
        const bool secret = value.ptr() == fallback.plain().ptr() && fallback.has_secrets();
        py::object str_to_number = attr(state.utils.get(), ZELVO_ID(str_to_number));
        py::object list_pattern = state.list_pattern.get();
        if (zelvo::truth(call_method(list_pattern, ZELVO_ID(match), value))) {
            py::object found = call_method(list_pattern, ZELVO_ID(search), value);
            if (secret) return secret_list(fallback, found, str_to_number);
            py::object pieces = call_method(group(found, 1), ZELVO_ID(split), ZELVO_STR(","));
            py::object values = zelvo::new_list();
            zelvo::for_each(pieces, [&](py::handle piece) {
                if (!zelvo::truth(piece)) return;
                py::object item = zelvo::call(str_to_number, call_method(piece, ZELVO_ID(strip)));
                zelvo::check_status(PyList_Append(values.ptr(), item.ptr()));
            });
            return values;
        }
        py::object text = replace(data, matched_text(match, data), secret ? written_fallback : value);
        return number_or_text(str_to_number, text);
    }

    // str_to_number of the plain text of `text`: the number, or `text` itself, its secrets as tokens.
    static py::object number_or_text(py::handle str_to_number, py::handle text) {
        py::object plain = unmask(text);
        py::object result = zelvo::call(str_to_number, plain);
        if (is_str(result) && same_text(result, plain)) return zelvo::borrow(text.ptr());
        return result;
    }

    // The list form of a default that holds secrets: the items as the plain text gives them, the
    // texts among them with their secrets as tokens.
    static py::object secret_list(const Unmasked &fallback, py::handle found, py::handle str_to_number) {
        auto [start, end] = zelvo::unpack_pair(call_method(found, ZELVO_ID(span), zelvo::integer(1)));
        const Py_ssize_t first = PyLong_AsSsize_t(start.ptr()), last = PyLong_AsSsize_t(end.ptr());
        if (PyErr_Occurred()) zelvo::throw_python();
        const Py_ssize_t n = zelvo::text_length(fallback.plain());
        Py_ssize_t at = std::clamp<Py_ssize_t>(first, 0, n);
        py::object inside = zelvo::steal(PyUnicode_Substring(fallback.plain().ptr(), at, std::clamp<Py_ssize_t>(last, at, n)));
        py::object values = zelvo::new_list();
        zelvo::for_each(zelvo::steal(PyUnicode_Split(inside.ptr(), ZELVO_STR(","), -1)), [&](py::handle piece) {
            const Py_ssize_t size = zelvo::text_length(piece);
            if (size > 0) {
                py::object stripped = call_method(piece, ZELVO_ID(strip));
                const Py_ssize_t lead = size - zelvo::text_length(call_method(piece, ZELVO_ID(lstrip)));
                py::object item = zelvo::call(str_to_number, stripped);
                if (is_str(item) && same_text(item, stripped))
                    item = fallback.masked(at + lead, at + lead + zelvo::text_length(stripped));
                zelvo::check_status(PyList_Append(values.ptr(), item.ptr()));
            }
            at += size + 1;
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

    m.def<AskForInput>();

    state.is_mutable_mapping.reset(m.get("MutableMapping"));
    state.is_iterable.reset(m.get("Iterable"));
    state.mapping.set(import_from("collections.abc", "Mapping"));
    state.hashable.set(attr(m.get("typing"), ZELVO_ID(Hashable)));
    state.entry_generator_type.set(zelvo::steal(PyType_FromSpec(&entry_generator_spec)));

    py::object argv = zelvo::steal(PySequence_GetSlice(attr(sys, ZELVO_ID(argv)).ptr(), 1, PY_SSIZE_T_MAX));
    m.set("Processor", zelvo::ClassBuilder("Processor", zelvo::tuple_of(), processor_doc)
                           .attr("argv", zelvo::steal(PySequence_List(argv.ptr())))
                           .method<Init>()
                           .method<Call>()
                           .method<Recurse>()
                           .method<IterMutableMapping>()
                           .method<ProcessMutableMapping>()
                           .method<ProcessIterable>()
                           .method<ParseCallableArguments>()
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
                           .method<PCallable>()
                           .method<PFile>()
                           .method<PEnviron>()
                           .method<PAsk>()
                           .method<PEnc>()
                           .method<PCli>()
                           .method<PExtendList>()
                           .build());
    py::object namespace_ = attr(m.get("Processor"), ZELVO_ID(__dict__));
    for (std::size_t i = 0; i < kind_count; ++i) {
        seeker_functions[i].set(get_item(namespace_, zelvo::str(known_kinds[i].seeker)));
        actioner_functions[i].set(get_item(namespace_, zelvo::str(known_kinds[i].actioner)));
    }
}

}  // namespace

ZELVO_MODULE(markup, body)
