// zelvo.utils.yaml.markup: the processor's construction, its call and the walk over nested data.
//
// Every node of the walk carries its key path: the root has the empty list, an entry of a mapping
// its parent's path followed by its resolved key, an item of any other iterable its parent's path
// followed by its position.  Strings go to the string loop (loop.cpp); mappings are rebuilt with
// their own class from a generator of resolved entries; other iterables become lists.
#include "markup.hpp"

#include <zelvo/generator.hpp>

#include <string_view>
#include <vector>

namespace markup {

// ---- Resolution modes ----

namespace {

struct ModeEntry {
    PyObject *processor;
    PyObject *index;
    Mode mode;
};

thread_local std::vector<ModeEntry> modes;

}  // namespace

ModeScope::ModeScope(py::handle processor, py::handle index, Mode mode) {
    modes.push_back({processor.ptr(), index.ptr(), mode});
}

ModeScope::~ModeScope() { modes.pop_back(); }

bool in_mode(py::handle processor, py::handle index, const Mode *only) {
    for (const ModeEntry &entry : modes)
        if (entry.processor == processor.ptr() && entry.index == index.ptr() && (only == nullptr || entry.mode == *only))
            return true;
    return false;
}

// ---- The document ----

py::object chainget() { return zelvo::attr(state.utils.get(), ZELVO_ID(chainget)); }

namespace {

// Whether a failed walk of a key path met a path that the document does not have: a missing key
// or position, or a step into a value that cannot be indexed so (content that an include or a
// callable produced has key paths that the document does not hold).
bool path_missing() { return PyErr_ExceptionMatches(PyExc_LookupError) || PyErr_ExceptionMatches(PyExc_TypeError); }

}  // namespace

py::object content_at(py::handle original, py::handle index) {
    py::object value = zelvo::try_call(chainget(), original, index);
    if (!value && path_missing()) PyErr_Clear();
    if (!value && PyErr_Occurred()) zelvo::throw_python();
    return value;
}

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

// ---- Steps of the walk ----

py::object step(py::handle self, PyObject *method, py::handle data, py::handle index, py::handle locations) {
    static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
    return zelvo::call_with_keywords(zelvo::attr(self, method), locations_keyword, data, index, locations);
}

py::object child_index(py::handle index, py::handle key) {
    py::object child = zelvo::list_copy(index);
    zelvo::check_status(PyList_Append(child.ptr(), key.ptr()));
    return child;
}

namespace {

// ---- Construction and call ----

// The constructor's parameters after self: the eight options, then the loader class.
constexpr std::size_t loader_at = kind_count;

// The option at `at` among the constructor's parameters after self.
constexpr const char *parameter_name(std::size_t at) {
    for (const MarkupKind &kind : kinds)
        if (kind.option_at == at) return kind.option;
    return "yaml_loader_cls";
}

struct Init {
    static constexpr const char *signature =
        "__init__(self, reference=True, callable=True, env_var=True, include_file=True, ask=True, encode=True, "
        "cli_var=True, extend_list=True, yaml_loader_cls=None)";
    static constexpr const char *doc = "Chooses the markups to resolve and the loader class of included files (see the class).";

