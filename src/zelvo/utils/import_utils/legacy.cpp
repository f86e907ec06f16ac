// zelvo.utils.import_utils.legacy: the import hook that serves modules under legacy names.
// `LegacyImporter` is a finder used as a class (never instantiated): its translation rules are
// class attributes that start empty, and the class object itself goes on sys.meta_path.  For a
// legacy name that translates to an existing module it hands out a `LegacyLoader`, which imports
// the current module, enters every loaded module under its legacy name in sys.modules and makes
// the legacy name's entry the current module itself.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup sys{"sys"};
    zelvo::Lookup find_spec{"find_spec"};
    zelvo::Lookup module_spec{"ModuleSpec"};
    zelvo::Lookup legacy_loader{"LegacyLoader"};
    zelvo::Lookup legacy_importer{"LegacyImporter"};
};
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::attr;
using zelvo::call;
using zelvo::call_method;
using zelvo::get_item;

constexpr const char *undocumented = "undocumented, do not use";

// Whether `name` starts with `pattern` followed by ".".
bool starts_with_prefix(py::handle name, py::handle pattern) {
    PyObject *n = name.ptr(), *p = pattern.ptr();
    if (PyUnicode_CheckExact(n) && PyUnicode_CheckExact(p)) {  // the usual case, without a new text
        const Py_ssize_t length = zelvo::text_length(pattern);
        return zelvo::text_length(name) > length && zelvo::char_at(name, length) == '.' &&
               zelvo::check_size(PyUnicode_Tailmatch(n, p, 0, length, -1)) == 1;
    }
    py::object prefix = zelvo::steal(PyNumber_Add(p, ZELVO_STR(".")));
    return zelvo::truth(call_method(name, ZELVO_ID(startswith), prefix));
}

// The translation of `name` by a map of names and prefixes and a list of translators, or None:
// the exact key first, then the first key (in the map's order) that is a dotted prefix of `name`,
// then the first translator whose answer is not None.
py::object translate_by(py::handle name, py::handle map, py::handle translators) {
    if (zelvo::contains(map, name)) return get_item(map, name);
    py::object found;
    zelvo::for_each(map, [&](py::handle pattern) {
        if (found || !starts_with_prefix(name, pattern)) return;
        found = call_method(name, ZELVO_ID(replace), pattern, get_item(map, pattern), zelvo::integer(1));
    });
    if (found) return found;
    zelvo::for_each(translators, [&](py::handle translator) {
        if (!found) {
            py::object result = call(translator, name);
            if (!result.is_none()) found = std::move(result);
        }
    });
    return found ? found : zelvo::none();
}

// ---- LegacyImporter -----------------------------------------------------------------------------

constexpr const char *legacy_importer_doc =
    "LegacyImporter\n"
    "\n"
    "    Import hook that lets users keep legacy imports in their code: old import\n"
    "    statements are translated into new ones, so that for example\n"
    "\n"
    "        from legacy.package.path import X\n"
    "\n"
    "    is served as\n"
    "\n"
    "        from new_package.path import X\n"
    "\n"
    "    The class itself is the hook on sys.meta_path and its rules are class\n"
    "    attributes: do not tamper with it.\n"
    "    ";

struct Translate {
    static constexpr const char *signature = "translate(cls, name)";
    static constexpr const char *doc = "translates an old import string to a new import string";

    static py::object call(zelvo::ArgsOf<Translate> a) {
        py::handle cls = a.get<"cls">();
        return translate_by(a.get<"name">(), attr(cls, ZELVO_ID(_importmap)), attr(cls, ZELVO_ID(_custom_translators)));
    }
};

struct ReverseTranslate {
    static constexpr const char *signature = "reverse_translate(cls, name)";
    static constexpr const char *doc = "translates a new import string to an old import string";

    static py::object call(zelvo::ArgsOf<ReverseTranslate> a) {
        py::handle cls = a.get<"cls">();
        return translate_by(a.get<"name">(), attr(cls, ZELVO_ID(_reverse_importmap)),
                            attr(cls, ZELVO_ID(_custom_reverse_translators)));
    }
};

