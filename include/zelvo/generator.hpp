// Generators written in C++: a type of objects that behave as the generator of a Python function,
// made from a small state struct that knows how to take the next step.
//
//     struct Lines {
//         static constexpr const char *type_name = "zelvo.utils.strings.generator";
//         PyObject *text;   // strong references (or null), released when the generator ends
//         Py_ssize_t done;  // and plain values
//         template <class Visit> void references(Visit &&visit) { visit(text); }
//         py::object next();  // the next item, or a null object at the end
//     };
//
//     state.lines_type.set(zelvo::make_generator_type<Lines>());  // in the module body
//     return zelvo::new_generator<Lines>(state.lines_type, a.function(), [&](Lines &g) {
//         g.text = Py_NewRef(...);
//     });
//
// The function that makes it declares itself a generator function (`static constexpr bool
// generator = true;` beside its signature), so that its code object says so to `inspect`.
//
// The object has the protocol of a suspended Python generator whose body has no handler of its
// own.  It does nothing until its first step.  `send(None)` steps it; `send(x)` refuses a value
// before the first step, as the interpreter does, and afterwards steps it and drops the value (the
// steps never read one).  `throw(...)` takes the signatures the running interpreter takes, warns as
// it does about the three-argument form, and raises the exception where the generator stands: it
// propagates, and the generator is exhausted.  `close()` exhausts it and returns None.  While a step
// runs, `gi_running` is true and a re-entrant `next`, `send`, `throw` or `close` (from a callback of
// the step, or from another thread while a callback has let go of the GIL) raises ValueError
// "generator already executing".  A StopIteration that escapes a step becomes the RuntimeError
// "generator raised StopIteration".  Once it has ended or raised, the generator is exhausted and
// lets go of its state.  Each step checks for signals and holds one level of the recursion guard;
// a step refused by the guard has raised, and the generator is exhausted.  The collector's clear
// exhausts it too before it lets go of the state: a finaliser that reaches it then, or later,
// finds it as a Python generator whose frame was cleared (`next` raises StopIteration).  It
// accepts weak references.
// `__name__` and `__qualname__` are those of the function when it made the generator (and may be
// set to other text), its repr is "<generator object QUALNAME at 0x...>", `gi_yieldfrom` is None
// (it never delegates) and, from 3.11, `gi_suspended` tells a generator stopped between steps.  It
// has no Python frame and no code of its own, hence no `gi_frame` and no `gi_code`.  The type is
// registered as a `collections.abc.Generator`.
#pragma once

#include <zelvo/zelvo.hpp>
#include <zelvo/function.hpp>

#include <new>
#include <type_traits>