    static py::object call(zelvo::ArgsOf<Init> a) {
        py::handle self = a.get<"self">();
        // The options by their names; a kind's option is read by the name its row gives.
        const std::pair<std::string_view, py::handle> options[] = {
            {"reference", a.get<"reference">()},       {"callable", a.get<"callable">()},
            {"env_var", a.get<"env_var">()},           {"include_file", a.get<"include_file">()},
            {"ask", a.get<"ask">()},                   {"encode", a.get<"encode">()},
            {"cli_var", a.get<"cli_var">()},           {"extend_list", a.get<"extend_list">()},
            {"yaml_loader_cls", a.get<"yaml_loader_cls">()},
        };
        auto option = [&](std::size_t at) -> py::handle {
            for (const auto &[name, value] : options)
                if (name == parameter_name(at)) return value;
            zelvo::raise(PyExc_SystemError, "__init__ reads no option %s", parameter_name(at));
        };
        // The names of the seekers and actioners, interned once (interning runs no Python code).
        static const auto names = [] {
            std::array<std::pair<PyObject *, PyObject *>, kind_count> interned{};
            for (std::size_t k = 0; k < kind_count; ++k)
                interned[k] = {zelvo::intern(kinds[k].seeker), zelvo::intern(kinds[k].actioner)};
            return interned;
        }();
        zelvo::set_attr(self, ZELVO_ID(_inhibit_recurse_exception), zelvo::boolean(false));
        zelvo::set_attr(self, ZELVO_ID(_yaml_loader_cls), option(loader_at));
        py::object kwargs = zelvo::new_dict();
        for (std::size_t at = 0; at <= loader_at; ++at)
            zelvo::check_status(PyDict_SetItemString(kwargs.ptr(), parameter_name(at), option(at).ptr()));
        zelvo::set_attr(self, ZELVO_ID(kwargs), kwargs);
        py::object actions = zelvo::new_list();
        zelvo::set_attr(self, ZELVO_ID(_actions), actions);
        for (const MarkupKind &kind : kinds) {
            if (!zelvo::truth(option(kind.option_at))) continue;
            if (kind.kind == Kind::cli) {
                py::object argv = zelvo::attr(self, ZELVO_ID(argv));
                py::object arguments = zelvo::call_method(state.utils.get(), ZELVO_ID(get_argv_args), argv);
                zelvo::set_attr(self, ZELVO_ID(arguments), arguments);
            }
            const std::size_t k = static_cast<std::size_t>(kind.kind);
            py::object seeker = zelvo::attr(self, names[k].first), actioner = zelvo::attr(self, names[k].second);
            zelvo::check_status(PyList_Append(actions.ptr(), zelvo::tuple_of(seeker, actioner).ptr()));
        }
        return zelvo::none();
    }
};

// Whether the signature lists the options of the table at their positions, each enabled by default,
// and the loader class last.
constexpr bool signature_lists_the_options() {
    const std::string_view signature = Init::signature;
    std::size_t from = 0;
    for (std::size_t at = 0; at <= loader_at; ++at) {
        const std::string_view name = parameter_name(at);
        const std::string_view fallback = at < loader_at ? "=True" : "=None";
        from = signature.find(name, from);
        if (from == std::string_view::npos || signature.substr(from + name.size(), fallback.size()) != fallback)
            return false;
        from += name.size();
    }
    return true;
}

static_assert(signature_lists_the_options(), "`__init__` has one parameter per option of the table");

struct Call {
    static constexpr const char *signature = "__call__(self, data, locations=None)";
    static constexpr const char *doc =
        "Resolves every markup of the document `data` and returns the resolved copy.\n\n"
        "Args:\n"
        "    data: the loaded document; its mappings come back as new mappings of their own class, its\n"
        "        other iterables as lists, secret strings and credentials as they are.\n"
        "    locations: the document's locations tree, or None; included files enter theirs into it.\n\n"
        "Raises:\n"
        "    MarkupError: for the innermost node that failed, naming its key path and text, chained to\n"
        "        the error that failed it.";

    static py::object call(zelvo::ArgsOf<Call> a) {
        py::handle self = a.get<"self">(), data = a.get<"data">();
        // Each call reports its own innermost failure, whatever an earlier call reported.
        zelvo::set_attr(self, ZELVO_ID(_inhibit_recurse_exception), zelvo::boolean(false));
        zelvo::set_attr(self, ZELVO_ID(original), data);
        zelvo::set_attr(self, ZELVO_ID(markup_already_seen), zelvo::new_dict());
        static PyObject *const locations_keyword = zelvo::keyword_names({"locations"});
        py::object recurse = zelvo::attr(self, ZELVO_ID(_recurse));
        return zelvo::call_with_keywords(recurse, locations_keyword, data, zelvo::new_list(), a.get<"locations">());
    }
};

// ---- One node ----

// `from zelvo.topology.credentials import Credentials`: taken from the module table when the module
// is there, else imported (which also raises the import's error).
py::object credentials_class() {
    static PyObject *const name = ZELVO_STR("zelvo.topology.credentials");
    PyObject *module = PyImport_GetModule(name);
    if (module == nullptr && PyErr_Occurred()) zelvo::throw_python();
    if (module != nullptr && module != Py_None) {
        py::object credentials = zelvo::optional_attr(zelvo::steal(module), ZELVO_ID(Credentials));
        if (credentials) return credentials;
    } else {
        Py_XDECREF(module);
    }
    return zelvo::import_from("zelvo.topology.credentials", "Credentials");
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
        return zelvo::call(zelvo::type_handle(&PyDict_Type), pairs);
    }
    if (state.is_iterable(data)) return step(self, ZELVO_ID(_process_iterable), data, index, locations);
    return zelvo::borrow(data.ptr());
}

struct Recurse {
    static constexpr const char *signature = "_recurse(self, data, index, locations=None)";
    static constexpr const char *doc = "Resolves one node of the document at the key path `index`.";

