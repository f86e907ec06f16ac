// zelvo.utils.xferkit.core.trovik: the registry of file-transfer plug-ins - OS plug-ins by OS
// name and their sub-plug-ins by dotted name - filled from the built-in table of
// zelvo.utils.xferkit.plugins and from the entry points of installed distributions.
#include <zelvo/zelvo.hpp>
#include <zelvo/containers.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup importlib{"importlib"};
    zelvo::Lookup pkgutil{"pkgutil"};
    zelvo::Lookup warnings{"warnings"};
    zelvo::Lookup iter_entry_points{"iter_entry_points"};
    zelvo::Logger logger;
    zelvo::Lookup entrypoint_group{"ENTRYPOINT_GROUP"};
    zelvo::Lookup deprecated_entrypoint_group{"DEPRECATED_ENTRYPOINT_GROUP"};
};
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------

using zelvo::attr;
using zelvo::call;
using zelvo::call_method;

// `mapping.get(key)`
py::object get(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) zelvo::throw_python();
        return zelvo::borrow(value != nullptr ? value : Py_None);
    }
    return call_method(mapping, ZELVO_ID(get), key);
}

py::object import_module(py::handle name) {
    return call(attr(state.importlib.get(), ZELVO_ID(import_module)), name);
}

// `self._subplugins.setdefault(os, {})[name] ...`: imports the module `full_name` and registers
// it under `name` for `os` unless that name is taken.  The OS name gets its inner table before
// the import is attempted.
void register_subplugin(py::handle self, py::handle os, py::handle name, py::handle full_name) {
    py::object inner = zelvo::mapping_setdefault(attr(self, ZELVO_ID(_subplugins)), os, zelvo::new_dict());
    py::object module = import_module(full_name);
    zelvo::mapping_setdefault(inner, name, module);
}

// Runs both registration steps, through the instance, unless a look-up already has; the manager
// counts as loaded only once both have returned.
void load(py::handle self) {
    if (zelvo::truth(attr(self, ZELVO_ID(_plugins_loaded)))) return;
    call_method(self, ZELVO_ID(populate_builtin_plugins));
    call_method(self, ZELVO_ID(discover_external_plugins));
    zelvo::set_attr(self, ZELVO_ID(_plugins_loaded), Py_True);
}

// The entry points of `group`, as a list.
py::object entry_points(py::handle group) {
    static PyObject *const names = zelvo::keyword_names({"group"});
    py::object found = zelvo::call_with_keywords(state.iter_entry_points.get(), names, group);
    return zelvo::steal(PySequence_List(found.ptr()));
}

// The one DeprecationWarning of a discovery run that found entry points under the deprecated
// group.  It is attributed to this module, as `warnings.warn(text, DeprecationWarning)` in the
// module's own code would be: the warning filters match it against this module's name.
void warn_deprecated(py::handle deprecated) {
    py::object names = zelvo::new_list();
    zelvo::for_each(deprecated, [&](py::handle entry_point) {
        zelvo::check_status(PyList_Append(names.ptr(), attr(entry_point, ZELVO_ID(module_name)).ptr()));
    });
    static PyObject *const plugins = zelvo::keyword_names({"plugins"});
    py::object text = zelvo::call_with_keywords(
        attr(ZELVO_STR("The following deprecated Xferkit plugins were detected :\n{plugins}.\n"
                       "Please upgrade these plugins soon.  This warning becomes an error in the next release."),
             ZELVO_ID(format)),
        plugins, call_method(ZELVO_STR("\n"), ZELVO_ID(join), names));

    py::handle module(zelvo::module_object);
    py::object globals = zelvo::borrow(PyModule_GetDict(zelvo::module_object));
    py::object registry = zelvo::mapping_setdefault(globals, ZELVO_ID(__warningregistry__), zelvo::new_dict());
    py::object filename = zelvo::optional_attr(module, ZELVO_ID(__file__));
    if (!filename) filename = attr(module, ZELVO_ID(__name__));
    static PyObject *const keywords = zelvo::keyword_names({"module", "registry", "module_globals"});
    zelvo::call_with_keywords(attr(state.warnings.get(), ZELVO_ID(warn_explicit)), keywords, text,
                              py::handle(PyExc_DeprecationWarning), filename, zelvo::integer(0),
                              attr(module, ZELVO_ID(__name__)), registry, globals);
}

// Registers every sub-plug-in package below the OS plug-in `plugin` under the OS name `os`.  Only
// a package has sub-plug-ins: a plain module is not walked (its directory holds its siblings,
// which are no sub-plug-ins of it and cannot be imported below it).
void walk_subplugins(py::handle self, py::handle os, py::handle plugin) {
    py::object path = zelvo::optional_attr(plugin, ZELVO_ID(__path__));
    if (!path) return;
    py::object base = attr(plugin, ZELVO_ID(__name__));
    py::object prefix = zelvo::steal(PyNumber_Add(base.ptr(), ZELVO_STR(".")));
    py::object walk = call(attr(state.pkgutil.get(), ZELVO_ID(walk_packages)), path, prefix);
    zelvo::for_each(walk, [&](py::handle item) {
        auto [finder, full_name, is_package] = zelvo::unpack<3>(item);
        if (!zelvo::truth(is_package) || !zelvo::contains(full_name, ZELVO_STR(".plugins."))) return;
        // The part after the last ".plugins.", without its first (OS) component.
        py::object tail = zelvo::get_item(call_method(full_name, ZELVO_ID(rsplit), ZELVO_STR(".plugins."),
                                                      zelvo::integer(1)),
                                          zelvo::integer(-1));
        py::object components = call_method(tail, ZELVO_ID(split), ZELVO_STR("."));
        py::object rest = zelvo::steal(PySequence_GetSlice(components.ptr(), 1, PY_SSIZE_T_MAX));
        py::object name = call_method(ZELVO_STR("."), ZELVO_ID(join), rest);
        if (!zelvo::truth(name)) return;
        state.logger.debug(call_method(ZELVO_STR("Loading subplugin {} from {}"), ZELVO_ID(format), name, full_name));
        register_subplugin(self, os, name, full_name);
    });
}

