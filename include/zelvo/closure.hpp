// What a function made at call time shares with the call that made it, when that is more than one
// Python object (a single object is carried as it is): a C++ struct held in a small object of
// ours, which the function carries (`nested_function`) and which shows the struct's Python
// references to the collector, so that a cycle through them is freed as a Python closure's is.
//
//     struct Copy {
//         static constexpr const char *type_name = "zelvo.utils.xferkit.plugins.localhost.ftp.xferkit.copy";
//         py::object self, start_time;  // strong references
//         Py_ssize_t blocks = 0;        // and plain values
//         template <class Visit> void references(Visit &&visit) { visit(self); visit(start_time); }
//     };
//
//     state.copy_type.set(zelvo::make_closure_type<Copy>());  // in the module body
//     py::object closure = zelvo::new_closure<Copy>(state.copy_type, Copy{self, now()});
//     py::object callback = zelvo::nested_function(state.callback.get(), closure);
//     ...
//     Copy &copy = zelvo::closure_state<Copy>(a, "check_for_timeout");  // in the callback's body
//
// `references` hands every `py::object` of the struct to `visit`, wherever it lies (in a vector of
// frames, say); plain values need no visit.  The struct is made and moved like any C++ value and is
// destroyed with the object.
//
// The collector's clear takes the whole struct out of the object, leaving a new empty one in its
// place, marks the object cleared, and only then destroys the struct taken, whose references may
// run any finaliser.  A body that asks for the state of a cleared object (a finaliser may reach the
// function and call it while the collector clears the cycle, or afterwards) gets NameError, as a
// nested `def` that reads a free variable whose cell was emptied, naming the variable the body
// reads first; nothing it held is read again.
#pragma once

#include <zelvo/zelvo.hpp>
#include <zelvo/function.hpp>

#include <new>
#include <type_traits>
#include <utility>

namespace zelvo {

// The Python object that holds a closure's state `S`.
template <class S> struct ClosureObject {
    PyObject_HEAD
    bool cleared;  // the collector has released the state
    S state;
};

template <class S> class ClosureType {
    static_assert(std::is_nothrow_move_constructible_v<S> && std::is_nothrow_move_assignable_v<S> &&
                      std::is_nothrow_default_constructible_v<S>,
                  "a closure's state is taken out of its object by the collector, which cannot fail");
    using Object = ClosureObject<S>;

public:
    static py::object make() { return steal(PyType_FromSpec(&spec)); }

    // Whether `obj` holds a state `S` (the dealloc of each instantiation is its own).
    static bool holds(PyObject *obj) { return Py_TYPE(obj)->tp_dealloc == &dealloc; }

    static Object *as_object(PyObject *self) { return reinterpret_cast<Object *>(self); }

private:
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        int result = 0;
        as_object(self)->state.references([&](const py::object &reference) {
            if (result == 0 && reference) result = visit(reference.ptr(), arg);
        });
        return result;
    }

    // Marks the object cleared and takes the state out before anything it held is released.
    static int clear(PyObject *self) {
        Object *c = as_object(self);
        c->cleared = true;
        S taken(std::move(c->state));
        c->state = S{};
        return 0;
    }

    static void dealloc(PyObject *self) {
        PyTypeObject *type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        Object *c = as_object(self);
        clear(self);
        c->state.~S();
        type->tp_free(self);
        Py_DECREF(type);
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(clear)},
        {0, nullptr},
    };

    static inline PyType_Spec spec = {
        S::type_name, sizeof(Object), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots,
    };
};

// The type of the objects holding a state `S`, made once by the module body and held in its state.
template <class S> py::object make_closure_type() { return ClosureType<S>::make(); }

// A new object of the type `type` (made by make_closure_type<S>) holding `state`.
template <class S> py::object new_closure(const Held &type, S state) {
    auto *c = PyObject_GC_New(ClosureObject<S>, type.type());
    if (c == nullptr) throw_python();
    c->cleared = false;
    new (&c->state) S(std::move(state));
    PyObject_GC_Track(c);
    return steal(reinterpret_cast<PyObject *>(c));
}

// The state that the function being called carries, for its body (`name`: the variable that the
// body reads first, for the NameError of a cleared closure).  The reference is good while the body
// runs: the caller holds the function, which holds the object, which the collector therefore does
// not clear meanwhile.
template <class S> S &closure_state(const Args &a, const char *name) {
    py::object closure = a.closure(name);
    if (!ClosureType<S>::holds(closure.ptr())) raise(PyExc_SystemError, "a function carries another closure");
    ClosureObject<S> *c = ClosureType<S>::as_object(closure.ptr());
    if (c->cleared) raise(PyExc_NameError, compat::unbound_free_message, name);
    return c->state;
}

}  // namespace zelvo