    static py::object call(zelvo::ArgsOf<Recurse> a) {
        py::handle self = a.get<"self">(), data = a.get<"data">(), index = a.get<"index">();
        // Imported at each node, outside the error handling: a failure propagates unwrapped.
        py::object credentials = credentials_class();
        try {
            zelvo::RecursionGuard depth(" while processing markups");
            return dispatch(self, data, index, a.get<"locations">(), credentials);
        } catch (const zelvo::PythonError &) {
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) zelvo::throw_python();
        zelvo::Caught caught;
        if (zelvo::truth(zelvo::attr(self, ZELVO_ID(_inhibit_recurse_exception)))) caught.rethrow();
        // The flag first: should the message itself fail (the text of data nested too deep to print),
        // the outer levels pass that failure on instead of trying again, level by level.
        zelvo::set_attr(self, ZELVO_ID(_inhibit_recurse_exception), zelvo::boolean(true));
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

struct MappingEntries {
    static constexpr const char *type_name = "zelvo.utils.yaml.markup.generator";

    PyObject *processor;
    PyObject *data;
    PyObject *index;
    PyObject *locations;
    PyObject *entries;  // the tuple of the entries, once started
    Py_ssize_t next_entry;  // position of the next entry

    template <class Visit> void references(Visit &&visit) {
        visit(processor);
        visit(data);
        visit(index);
        visit(locations);
        visit(entries);
    }

    // The next (key, value) pair, or a null object at the end.
    py::object next() {
        if (entries == nullptr) {
            zelvo::Tuple taken(zelvo::call_method(data, ZELVO_ID(items)));
            entries = Py_NewRef(taken.object().ptr());
        }
        zelvo::Tuple all(entries);  // the same tuple
        if (next_entry >= all.size()) return {};
        py::handle self = processor;
        auto [key, value] = zelvo::unpack_pair(all[next_entry++]);
        // A key that carries the list-extension marker is left for the merges that read it.
        if (is_str(key) && !zelvo::truth(zelvo::call_method(self, ZELVO_ID(match_extend_list_markup), key))) {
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
};

struct IterMutableMapping {
    static constexpr const char *signature = "_iter_mutable_mapping(self, data, index, locations=None)";
    static constexpr bool generator = true;
    static constexpr const char *doc =
        "The entries of the mapping `data` with resolved keys and walked values, as a generator of pairs.";

    static py::object call(zelvo::ArgsOf<IterMutableMapping> a) {
        return zelvo::new_generator<MappingEntries>(state.entry_generator_type, a.function(), [&](MappingEntries &g) {
            g.processor = Py_NewRef(a.get<"self">().ptr());
            g.data = Py_NewRef(a.get<"data">().ptr());
            g.index = Py_NewRef(a.get<"index">().ptr());
            g.locations = Py_NewRef(a.get<"locations">().ptr());
        });
    }
};

struct ProcessMutableMapping {
    static constexpr const char *signature = "_process_mutable_mapping(self, data, index, locations=None)";
    static constexpr const char *doc = "A new mapping of the class of `data` with its entries resolved.";

    static py::object call(zelvo::ArgsOf<ProcessMutableMapping> a) {
        py::handle data = a.get<"data">();
        py::object pairs =
            step(a.get<"self">(), ZELVO_ID(_iter_mutable_mapping), data, a.get<"index">(), a.get<"locations">());
        return zelvo::call(zelvo::type_handle(Py_TYPE(data.ptr())), pairs);
    }
};

struct ProcessIterable {
    static constexpr const char *signature = "_process_iterable(self, data, index, locations=None)";
    static constexpr const char *doc = "A new list of the items of `data`, each resolved.";

    static py::object call(zelvo::ArgsOf<ProcessIterable> a) {
        py::handle self = a.get<"self">(), index = a.get<"index">();
        py::handle locations = a.get<"locations">();
        py::object result = zelvo::new_list();
        Py_ssize_t i = 0;
        zelvo::for_each(a.get<"data">(), [&](py::handle item) {
            py::object walked = step(self, ZELVO_ID(_recurse), item, child_index(index, zelvo::integer(i++)), locations);
            zelvo::check_status(PyList_Append(result.ptr(), walked.ptr()));
        });
        return result;
    }
};

}  // namespace

py::object make_entry_generator_type() { return zelvo::make_generator_type<MappingEntries>(); }

void define_walk(zelvo::ClassBuilder &builder) {
    builder.method<Init>()
        .method<Call>()
        .method<Recurse>()
        .method<IterMutableMapping>()
        .method<ProcessMutableMapping>()
        .method<ProcessIterable>();
}

}  // namespace markup