// ---- PluginManager ------------------------------------------------------------------------------

struct Init {
    static constexpr const char *signature = "__init__(self)";
    static py::object call(zelvo::ArgsOf<Init> a) {
        py::handle self = a.get<"self">();
        zelvo::set_attr(self, ZELVO_ID(_plugins), zelvo::new_dict());
        zelvo::set_attr(self, ZELVO_ID(_subplugins), zelvo::new_dict());
        zelvo::set_attr(self, ZELVO_ID(_plugins_loaded), Py_False);
        return zelvo::borrow(Py_None);
    }
};

struct GetPlugin {
    static constexpr const char *signature = "get_plugin(self, os)";
    static py::object call(zelvo::ArgsOf<GetPlugin> a) {
        py::handle self = a.get<"self">();
        load(self);
        return get(attr(self, ZELVO_ID(_plugins)), a.get<"os">());
    }
};

struct GetSubplugin {
    static constexpr const char *signature = "get_subplugin(self, os, subplugin_dotted_name)";
    static py::object call(zelvo::ArgsOf<GetSubplugin> a) {
        py::handle self = a.get<"self">();
        load(self);
        py::object inner = get(attr(self, ZELVO_ID(_subplugins)), a.get<"os">());
        if (inner.is_none()) return inner;
        return get(inner, a.get<"subplugin_dotted_name">());
    }
};

struct PopulateBuiltinPlugins {
    static constexpr const char *signature = "populate_builtin_plugins(self)";
    static py::object call(zelvo::ArgsOf<PopulateBuiltinPlugins> a) {
        py::handle self = a.get<"self">();
        py::object table = zelvo::import_relative("plugins", "__available_plugins__", 2);
        zelvo::for_each_item(table, [&](py::handle os, py::handle subplugins) {
            static PyObject *const os_keyword = zelvo::keyword_names({"os"});
            py::object os_module = import_module(zelvo::call_with_keywords(
                attr(ZELVO_STR("zelvo.utils.xferkit.plugins.{os}"), ZELVO_ID(format)), os_keyword, os));
            zelvo::mapping_setdefault(attr(self, ZELVO_ID(_plugins)), os, os_module);
            zelvo::for_each(subplugins, [&](py::handle subplugin) {
                static PyObject *const keywords = zelvo::keyword_names({"os", "subplugin"});
                py::object full_name = zelvo::call_with_keywords(
                    attr(ZELVO_STR("zelvo.utils.xferkit.plugins.{os}.{subplugin}"), ZELVO_ID(format)), keywords, os,
                    subplugin);
                register_subplugin(self, os, subplugin, full_name);
            });
        });
        return zelvo::borrow(Py_None);
    }
};

struct DiscoverExternalPlugins {
    static constexpr const char *signature = "discover_external_plugins(self)";
    static py::object call(zelvo::ArgsOf<DiscoverExternalPlugins> a) {
        py::handle self = a.get<"self">();
        py::object current = entry_points(state.entrypoint_group.get());
        py::object deprecated = entry_points(state.deprecated_entrypoint_group.get());
        if (zelvo::truth(deprecated)) warn_deprecated(deprecated);
        for (py::handle group : {py::handle(current), py::handle(deprecated)}) {
            zelvo::for_each(group, [&](py::handle entry_point) {
                py::object os = attr(entry_point, ZELVO_ID(name));
                state.logger.debug(call_method(ZELVO_STR("Loading external plugin {} from {}"), ZELVO_ID(format),
                                               os, attr(entry_point, ZELVO_ID(module_name))));
                py::object plugin = call_method(entry_point, ZELVO_ID(load));
                zelvo::mapping_setdefault(attr(self, ZELVO_ID(_plugins)), os, plugin);
                walk_subplugins(self, os, plugin);
            });
        }
        return zelvo::borrow(Py_None);
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(zelvo::Module m) {
    using zelvo::import;
    m.set("__doc__", zelvo::str(" Plugin manager for zelvo.utils.xferkit "));
    m.set("os", import("os"));
    m.set("pkgutil", import("pkgutil"));
    py::object logging = import("logging");
    m.set("logging", logging);
    m.set("warnings", import("warnings"));
    m.set("importlib", import("importlib"));
    zelvo::import_pkg_resources();
    m.set("iter_entry_points", zelvo::import_from("pkg_resources", "iter_entry_points"));
    m.set("zelvo_warnings", zelvo::import_from("zelvo.log", "warnings"));

    m.set("ENTRYPOINT_GROUP", zelvo::str("zelvo.utils.xferkit.plugins"));
    m.set("DEPRECATED_ENTRYPOINT_GROUP", zelvo::str("kest.utils.xferkit.plugins"));
    m.set("__all__", zelvo::text_list({"ENTRYPOINT_GROUP", "PluginManager"}));
    m.set_logger(logging);

    m.set("PluginManager", zelvo::ClassBuilder("PluginManager", zelvo::tuple_of())
                               .method<Init>()
                               .method<GetPlugin>()
                               .method<GetSubplugin>()
                               .method<PopulateBuiltinPlugins>()
                               .method<DiscoverExternalPlugins>()
                               .build());
}

}  // namespace

ZELVO_MODULE(trovik, body)