// Refuses positional arguments that are not exactly two callables, with the error of the check
// that failed as the context of the registration error.
void check_translators(py::handle args) {
    try {
        auto [translator, reverse_translator] = zelvo::unpack_pair(args);
        if (!PyCallable_Check(translator.ptr()) || !PyCallable_Check(reverse_translator.ptr()))
            zelvo::raise_instance(call(py::handle(PyExc_AssertionError)));
    } catch (const zelvo::PythonError &) {
        zelvo::Caught failed_check;
        if (!failed_check.matches(PyExc_ValueError) && !failed_check.matches(PyExc_AssertionError))
            failed_check.rethrow();
        py::object message = zelvo::format(
            "Must supply two functions to register: \n  - one to translate from legacy to modern\n"
            "  - one to translate from modern to legacy\nGot: %R",
            args.ptr());
        zelvo::raise_during(call(py::handle(PyExc_ValueError), message), failed_check.get());
    }
}

struct Register {
    static constexpr const char *signature = "register(cls, *args, **kwargs)";
    static constexpr const char *doc =
        "registers a new import mapping\n"
        "\n"
        "        Each keyword pair maps a legacy name (or prefix) to its new name;\n"
        "        dotted names are passed by unpacking a mapping.  Alternatively, two\n"
        "        translator functions may be given positionally: the first translates\n"
        "        a legacy name to a new one, the second a new name to a legacy one;\n"
        "        each returns None for names that it does not translate.\n"
        "\n"
        "        Examples:\n"
        "            LegacyImporter.register(legacy='new_package')\n"
        "            LegacyImporter.register(**{'legacy.package': 'new_package'})\n"
        "            LegacyImporter.register(legacy_to_new, new_to_legacy)\n"
        "        ";

    static py::object call(zelvo::ArgsOf<Register> a) {
        py::handle cls = a.get<"cls">(), args = a.get<"args">(), kwargs = a.get<"kwargs">();
        if (zelvo::size(args) > 0) {
            check_translators(args);
            call_method(attr(cls, ZELVO_ID(_custom_translators)), ZELVO_ID(append), zelvo::item(args, 0));
            call_method(attr(cls, ZELVO_ID(_custom_reverse_translators)), ZELVO_ID(append), zelvo::item(args, 1));
        }
        if (zelvo::size(kwargs) > 0) {
            call_method(attr(cls, ZELVO_ID(_importmap)), ZELVO_ID(update), kwargs);
            // The inverted mapping is complete before it is applied: the last legacy name of a
            // current name wins.
            py::object reverse = zelvo::new_dict();
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *value = nullptr;
            while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) zelvo::set_item(reverse, value, key);
            call_method(attr(cls, ZELVO_ID(_reverse_importmap)), ZELVO_ID(update), reverse);
        }
        return zelvo::none();
    }
};

struct FindSpec {
    static constexpr const char *signature = "find_spec(cls, name, path=None, target=None)";
    static constexpr const char *doc = undocumented;

    static py::object call(zelvo::ArgsOf<FindSpec> a) {
        py::handle cls = a.get<"cls">(), name = a.get<"name">();
        py::object translated = call_method(cls, ZELVO_ID(translate), name);
        if (translated.is_none()) return translated;
        // The module as imported now only proves that it exists.
        if (zelvo::call(state.find_spec.get(), translated).is_none()) return zelvo::none();
        static PyObject *const names = zelvo::keyword_names({"name", "loader"});
        py::object loader = zelvo::call(state.legacy_loader.get(), translated);
        return zelvo::call_with_keywords(state.module_spec.get(), names, name, loader);
    }
};

struct InvalidateCaches {
    static constexpr const char *signature = "invalidate_caches(cls)";
    static constexpr const char *doc = undocumented;

    static py::object call(zelvo::ArgsOf<InvalidateCaches>) { return zelvo::none(); }
};

struct Install {
    static constexpr const char *signature = "install(cls)";
    static constexpr const char *doc = undocumented;

