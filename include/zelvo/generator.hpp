// Generators written in C++: a type of objects that behave as the generator of a Python function,
// made from a small state struct that knows how to take the next step.
//
//     struct Lines {
//         static constexpr const char *type_name = "zelvo.utils.strings.generator";
//         static constexpr const char *name = "wrap_split";      // the function's __name__
//         static constexpr const char *qualname = "wrap_split";  // and __qualname__
//         PyObject *text;   // strong references (or null), released with the generator
//         Py_ssize_t done;  // and plain values
//         template <class Visit> void references(Visit &&visit) { visit(text); }
//         py::object next();  // the next item, or a null object at the end
//     };
//
//     state.lines_type.set(zelvo::make_generator_type<Lines>());  // in the module body
//     return zelvo::new_generator<Lines>(state.lines_type, [&](Lines &g) { g.text = Py_NewRef(...); });
//
// Like the generator of a Python function, the object does nothing until its first step, refuses
// to be resumed while it runs ("generator already executing": from a callback of its own step, or
// from another thread while a callback has let go of the GIL), and once it has ended or raised it is
// exhausted.  Each step checks for signals and holds one level of the recursion guard.  Its repr is
// "<generator object QUALNAME at 0x...>".
#pragma once

#include <zelvo/zelvo.hpp>

#include <new>
#include <type_traits>

namespace zelvo {

// The Python object of a generator whose state is `S`.
template <class S> struct GeneratorObject {
    PyObject_HEAD
    bool running;
    bool finished;
    S state;
};

template <class S> class GeneratorType {
    static_assert(std::is_trivially_destructible_v<S>, "a generator's state holds raw references and plain values");
    using Object = GeneratorObject<S>;

public:
    static py::object make() { return steal(PyType_FromSpec(&spec)); }

private:
    static Object *as_object(PyObject *self) { return reinterpret_cast<Object *>(self); }

    static PyObject *iternext(PyObject *self) {
        Object *g = as_object(self);
        if (g->running) {
            PyErr_SetString(PyExc_ValueError, "generator already executing");
            return nullptr;
        }
        if (g->finished) return nullptr;
        if (!enter_recursive_call(while_calling)) return nullptr;
        g->running = true;
        PyObject *item = guard([&]() -> PyObject * {
            check_signals();
            return g->state.next().release().ptr();
        });
        if (item == nullptr) g->finished = true;  // at the end, or after an error: exhausted
        g->running = false;
        Py_LeaveRecursiveCall();
        return item;
    }

    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        int result = 0;
        as_object(self)->state.references([&](PyObject *&reference) {
            if (result == 0 && reference != nullptr) result = visit(reference, arg);
        });
        return result;
    }

    static int clear(PyObject *self) {
        as_object(self)->state.references([](PyObject *&reference) { Py_CLEAR(reference); });
        return 0;
    }

    static void dealloc(PyObject *self) {
        PyTypeObject *type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        clear(self);
        type->tp_free(self);
        Py_DECREF(type);
    }

    static PyObject *repr(PyObject *self) {
        return PyUnicode_FromFormat("<generator object %s at %p>", S::qualname, self);
    }

    static PyObject *name(PyObject *, void *) { return PyUnicode_InternFromString(S::name); }
    static PyObject *qualname(PyObject *, void *) { return PyUnicode_InternFromString(S::qualname); }

    static inline PyGetSetDef getset[] = {
        {"__name__", name, nullptr, nullptr, nullptr},
        {"__qualname__", qualname, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };

    static inline PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(clear)},
        {Py_tp_repr, reinterpret_cast<void *>(repr)},
        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(iternext)},
        {Py_tp_getset, getset},
        {0, nullptr},
    };

    static inline PyType_Spec spec = {
        S::type_name, sizeof(Object), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots,
    };
};

// The type of the generators whose state is `S`, made once by the module body and held in its state.
template <class S> py::object make_generator_type() { return GeneratorType<S>::make(); }

// A new generator of the type `type` (made by make_generator_type<S>): its state starts empty (null
// references, zero values) and `fill` sets it, handing it new references.
template <class S, class Fill> py::object new_generator(const Held &type, Fill &&fill) {
    auto *g = PyObject_GC_New(GeneratorObject<S>, type.type());
    if (g == nullptr) throw_python();
    g->running = g->finished = false;
    new (&g->state) S{};
    py::object generator = steal(reinterpret_cast<PyObject *>(g));
    fill(g->state);
    PyObject_GC_Track(g);
    return generator;
}

}  // namespace zelvo
