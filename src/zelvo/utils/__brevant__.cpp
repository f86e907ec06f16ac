// zelvo.utils.__brevant__: importing this module switches legacy-name imports on for the whole
// process.  Its start-up routine announces it with an ImportWarning, registers with the legacy
// import hook every translation table that installed packages publish under the entry-point group
// named after this module, and puts the hook first on sys.meta_path.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup warnings{"warnings"};
    zelvo::Lookup pkg_resources{"pkg_resources"};
    zelvo::Lookup entrypoint_group{"LEGACY_IMPORT_ENTRYPOINT"};
    zelvo::Lookup mapping{"Mapping"};
    zelvo::Lookup legacy_importer{"LegacyImporter"};
};
inline State state;

// ---- _initialize --------------------------------------------------------------------------------

constexpr const char *banner =
    "+-------------------------------------+\n"
    "|   You have legacy imports enabled   |\n"
    "+-------------------------------------+";

// LegacyImporter.register(**table) for a mapping, LegacyImporter.register(*table) for anything
// else; a false table registers as an empty mapping.
void register_table(py::handle importer, py::handle table) {
    py::object register_ = zelvo::attr(importer, ZELVO_ID(register));
    if (!zelvo::truth(table)) {
        zelvo::call(register_);
    } else if (zelvo::isinstance(table, state.mapping.get())) {
        py::object keywords = zelvo::new_dict();
        zelvo::check_status(PyDict_Merge(keywords.ptr(), table.ptr(), 1));
        static PyObject *const no_arguments = zelvo::check(PyTuple_New(0));
        zelvo::steal(PyObject_Call(register_.ptr(), no_arguments, keywords.ptr()));
    } else {
        py::object arguments = zelvo::steal(PySequence_Tuple(table.ptr()));
        zelvo::steal(PyObject_Call(register_.ptr(), arguments.ptr(), nullptr));
    }
}

struct Initialize {
    static constexpr const char *signature = "_initialize()";

    static py::object call(zelvo::ArgsOf<Initialize>) {
        static PyObject *const warn_names = zelvo::keyword_names({"message", "category"});
        zelvo::call_with_keywords(zelvo::attr(state.warnings.get(), ZELVO_ID(warn)), warn_names, ZELVO_STR(banner),
                                  py::handle(PyExc_ImportWarning));
        py::object entry_points = zelvo::call_method(state.pkg_resources.get(), ZELVO_ID(iter_entry_points),
                                                     state.entrypoint_group.get());
        zelvo::for_each(entry_points, [&](py::handle entry_point) {
            py::object table = zelvo::call_method(entry_point, ZELVO_ID(load));
            register_table(state.legacy_importer.get(), table);
        });
        zelvo::call_method(state.legacy_importer.get(), ZELVO_ID(install));
        return zelvo::borrow(Py_None);
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(zelvo::Module m) {
    m.set("warnings", zelvo::import("warnings"));
    m.set("pkg_resources", zelvo::import_pkg_resources());
    m.set("Mapping", zelvo::import_from("collections.abc", "Mapping"));
    m.set("LegacyImporter", zelvo::import_relative("import_utils", "LegacyImporter"));
    m.set("on_import", zelvo::import_relative("import_utils", "on_import"));
    m.set("LEGACY_IMPORT_ENTRYPOINT", zelvo::str("zelvo.utils.__brevant__"));
    // @on_import: the routine runs now, before the import of this module completes.
    py::object initialize = zelvo::make_function<Initialize>();
    m.set("_initialize", zelvo::call(m.get("on_import"), initialize));
}

}  // namespace

ZELVO_MODULE(__brevant__, body)