namespace zelvo {

// The Python object of a generator whose state is `S`.
template <class S> struct GeneratorObject {
    PyObject_HEAD
    PyObject *name;      // __name__
    PyObject *qualname;  // __qualname__
    PyObject *weakrefs;
    bool running;        // a step is under way
    bool started;        // the first step has begun
    bool finished;       // exhausted: its state is released
    S state;
};

template <class S> class GeneratorType {
    static_assert(std::is_trivially_destructible_v<S>, "a generator's state holds raw references and plain values");
    using Object = GeneratorObject<S>;

public:
    static py::object make() {
        py::object type = steal(PyType_FromSpec(&spec));
        py::object generator_abc = import_from("collections.abc", "Generator");
        call_method(generator_abc, ZELVO_ID(register), type);
        return type;
    }

private:
    static Object *as_object(PyObject *self) { return reinterpret_cast<Object *>(self); }

    static PyObject *already_executing() {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }

    // Marks `g` exhausted and lets go of its state, as a Python generator lets go of its frame.
    static void finish(Object *g) {
        g->finished = true;
        clear_state(g);
    }

    // The StopIteration that is set, escaping the generator, becomes the RuntimeError that a Python
    // generator raises in its place, with the StopIteration as its cause.
    static void stop_iteration_escaped() {
        PyObject *cause = compat::fetch_exception();
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        PyObject *exc = compat::fetch_exception();
        PyException_SetCause(exc, Py_NewRef(cause));  // steals; also sets __suppress_context__
        PyException_SetContext(exc, cause);           // steals
        compat::restore_exception(exc);
    }

    static PyObject *iternext(PyObject *self) {
        Object *g = as_object(self);
        if (g->running) return already_executing();
        if (g->finished) return nullptr;
        g->started = true;
        if (!enter_recursive_call(while_calling)) {  // the step has raised before it began
            finish(g);
            return nullptr;
        }
        g->running = true;
        PyObject *item = guard([&]() -> PyObject * {
            check_signals();
            return g->state.next().release().ptr();
        });
        g->running = false;
        if (item == nullptr) {  // at the end, or after an error: exhausted
            if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_StopIteration)) stop_iteration_escaped();
            finish(g);
        }
        Py_LeaveRecursiveCall();
        return item;
    }

    static PyObject *send(PyObject *self, PyObject *value) {
        Object *g = as_object(self);
        if (!g->started && !g->finished && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return nullptr;
        }
        PyObject *item = iternext(self);
        if (item == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
        return item;
    }

    // The exception that throw(typ, val, tb) raises in the generator, made as the interpreter makes
    // it: a class is instantiated with `val` (None: no arguments; a tuple: the arguments) unless
    // `val` is already one of its instances, and should that fail, the failure is what is raised
    // in the generator.  Arguments that cannot make an exception are refused with TypeError before
    // the generator is touched: `refused` is then set and the result is null.
    static PyObject *thrown_exception(PyObject *typ, PyObject *val, PyObject *tb, bool &refused) {
        refused = true;
        if (tb == Py_None) {
            tb = nullptr;
        } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            return nullptr;
        }
        PyObject *exc = nullptr;
        if (PyExceptionClass_Check(typ)) {
            refused = false;
            int given = 0;
            if (val != nullptr && PyExceptionInstance_Check(val))
                given = PyObject_IsSubclass(reinterpret_cast<PyObject *>(Py_TYPE(val)), typ);
            if (given > 0) {
                exc = Py_NewRef(val);
            } else if (given == 0) {
                if (val == nullptr || val == Py_None) exc = PyObject_CallNoArgs(typ);
                else if (PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
                else exc = PyObject_CallOneArg(typ, val);
                if (exc != nullptr && !PyExceptionInstance_Check(exc)) {
                    PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                                 typ, Py_TYPE(exc)->tp_name);
                    Py_CLEAR(exc);
                }
            }
            if (exc == nullptr) return compat::fetch_exception();  // the failure is thrown in instead
        } else if (PyExceptionInstance_Check(typ)) {
            if (val != nullptr && val != Py_None) {
                PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
                return nullptr;
            }
            refused = false;
            exc = Py_NewRef(typ);
        } else {
            PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                         Py_TYPE(typ)->tp_name);
            return nullptr;
        }
        if (tb != nullptr && PyException_SetTraceback(exc, tb) < 0) {
            Py_DECREF(exc);
            return compat::fetch_exception();
        }
        return exc;
    }

    static PyObject *throw_arguments(PyObject *self, PyObject *typ, PyObject *val, PyObject *tb) {
        Object *g = as_object(self);
        bool refused = false;
        PyObject *exc = thrown_exception(typ, val, tb, refused);
        if (refused) return nullptr;
        if (g->running) {
            Py_DECREF(exc);
            return already_executing();
        }
        // Raised where the generator stands: no step handles it, so it ends the generator.  A
        // StopIteration raised so escapes the generator's body, except before the first step
        // since 3.12, where the interpreter raises it before the body begins.
#if ZELVO_PY312_PLUS
        const bool in_body = g->started && !g->finished;
#else
        const bool in_body = !g->finished;
#endif
        finish(g);
        compat::restore_exception(exc);
        if (in_body && PyErr_ExceptionMatches(PyExc_StopIteration)) stop_iteration_escaped();
        return nullptr;
    }

#if ZELVO_PY311_PLUS
    static PyObject *throw_(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
        if (nargs < 1 || nargs > 3) {
            PyErr_Format(PyExc_TypeError, "throw expected %s%d argument%s, got %zd", nargs < 1 ? "at least " : "at most ",
                         nargs < 1 ? 1 : 3, nargs < 1 ? "" : "s", nargs);
            return nullptr;
        }
#if ZELVO_PY312_PLUS
        if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                      "the (type, exc, tb) signature of throw() is deprecated, "
                                      "use the single-arg signature instead.",
                                      1) < 0)
            return nullptr;
#endif
        return throw_arguments(self, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    }
#else
    static PyObject *throw_(PyObject *self, PyObject *args) {
        PyObject *typ = nullptr, *val = nullptr, *tb = nullptr;
        if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
        return throw_arguments(self, typ, val, tb);
    }
