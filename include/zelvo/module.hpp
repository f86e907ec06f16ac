// The start-up protocol shared by every zelvo.utils module.  A module source ends with
//
//     ZELVO_MODULE(strings, body)
//
// where `body(py::module_ m)` binds the module's names in order.  That defines the only exported
// symbol, PyInit_strings, which returns a multi-phase definition (no per-module state):
//
// create  - only in the first interpreter of the process that imports the module; any other gets
//           ImportError.  While an initialised module exists, a repeated create returns that same
//           object.  A new module takes its name, loader, file, package and search path from the
//           import spec.
// exec    - runs the body once: a repeated exec on the same module object is a no-op, an exec on
//           another module object raises RuntimeError.  A running interpreter whose major.minor
//           (read from sys.version_info) differs from the one the module was built for only gets a
//           RuntimeWarning.  The module enters sys.modules under its dotted name when no entry is
//           there, then its body runs.  A failing body fails the import with its own exception and
//           keeps nothing (no sys.modules entry of ours, no remembered module object), so the next
//           import creates the module and runs the body afresh.
#pragma once

#include <zelvo/define.hpp>

namespace zelvo::startup {

using Body = void (*)(py::module_);

inline Body body = nullptr;                         // the module body given to ZELVO_MODULE
inline PyInterpreterState *first_interpreter = nullptr;  // the only interpreter allowed to create

inline void set_from_spec(py::handle module, py::handle spec, const char *attr, const char *spec_attr) {
    py::object value = spec.attr(spec_attr);
    if (!value.is_none()) detail::set_attr(module, attr, value);
}

inline PyObject *create(PyObject *spec, PyModuleDef *) {
    // Another interpreter is turned away with the C API alone: pybind11 keeps per-interpreter
    // state that must not be touched from an interpreter this module does not belong to.
    PyInterpreterState *interpreter = PyInterpreterState_Get();
    if (first_interpreter == nullptr) first_interpreter = interpreter;
    if (interpreter != first_interpreter) {
        PyObject *name = PyObject_GetAttrString(spec, "name");
        if (name == nullptr) return nullptr;
        PyErr_Format(PyExc_ImportError, "module %S does not support loading in more than one interpreter", name);
        Py_DECREF(name);
        return nullptr;
    }
    return guard([&]() -> PyObject * {
        if (module_object != nullptr) return py::handle(module_object).inc_ref().ptr();
        py::handle spec_h(spec);
        py::object module = steal(PyModule_NewObject(spec_h.attr("name").ptr()));
        set_from_spec(module, spec_h, "__loader__", "loader");
        if (truth(spec_h.attr("has_location"))) set_from_spec(module, spec_h, "__file__", "origin");
        set_from_spec(module, spec_h, "__package__", "parent");
        set_from_spec(module, spec_h, "__path__", "submodule_search_locations");
        return module.release().ptr();
    });
}

// Warns when the running interpreter is not the major.minor this module was built for.
inline void check_version(py::handle module) {
    py::object info = borrow(check(PySys_GetObject("version_info")));
    const long major = py::cast<long>(info[py::int_(0)]), minor = py::cast<long>(info[py::int_(1)]);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    py::object name = steal(PyModule_GetNameObject(module.ptr()));
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "module %S was built for Python %d.%d but is running on Python %ld.%ld", name.ptr(),
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor) < 0)
        throw_python();
}

inline int exec(PyObject *module) {
    if (module == module_object) return 0;  // already ran on this object
    return guard([&]() -> int {
        py::handle m(module);
        if (module_object != nullptr)
            raise(PyExc_RuntimeError, "module %S is already initialised as another module object",
                  steal(PyModule_GetNameObject(module)).ptr());
        check_version(m);

        py::object name = steal(PyModule_GetNameObject(module));
        py::object modules = borrow(check(PySys_GetObject("modules")));
        const int present = PySequence_Contains(modules.ptr(), name.ptr());
        if (present < 0) throw_python();
        if (!present) modules[name] = m;

        module_object = m.inc_ref().ptr();
        try {
            body(py::reinterpret_borrow<py::module_>(m));
        } catch (...) {
            // Keep nothing: forget the module and take back our sys.modules entry, keeping the
            // body's own exception.
            PyObject *exc_type, *exc_value, *exc_tb;
            PyErr_Fetch(&exc_type, &exc_value, &exc_tb);  // empty unless a C++ exception is pending
            module_object = nullptr;
            if (!present) {
                PyObject *entry = PyObject_GetItem(modules.ptr(), name.ptr());
                if (entry == module && PyObject_DelItem(modules.ptr(), name.ptr()) < 0) PyErr_Clear();
                Py_XDECREF(entry);
                PyErr_Clear();
            }
            PyErr_Restore(exc_type, exc_value, exc_tb);
            m.dec_ref();
            throw;
        }
        return 0;
    });
}

inline PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(&create)},
    {Py_mod_exec, reinterpret_cast<void *>(&exec)},
    {0, nullptr},
};

inline PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name: set by init()
    nullptr,  // m_doc: the body sets __doc__ when the module has one
    0,        // m_size: no per-module state; module state is process-wide
    nullptr,  // m_methods: the body binds every name, in order
    slots,   nullptr, nullptr, nullptr,
};

inline PyObject *init(const char *short_name, Body module_body) {
    definition.m_name = short_name;
    body = module_body;
    return PyModuleDef_Init(&definition);
}

}  // namespace zelvo::startup

// Defines PyInit_<name>, the module's only exported symbol.
#define ZELVO_MODULE(name, body_function)                                                          \
    PyMODINIT_FUNC PyInit_##name(void) { return ::zelvo::startup::init(#name, body_function); }
