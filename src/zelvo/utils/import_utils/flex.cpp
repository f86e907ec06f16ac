// zelvo.utils.import_utils.flex: `FlexImporter`, a loader of modules from whatever stands for one -
// the name of a loaded module, a module object, the path of a source file (executed as a new
// module named after the file, its directory added to the module search path) or an importable
// dotted name.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup os{"os"};
    zelvo::Lookup sys{"sys"};
    zelvo::Lookup types{"types"};
    zelvo::Lookup import_module{"import_module"};
    zelvo::Lookup source_file_loader{"SourceFileLoader"};
    zelvo::Logger logger;
};
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::attr;
using zelvo::call_method;

// `format % value`, as the `%` operator formats.
py::object percent(PyObject *format, py::handle value) {
    // A tuple on the right side of `%` is taken as the argument list, not as one value: ("a",)
    // fills a single %s with a, while ("a", "b") raises TypeError.
    return zelvo::steal(PyNumber_Remainder(format, value.ptr()));
}


py::object os_path() { return attr(state.os.get(), ZELVO_ID(path)); }

// Puts back what sys.modules held under `name` before a load that failed, while the entry is
// still the module of that load, keeping the load's exception.
[[noreturn]] void restore_entry(py::handle modules, py::handle name, py::handle module, const py::object &previous) {
    // Takes the load's exception aside first: the lookups and updates below must not run with a
    // Python exception pending.
    zelvo::Caught error;
    // A new reference, or null with an error set when the entry is gone. Null cannot equal
    // `module`, so nothing is restored then, and Py_XDECREF accepts it.
    PyObject *entry = PyObject_GetItem(modules.ptr(), name.ptr());
    // Compared by identity: if the executed code put another object under its own name, that
    // object stays.
    if (entry == module.ptr()) {
        // An empty `previous` means the name was absent before the load, so the entry is deleted
        // rather than set.
        const int status = previous ? PyObject_SetItem(modules.ptr(), name.ptr(), previous.ptr())
                                    : PyObject_DelItem(modules.ptr(), name.ptr());
        // A failed restore is dropped, so that the caller sees why the load failed and not why the
        // cleanup did.
        if (status < 0) PyErr_Clear();
    }
    Py_XDECREF(entry);
    PyErr_Clear();
    error.rethrow();
}

// ---- FlexImporter -------------------------------------------------------------------------------

constexpr const char *flex_importer_doc =
    "FlexImporter\n"
    "\n"
    "    Flexible module loader: its load() loads a module from an arbitrary file,\n"
    "    from an absolute module name (imported or not) or from a module object.\n"
    "\n"
    "    Attributes:\n"
    "        module_prefix (str): prefix given to the name of a module loaded from a\n"
    "            file; only used when a file outside the module search path is loaded.\n"
    "    ";

// Stores the prefix in the form that load_module_from_file needs, which joins it to the file's
// name without a separator: "plugins" becomes "plugins.", while "plugins." and "" stay as they
// are.
struct Init {
    static constexpr const char *signature = "__init__(self, module_prefix='')";

    static py::object call(zelvo::ArgsOf<Init> a) {
        py::object prefix = zelvo::borrow(a.get<"module_prefix">().ptr());
        // Emptiness is tested first: "" does not end with a dot either, and would turn into ".",
        // giving names such as ".tool".
        if (zelvo::truth(prefix) && !zelvo::truth(call_method(prefix, ZELVO_ID(endswith), ZELVO_STR("."))))
            prefix = zelvo::steal(PyNumber_Add(prefix.ptr(), ZELVO_STR(".")));
        zelvo::set_attr(a.get<"self">(), ZELVO_ID(module_prefix), prefix);
        return zelvo::none();
    }
};

// The module that `obj` names, imported by name (what load tries last); a module that is not found
// is reported in our words, without the underlying error.
py::object import_by_name(py::handle obj) {
    py::object module = zelvo::try_call(state.import_module.get(), obj);
    if (module) return module;
    zelvo::Caught error;
    // Other failures, such as a SyntaxError inside a module that was found, reach the caller
    // unchanged.
    if (!error.matches(PyExc_ModuleNotFoundError)) error.rethrow();
    py::object message =
        percent(ZELVO_STR("failure to load %s.\n> Did you provide a valid file or module name?"), obj);
    // The type raised is plain Exception, so a caller's `except ImportError` does not catch it.
    zelvo::raise_from_none(zelvo::call(py::handle(PyExc_Exception), message), error.get());
}

// The order of the tests decides what an ambiguous text means: a key of sys.modules wins over a
// file of that name, and a file wins over an importable module. A path is normally not such a key,
// since a file is entered under its module name, so loading the same path twice executes the file
// twice.
struct Load {
    static constexpr const char *signature = "load(self, obj)";
    static constexpr const char *doc =
        "Load object into module\n"
        "\n"
        "        Args:\n"
        "            job: something that represents a module: a file, a module object,\n"
        "                 the name of a loaded module or an absolute module path\n"
        "\n"
        "        Returns:\n"
        "            module object\n"
        "        ";

