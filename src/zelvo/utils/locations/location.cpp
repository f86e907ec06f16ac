// zelvo.utils.locations: the class `Location`, a source position that is at the same time the
// dictionary of the positions of its children.
#include "locations.hpp"

namespace locations {

namespace {

// Location(*args, **kwargs): the children go to the dictionary constructor; the position is unset.
struct LocationInit {
    static constexpr const char *signature = "__init__(self, /, *args, **kwargs)";

    static py::object call(zelvo::ArgsOf<LocationInit> a) {
        py::handle self = a.get<"self">(), args = a.get<"args">(), kwargs = a.get<"kwargs">();
        PyObject *keywords = zelvo::size(kwargs) > 0 ? kwargs.ptr() : nullptr;
        zelvo::SuperAttribute init = zelvo::super_lookup(a.owner(), self, ZELVO_ID(__init__));
        if (init.value.ptr() == state.dict_init.ptr()) {  // the usual case, without binding the slot wrapper
            zelvo::check_status(PyDict_Type.tp_init(self.ptr(), args.ptr(), keywords));
        } else {
            py::object bound = init.unbound ? zelvo::steal(PyMethod_New(init.value.ptr(), self.ptr())) : init.value;
            zelvo::steal(PyObject_Call(bound.ptr(), args.ptr(), keywords));
        }
        py::object unset = zelvo::integer(-1);
        set_attr(self, ZELVO_ID(file), ZELVO_STR(""));
        set_attr(self, ZELVO_ID(line), unset);
        set_attr(self, ZELVO_ID(column), unset);
        return zelvo::none();
    }
};

// int(value + 1), the 1-based form of a 0-based number.
py::object one_based(py::handle value) {
    py::object next = zelvo::steal(PyNumber_Add(value.ptr(), zelvo::integer(1).ptr()));
    return zelvo::steal(PyNumber_Long(next.ptr()));
}

struct LocationStr {
    static constexpr const char *signature = "__str__(self)";

    // '<base name of file> line:<line + 1> column:<column + 1>'
    static py::object call(zelvo::ArgsOf<LocationStr> a) {
        py::handle self = a.get<"self">();
        py::object path = zelvo::attr(state.os.get(), ZELVO_ID(path));
        py::object base = zelvo::call_method(path, ZELVO_ID(basename), zelvo::attr(self, ZELVO_ID(file)));
        py::object line = one_based(zelvo::attr(self, ZELVO_ID(line)));
        py::object column = one_based(zelvo::attr(self, ZELVO_ID(column)));
        return zelvo::format("%S line:%S column:%S", base.ptr(), line.ptr(), column.ptr());
    }
};

struct LocationExtract {
    static constexpr const char *signature = "extract(self)";

    static py::object call(zelvo::ArgsOf<LocationExtract> a) {
        py::object position = new_dict();
        for (PyObject *name : {ZELVO_ID(file), ZELVO_ID(line), ZELVO_ID(column)})
            set_item(position, name, zelvo::attr(a.get<"self">(), name));
        return position;
    }
};

// Whether Location() may be made directly: the module's `Location` is still the class the body
// made, and that class is still as the body made it.
bool location_is_ours(py::handle cls) { return cls.ptr() == state.location_class.ptr() && location_class_as_made(); }

}  // namespace

// Whether `type` still creates its instances with `base_new`, sets their attributes the ordinary
// way, and has `init` as its own __init__.
bool creates_as_made(PyTypeObject *type, newfunc base_new, PyObject *init) {
    if (type->tp_new != base_new || type->tp_setattro != PyObject_GenericSetAttr) return false;
    py::object dict = zelvo::steal(zelvo::compat::type_dict(type));
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), ZELVO_ID(__init__));
    if (found == nullptr && PyErr_Occurred()) zelvo::throw_python();
    return found == init;
}

// Whether the class the body made as `Location` still creates and initialises its instances as
// the body made it do, and takes `file`, `line` and `column` into the instance dictionary (no
// class attribute of those names stands in the way).  Remembered for as long as the class is not
// changed.
bool location_class_as_made() {
    PyTypeObject *type = state.location_class.type();
    const unsigned int version = zelvo::compat::type_version(type);
    if (version != 0 && version == state.location_as_made) return true;
    bool as_made = creates_as_made(type, PyDict_Type.tp_new, state.location_init.ptr());
    if (as_made) {
        py::object dict = zelvo::steal(zelvo::compat::type_dict(type));
        for (PyObject *name : {ZELVO_ID(file), ZELVO_ID(line), ZELVO_ID(column)}) {
            const int found = PyDict_Contains(dict.ptr(), name);
            zelvo::check_status(found);
            as_made = as_made && found == 0;
        }
    }
    state.location_as_made = as_made ? version : 0;
    return as_made;
}

// What Location() and the assignment of file, line and column give.  While `Location` is this
// module's own class, the instance is made directly, without a call of its __init__: the loader
// makes one or two for every node.
py::object make_location(py::handle file, py::handle line, py::handle column) {
    py::object cls = state.location.get();
    if (location_is_ours(cls)) {
        PyTypeObject *type = state.location_class.type();
        static PyObject *const no_arguments = zelvo::check(PyTuple_New(0));
        py::object location = zelvo::steal(type->tp_new(type, no_arguments, nullptr));
        // One small dictionary of the three attributes: less memory than the class's shared key
        // table gives a dict subclass's instances.
        py::object attributes = new_dict();
        for (auto [name, value] : {std::pair{ZELVO_ID(file), file}, {ZELVO_ID(line), line}, {ZELVO_ID(column), column}})
            zelvo::check_status(PyDict_SetItem(attributes.ptr(), name, value.ptr()));
        zelvo::check_status(PyObject_GenericSetDict(location.ptr(), attributes.ptr(), nullptr));
        return location;
    }
    py::object location = zelvo::call(cls);
    set_attr(location, ZELVO_ID(file), file);
    set_attr(location, ZELVO_ID(line), line);
    set_attr(location, ZELVO_ID(column), column);
    return location;
}

// A new Location() with its position unset.
py::object new_location() {
    py::object cls = state.location.get();
    if (!location_is_ours(cls)) return zelvo::call(cls);
    py::object unset = zelvo::integer(-1);
    return make_location(ZELVO_STR(""), unset, unset);
}

py::object make_location_class() {
    return zelvo::ClassBuilder("Location", zelvo::tuple_of(zelvo::type_handle(&PyDict_Type)))
        .method<LocationInit>()
        .method<LocationStr>()
        .method<LocationExtract>()
        .build();
}

}  // namespace locations