    static py::object call(zelvo::ArgsOf<Install> a) {
        py::object meta_path = attr(state.sys.get(), ZELVO_ID(meta_path));
        py::handle cls = a.get<"cls">();
        if (!zelvo::in_sequence(cls, meta_path)) call_method(meta_path, ZELVO_ID(insert), zelvo::integer(0), cls);
        return zelvo::none();
    }
};

// ---- LegacyLoader -------------------------------------------------------------------------------

struct LoaderInit {
    static constexpr const char *signature = "__init__(self, module_name)";

    static py::object call(zelvo::ArgsOf<LoaderInit> a) {
        zelvo::set_attr(a.get<"self">(), ZELVO_ID(_module_name), a.get<"module_name">());
        return zelvo::none();
    }
};

struct ExecModule {
    static constexpr const char *signature = "exec_module(self, legacy_module)";
    static constexpr const char *doc = undocumented;

    static py::object call(zelvo::ArgsOf<ExecModule> a) {
        py::object modules = attr(state.sys.get(), ZELVO_ID(modules));
        py::object importer = state.legacy_importer.get();
        // A snapshot: modules imported meanwhile (by a translator) do not disturb the loop.
        py::object names = zelvo::steal(PySequence_List(modules.ptr()));
        zelvo::for_each(names, [&](py::handle name) {
            py::object reverse_translated = call_method(importer, ZELVO_ID(reverse_translate), name);
            if (!reverse_translated.is_none()) zelvo::set_item(modules, reverse_translated, get_item(modules, name));
        });
        py::object current = get_item(modules, attr(a.get<"self">(), ZELVO_ID(_module_name)));
        zelvo::set_item(modules, attr(a.get<"legacy_module">(), ZELVO_ID(__name__)), current);
        return zelvo::none();
    }
};

struct CreateModule {
    static constexpr const char *signature = "create_module(self, spec)";
    static constexpr const char *doc = undocumented;

    static py::object call(zelvo::ArgsOf<CreateModule> a) {
        zelvo::call(zelvo::global(ZELVO_ID(__import__)), attr(a.get<"self">(), ZELVO_ID(_module_name)));
        return zelvo::none();  // None: the import system makes the legacy module itself
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "The import hook that serves modules under legacy names: LegacyImporter translates a legacy\n"
    "module name to its current one by the tables registered with it, and LegacyLoader enters the\n"
    "current modules in sys.modules under their legacy names.  Importing this module installs\n"
    "nothing; zelvo.utils.__brevant__ registers the tables and puts the hook on sys.meta_path.\n";

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    using zelvo::import;
    using zelvo::import_from;
    m.set("sys", import("sys"));
    py::object logging = import("logging");
    m.set("logging", logging);
    m.set("find_spec", import_from("importlib.util", "find_spec"));
    m.set("Loader", import_from("importlib.abc", "Loader"));
    m.set("MetaPathFinder", import_from("importlib.abc", "MetaPathFinder"));
    m.set("ModuleSpec", import_from("importlib.machinery", "ModuleSpec"));
    m.set_logger(logging);

    m.set("LegacyLoader",
          zelvo::ClassBuilder("LegacyLoader", zelvo::tuple_of(m.get("Loader")),
                              "LegacyLoader\n\n    Import Loader, ditches the old module creation process and replaces it\n"
                              "    with actual new module\n    ")
              .method<LoaderInit>()
              .method<ExecModule>()
              .method<CreateModule>()
              .build());

    m.set("LegacyImporter", zelvo::ClassBuilder("LegacyImporter", zelvo::tuple_of(m.get("MetaPathFinder")),
                                                legacy_importer_doc)
                                .attr("_importmap", zelvo::new_dict())
                                .attr("_reverse_importmap", zelvo::new_dict())
                                .attr("_custom_translators", zelvo::new_list())
                                .attr("_custom_reverse_translators", zelvo::new_list())
                                .classmethod<Translate>()
                                .classmethod<ReverseTranslate>()
                                .classmethod<Register>()
                                .classmethod<FindSpec>()
                                .classmethod<InvalidateCaches>()
                                .classmethod<Install>()
                                .build());
}

}  // namespace

ZELVO_MODULE(legacy, body)