    static py::object call(zelvo::ArgsOf<Load> a) {
        py::handle self = a.get<"self">(), obj = a.get<"obj">();
        state.logger.debug(percent(ZELVO_STR("Loading: %s"), obj));
        py::object modules = attr(state.sys.get(), ZELVO_ID(modules));
        py::object module;
        // This is a dictionary lookup, so `obj` must be hashable; a list raises TypeError here.
        if (zelvo::contains(modules, obj)) {
            module = zelvo::get_item(modules, obj);
        } else if (zelvo::isinstance(obj, attr(state.types.get(), ZELVO_ID(ModuleType)))) {
            module = zelvo::borrow(obj.ptr());
        } else if (zelvo::truth(call_method(os_path(), ZELVO_ID(isfile), obj))) {
            // Called through the instance, so a subclass that overrides load_module_from_file is
            // respected.
            module = call_method(self, ZELVO_ID(load_module_from_file), obj);
            zelvo::call(zelvo::global(ZELVO_ID(print)), module);
        } else {
            module = import_by_name(obj);
        }
        state.logger.debug(zelvo::format("Loaded: %R", module.ptr()));
        return module;
    }
};

// With the prefix "plugins.", the target "/opt/jobs/tool.v2.py" adds "/opt/jobs" to sys.path and
// gives the base "tool.v2.py", the name "tool.v2" (only the last extension is cut) and the module
// "plugins.tool.v2".
struct LoadModuleFromFile {
    static constexpr const char *signature = "load_module_from_file(self, target)";
    static constexpr const char *doc =
        "load module from file\n"
        "\n"
        "        Loads a target file from outside the module search path into a module\n"
        "        object, and adds the module's location to the search path.\n"
        "\n"
        "        Args:\n"
        "            target (str): full path and name of the script\n"
        "\n"
        "        Returns:\n"
        "            module\n"
        "        ";

    static py::object call(zelvo::ArgsOf<LoadModuleFromFile> a) {
        py::handle self = a.get<"self">();
        py::object path = os_path();
        // The home directory is expanded before abspath, which would otherwise treat "~" as a
        // directory below the current one.
        py::object expanded = call_method(path, ZELVO_ID(expanduser), a.get<"target">());
        py::object target = call_method(path, ZELVO_ID(abspath), expanded);

        py::object directory = call_method(path, ZELVO_ID(dirname), target);
        py::object search_path = attr(state.sys.get(), ZELVO_ID(path));
        // Done before execution, so that the file can import its neighbours. Appending lets
        // earlier entries win, and the directory stays on the path even if the load fails.
        if (!zelvo::in_sequence(directory, search_path)) call_method(search_path, ZELVO_ID(append), directory);

        py::object base = call_method(path, ZELVO_ID(basename), target);
        py::object name = zelvo::get_item(call_method(path, ZELVO_ID(splitext), base), zelvo::integer(0));
        py::object fullname = zelvo::steal(PyNumber_Add(attr(self, ZELVO_ID(module_prefix)).ptr(), name.ptr()));

        static PyObject *const names = zelvo::keyword_names({"fullname", "path"});
        py::object loader = zelvo::call_with_keywords(state.source_file_loader.get(), names, fullname, target);
        // The module takes its name from the loader because exec_module asks the loader for the
        // code of `__name__`, and SourceFileLoader refuses a name other than its own.
        py::object module =
            zelvo::call(attr(state.types.get(), ZELVO_ID(ModuleType)), attr(loader, ZELVO_ID(name)));
        // A bare ModuleType has no `__file__`; it is set before execution so that top-level code
        // can read it.
        zelvo::set_attr(module, ZELVO_ID(__file__), target);

        py::object modules = attr(state.sys.get(), ZELVO_ID(modules));
        py::object module_name = attr(module, ZELVO_ID(__name__));
        // Must be read before the entry is overwritten below; an empty object records that there
        // was none.
        py::object previous =
            zelvo::contains(modules, module_name) ? zelvo::get_item(modules, module_name) : py::object();
        // Entered before execution, so that code which imports this name meanwhile gets this
        // module instead of starting another load.
        zelvo::set_item(modules, module_name, module);
        // A file that fails leaves sys.modules as it found it, as the interpreter's import does:
        // a half-executed module must not pass for a loaded one later.
        if (!zelvo::try_call(attr(loader, ZELVO_ID(exec_module)), module))
            restore_entry(modules, module_name, module, previous);
        // This is the object created above, even if the file replaced its own entry in sys.modules
        // while running.
        return module;
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "The flexible module loader: FlexImporter.load gives the module that its argument stands for -\n"
    "the name of a loaded module, a module object, the path of a source file (executed as a new\n"
    "module named after the file, its directory added to the module search path) or an importable\n"
    "dotted name.\n";

// The names set here are the ones that `state` looks up, so renaming one means changing its Lookup
// too.
void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    using zelvo::import;
    m.set("os", import("os"));
    m.set("sys", import("sys"));
    m.set("types", import("types"));
    py::object logging = import("logging");
    m.set("logging", logging);
    m.set("import_module", zelvo::import_from("importlib", "import_module"));
    m.set("SourceFileLoader", zelvo::import_from("importlib.machinery", "SourceFileLoader"));
    m.set_logger(logging);

    m.set("FlexImporter", zelvo::ClassBuilder("FlexImporter", zelvo::tuple_of(), flex_importer_doc)
                              .method<Init>()
                              .method<Load>()
                              .method<LoadModuleFromFile>()
                              .build());
}

}  // namespace

ZELVO_MODULE(flex, body)
