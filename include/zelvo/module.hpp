// The start-up protocol shared by every zelvo.utils module.  A module source ends with
//
//     ZELVO_MODULE(strings, body)
//
// where `body(zelvo::Module m)` binds the module's names in order.  That defines the only exported
// symbol, PyInit_strings, which returns a multi-phase definition (no per-module state):
//
// create  - only in the first interpreter of the process that imports the module; any other gets
//           ImportError saying which case it is: another interpreter (a sub-interpreter, or the
//           main one after a sub-interpreter loaded the module first), or the main interpreter of
//           an embedding program that finalised the first one and initialised a new one (the
//           module's process-wide state belonged to the first).  While an initialised module
//           exists, a repeated create returns that same
//           object.  A new module takes its name, loader, file, package and search path from the
//           import spec.
// exec    - runs the body once: a repeated exec on the same module object is a no-op, an exec on
//           another module object raises RuntimeError.  A running interpreter whose major.minor
//           (read from sys.version_info) differs from the one the module was built for only gets a
//           RuntimeWarning.  The module enters sys.modules under its dotted name when no entry is
//           there, then its body runs.  A failing body fails the import with its own exception and
//           keeps nothing (no sys.modules entry of ours, no remembered module object), so the next
//           import creates the module and runs the body afresh.  The type of the module's
//           functions is made before the body runs.
//
// The module declares that it does not support several interpreters and that it needs the GIL.
#pragma once

#include <zelvo/define.hpp>

namespace zelvo::startup {

using Body = void (*)(Module);

inline Body body = nullptr;                         // the module body given to ZELVO_MODULE
inline PyInterpreterState *first_interpreter = nullptr;  // the only interpreter allowed to create
inline bool first_was_main = false;                      // whether that was the main interpreter

inline void set_from_spec(py::handle module, py::handle spec, PyObject *name, PyObject *spec_name) {
    py::object value = attr(spec, spec_name);
    if (!value.is_none()) set_attr(module, name, value);
}

// The key under which the first interpreter's own dictionary records that it loaded the module:
// an interpreter initialised again after finalisation may sit at the same address, but its
// dictionary is new.
inline PyObject *loaded_key(PyObject *name) { return PyUnicode_FromFormat("zelvo.utils startup: %S", name); }

// 1 when this interpreter may create the module, 0 with ImportError set, -1 on another error.
inline int may_create(PyObject *name) {
    PyInterpreterState *interpreter = PyInterpreterState_Get();
    PyObject *dict = PyInterpreterState_GetDict(interpreter);
    PyObject *key = loaded_key(name);
    if (key == nullptr) return -1;
    int loaded = dict != nullptr ? PyDict_Contains(dict, key) : 0;
    const bool main = interpreter == PyInterpreterState_Main();
    if (first_interpreter == nullptr && loaded == 0 && dict != nullptr) {
        first_interpreter = interpreter;
        first_was_main = main;
        loaded = PyDict_SetItem(dict, key, Py_True) == 0 ? 1 : -1;
    }
    Py_DECREF(key);
    if (loaded < 0) return -1;
    if (loaded == 1 && interpreter == first_interpreter) return 1;
    if (main && first_was_main)  // the main interpreter, but not the one that loaded the module
        PyErr_Format(PyExc_ImportError,
                     "module %S cannot be loaded again after the interpreter was finalised", name);
    else if (main)
        PyErr_Format(PyExc_ImportError,
                     "module %S was loaded first in a sub-interpreter, and it cannot be loaded in more than one "
                     "interpreter",
                     name);
    else
        PyErr_Format(PyExc_ImportError, "module %S does not support loading in more than one interpreter", name);
    return 0;
}

inline PyObject *create(PyObject *spec, PyModuleDef *) {
    // Another interpreter is turned away with the C API alone: nothing of the module's state may be
    // touched from an interpreter this module does not belong to.
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    const int allowed = may_create(name);
    Py_DECREF(name);
    if (allowed <= 0) return nullptr;
    return guard([&]() -> PyObject * {
        if (module_object != nullptr) return Py_NewRef(module_object);
        py::object module = steal(PyModule_NewObject(attr(spec, ZELVO_ID(name)).ptr()));
        set_from_spec(module, spec, ZELVO_ID(__loader__), ZELVO_ID(loader));
        if (truth(attr(spec, ZELVO_ID(has_location)))) set_from_spec(module, spec, ZELVO_ID(__file__), ZELVO_ID(origin));
        set_from_spec(module, spec, ZELVO_ID(__package__), ZELVO_ID(parent));
        set_from_spec(module, spec, ZELVO_ID(__path__), ZELVO_ID(submodule_search_locations));
        return module.release().ptr();
    });
}

// Warns when the running interpreter is not the major.minor this module was built for.
inline void check_version(py::handle module) {
    py::object info = borrow(check(PySys_GetObject("version_info")));
    const long major = PyLong_AsLong(get_item(info, integer(0)).ptr());
    if (major == -1 && PyErr_Occurred()) throw_python();
    const long minor = PyLong_AsLong(get_item(info, integer(1)).ptr());
    if (minor == -1 && PyErr_Occurred()) throw_python();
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
        const bool present = contains(modules, name);
        if (!present) set_item(modules, name, m);

        module_object = Py_NewRef(module);
        try {
            make_function_type(name);
            body(Module(m));
        } catch (...) {
            // Keep nothing: forget the module and take back our sys.modules entry, keeping the
            // body's own exception.
            Caught error;  // the body's exception, kept aside while the module is forgotten
            Py_CLEAR(module_object);
            if (!present) {
                PyObject *entry = PyObject_GetItem(modules.ptr(), name.ptr());
                if (entry == module && PyObject_DelItem(modules.ptr(), name.ptr()) < 0) PyErr_Clear();
                Py_XDECREF(entry);
                PyErr_Clear();
            }
            if (error) error.restore();
            throw;
        }
        return 0;
    });
}

inline PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(&create)},
    {Py_mod_exec, reinterpret_cast<void *>(&exec)},
    ZELVO_MODULE_VERSION_SLOTS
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