#endif

    static PyObject *close(PyObject *self, PyObject *) {
        Object *g = as_object(self);
        if (g->running) return already_executing();
        finish(g);  // GeneratorExit, raised where it stands, ends it
        Py_RETURN_NONE;
    }

    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Object *g = as_object(self);
        Py_VISIT(Py_TYPE(self));
        Py_VISIT(g->name);
        Py_VISIT(g->qualname);
        int result = 0;
        g->state.references([&](PyObject *&reference) {
            if (result == 0 && reference != nullptr) result = visit(reference, arg);
        });
        return result;
    }

    static void clear_state(Object *g) {
        g->state.references([](PyObject *&reference) { Py_CLEAR(reference); });
    }

    // Exhausted first: what the release runs may step it.
    static int clear(PyObject *self) {
        Object *g = as_object(self);
        finish(g);
        Py_CLEAR(g->name);
        Py_CLEAR(g->qualname);
        return 0;
    }

    static void dealloc(PyObject *self) {
        PyTypeObject *type = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        if (as_object(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
        clear(self);
        type->tp_free(self);
        Py_DECREF(type);
    }

    static PyObject *text_or_empty(PyObject *text) {
        return text != nullptr ? Py_NewRef(text) : PyUnicode_FromStringAndSize(nullptr, 0);
    }

    static PyObject *repr(PyObject *self) {
        PyObject *qualname = text_or_empty(as_object(self)->qualname);
        if (qualname == nullptr) return nullptr;
        PyObject *text = PyUnicode_FromFormat("<generator object %S at %p>", qualname, self);
        Py_DECREF(qualname);
        return text;
    }

    static int set_text(PyObject *&field, PyObject *value, const char *message) {
        if (value == nullptr || !PyUnicode_Check(value)) {
            PyErr_SetString(PyExc_TypeError, message);
            return -1;
        }
        Py_XSETREF(field, Py_NewRef(value));
        return 0;
    }

    static PyObject *get_name(PyObject *self, void *) { return text_or_empty(as_object(self)->name); }
    static int set_name(PyObject *self, PyObject *value, void *) {
        return set_text(as_object(self)->name, value, "__name__ must be set to a string object");
    }
    static PyObject *get_qualname(PyObject *self, void *) { return text_or_empty(as_object(self)->qualname); }
    static int set_qualname(PyObject *self, PyObject *value, void *) {
        return set_text(as_object(self)->qualname, value, "__qualname__ must be set to a string object");
    }
    static PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(as_object(self)->running); }
    static PyObject *get_yieldfrom(PyObject *, void *) { Py_RETURN_NONE; }
#if ZELVO_PY311_PLUS
    static PyObject *get_suspended(PyObject *self, void *) {
        Object *g = as_object(self);
        return PyBool_FromLong(g->started && !g->finished && !g->running);
    }
#endif

    static inline PyGetSetDef getset[] = {
        {"__name__", get_name, set_name, nullptr, nullptr},
        {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
        {"gi_running", get_running, nullptr, nullptr, nullptr},
        {"gi_yieldfrom", get_yieldfrom, nullptr, "object being iterated by yield from, or None", nullptr},
#if ZELVO_PY311_PLUS
        {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
#endif
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };

    static inline PyMemberDef members[] = {
        {"__weaklistoffset__", ZELVO_T_PYSSIZET, offsetof(Object, weakrefs), ZELVO_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };

    static inline PyMethodDef methods[] = {
        {"send", send, METH_O,
         PyDoc_STR("send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration.")},
#if ZELVO_PY311_PLUS
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(throw_)), METH_FASTCALL,
#else
        {"throw", throw_, METH_VARARGS,
#endif
         PyDoc_STR("throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded "
                   "value or raise\nStopIteration.")},
        {"close", close, METH_NOARGS,
         PyDoc_STR("close() -> raise GeneratorExit inside generator.")},
        {nullptr, nullptr, 0, nullptr},
    };

    static inline PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(clear)},
        {Py_tp_repr, reinterpret_cast<void *>(repr)},
        {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(iternext)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {0, nullptr},
    };

    static inline PyType_Spec spec = {
        S::type_name, sizeof(Object), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots,
    };
};

// The type of the generators whose state is `S`, made once by the module body and held in its state.
template <class S> py::object make_generator_type() { return GeneratorType<S>::make(); }

// A new generator of the type `type` (made by make_generator_type<S>), named after `function`, the
// generator function being called (`Args::function()`): its state starts empty (null references,
// zero values) and `fill` sets it, handing it new references.
template <class S, class Fill> py::object new_generator(const Held &type, py::handle function, Fill &&fill) {
    if (!is_function(function)) raise(PyExc_SystemError, "a generator is made by a generator function of this module");
    auto *g = PyObject_GC_New(GeneratorObject<S>, type.type());
    if (g == nullptr) throw_python();
    g->name = Py_NewRef(as_function(function.ptr())->name);
    g->qualname = Py_NewRef(as_function(function.ptr())->qualname);
    g->weakrefs = nullptr;
    g->running = g->started = g->finished = false;
    new (&g->state) S{};
    py::object generator = steal(reinterpret_cast<PyObject *>(g));
    fill(g->state);
    PyObject_GC_Track(g);
    return generator;
}

}  // namespace zelvo
