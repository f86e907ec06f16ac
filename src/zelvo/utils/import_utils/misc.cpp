// zelvo.utils.import_utils.misc: small import helpers - an object imported by its dotted name, a
// decorator that runs a function while its module is imported, the address of a host name, and a
// text wrapped into a list.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup socket{"socket"};
    zelvo::Lookup import_module{"import_module"};
};
inline State state;

// ---- import_from_name ---------------------------------------------------------------------------

// The second attempt: the module part of `name` (what stands before its last dot, or `name` itself
// when it has none), imported, and its attribute named by the part after the last dot.
py::object module_attribute(py::handle name) {
    py::object parts = zelvo::call_method(name, ZELVO_ID(rpartition), ZELVO_STR("."));
    py::object module_part = zelvo::get_item(parts, zelvo::integer(0));
    py::object attribute = zelvo::get_item(parts, zelvo::integer(2));
    py::object module = zelvo::call(state.import_module.get(), zelvo::truth(module_part) ? module_part : name);
    return zelvo::attr(module, attribute.ptr());
}

[[noreturn]] void raise_failed_import(py::handle name) {
    zelvo::Caught error;
    if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) error.rethrow();
    py::object message = zelvo::steal(PyNumber_Remainder(ZELVO_STR("Failed to import '%s'"), name.ptr()));
    zelvo::raise_from(zelvo::call(zelvo::borrow(PyExc_ImportError), message), error.get());
}

struct ImportFromName {
    static constexpr const char *signature = "import_from_name(name)";
    static constexpr const char *doc =
        "Import a module, or an object defined in a module, by its dotted name.\n"
        "\n"
        "'x.y.z' gives the module x.y.z when that imports, else the attribute z of the\n"
        "module x.y.  Raises ImportError \"Failed to import 'x.y.z'\" when neither works.";

    static py::object call(zelvo::ArgsOf<ImportFromName> a) {
        py::handle name = a.get<"name">();
        if (py::object module = zelvo::try_call(state.import_module.get(), name)) return module;
        zelvo::expect_error(PyExc_ImportError);  // dropped for good: the second attempt decides
        try {
            return module_attribute(name);
        } catch (const zelvo::PythonError &) {
            raise_failed_import(name);
        }
    }
};

// ---- on_import ----------------------------------------------------------------------------------

struct OnImport {
    static constexpr const char *signature = "on_import(f)";
    static constexpr const char *doc =
        "Decorator that calls the decorated function at once, without arguments, and\n"
        "returns it unchanged: the function runs while its module is being imported.";

    static py::object call(zelvo::ArgsOf<OnImport> a) {
        zelvo::call(a.get<"f">());
        return zelvo::borrow(a.get<"f">().ptr());
    }
};

// ---- translate_host -----------------------------------------------------------------------------

struct TranslateHost {
    static constexpr const char *signature = "translate_host(hostname)";
    static constexpr const char *doc =
        "Resolve a host name (or an address literal) and return the address text of the\n"
        "first entry that the resolver lists, of any address family.";

    static py::object call(zelvo::ArgsOf<TranslateHost> a) {
        py::object getaddrinfo = zelvo::attr(state.socket.get(), ZELVO_ID(getaddrinfo));
        py::object entries = zelvo::call(getaddrinfo, a.get<"hostname">(), py::handle(Py_None));
        // family, type, proto, canonname, sockaddr = entries[0]
        auto fields = zelvo::unpack<5>(zelvo::get_item(entries, zelvo::integer(0)));
        const py::object &sockaddr = fields[4];
        return zelvo::get_item(sockaddr, zelvo::integer(0));
    }
};

// ---- str_or_list --------------------------------------------------------------------------------

struct StrOrList {
    static constexpr const char *signature = "str_or_list(value)";
    static constexpr const char *doc =
        "Return [value] for a text (str or a subclass of it), else value itself.";

    static py::object call(zelvo::ArgsOf<StrOrList> a) {
        py::handle value = a.get<"value">();
        if (!PyUnicode_Check(value.ptr())) return zelvo::borrow(value.ptr());
        return zelvo::list_of(value);
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "Import helpers: an object imported by its dotted name (import_from_name), a decorator that runs\n"
    "a function while its module is being imported (on_import), the address of a host name\n"
    "(translate_host), and a text wrapped into a list (str_or_list).\n";

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    m.set("socket", zelvo::import("socket"));
    m.set("import_module", zelvo::import_from("importlib", "import_module"));
    m.def<ImportFromName>();
    m.def<OnImport>();
    m.def<TranslateHost>();
    m.def<StrOrList>();
}

}  // namespace

ZELVO_MODULE(misc, body)
