// zelvo.utils.objects, the requirement and the operators: R, a plain record of path lists and
// keyword requirements, and Operator with Not, Contains and NotExists, which wrap one expected
// value and decide how it compares with what the finder meets.
#include "finder.hpp"
#include "operators.hpp"

namespace objects {

// ---- R ------------------------------------------------------------------------------------------

py::object RInit::call(zelvo::Args a) {
    zelvo::set_attr(a[0], ZELVO_ID(args), a[1]);
    zelvo::set_attr(a[0], ZELVO_ID(kwargs), a[2]);
    return zelvo::none();
}

// ---- Operator -----------------------------------------------------------------------------------

namespace {

py::object value_of(py::handle op) { return zelvo::attr(op, ZELVO_ID(value)); }

// The hash of the operator's value, through the value's own __hash__ (None there is not callable).
py::object hash_of_value(py::handle op) { return zelvo::call_method(value_of(op), ZELVO_ID(__hash__)); }

// The base equality: the pattern's match on the text of `other` when there is a pattern and
// `other` is not None, else `value == other`.
py::object base_equality(py::handle op, py::handle other) {
    py::object regex = zelvo::attr(op, ZELVO_ID(regex));
    if (zelvo::truth(regex) && !other.is_none()) return zelvo::call_method(regex, ZELVO_ID(match), text_of(other));
    return equality(value_of(op), other);
}

// "<name>('{v}')".format(v=self.value)
py::object named_repr(py::handle op, const char *name) {
    py::object spec = zelvo::str("");
    py::object shown = zelvo::steal(PyObject_Format(value_of(op).ptr(), spec.ptr()));
    return zelvo::format("%s('%U')", name, shown.ptr());
}

}  // namespace

py::object OperatorInit::call(zelvo::Args a) {
    py::handle self = a[0], value = a[1];
    zelvo::set_attr(self, ZELVO_ID(value), value);
    zelvo::set_attr(self, ZELVO_ID(regex), Py_None);
    zelvo::set_attr(self, ZELVO_ID(parent), Py_None);
    if (is_pattern_string(value)) {
        // A pattern that does not compile leaves regex None: the value then compares as text.
        try {
            py::object compiled = zelvo::call_method(state.re.get(), ZELVO_ID(compile), value_of(self));
            zelvo::set_attr(self, ZELVO_ID(regex), compiled);
        } catch (const zelvo::PythonError &) {
            zelvo::expect_error(PyExc_Exception);
        }
    }
    return zelvo::none();
}

py::object OperatorHash::call(zelvo::Args a) { return hash_of_value(a[0]); }
py::object NotHash::call(zelvo::Args a) { return hash_of_value(a[0]); }
py::object ContainsHash::call(zelvo::Args a) { return hash_of_value(a[0]); }
py::object NotExistsHash::call(zelvo::Args a) { return hash_of_value(a[0]); }

py::object OperatorMatch::call(zelvo::Args a) { return equality(a[0], a[1]); }

py::object OperatorEq::call(zelvo::Args a) { return base_equality(a[0], a[1]); }

py::object OperatorDeepcopy::call(zelvo::Args a) {
    py::handle self = a[0], memo = a[1];
    py::object key = zelvo::steal(PyLong_FromVoidPtr(self.ptr()));
    py::object known = zelvo::call_method(memo, ZELVO_ID(get), key);
    if (!known.is_none()) return known;
    py::object value = zelvo::call_method(state.copy.get(), ZELVO_ID(deepcopy), value_of(self), memo);
    py::object copied = zelvo::call(zelvo::type_handle(Py_TYPE(self.ptr())), value);
    zelvo::set_item(memo, key, copied);
    return copied;
}

// ---- Not ----------------------------------------------------------------------------------------

py::object NotEq::call(zelvo::Args a) {
    py::object base = zelvo::super_call(a.owner(), a[0], ZELVO_ID(__eq__), nullptr, a[1]);
    return zelvo::boolean(!zelvo::truth(base));
}

py::object NotRepr::call(zelvo::Args a) { return named_repr(a[0], "Not"); }

// ---- Contains -----------------------------------------------------------------------------------

py::object ContainsEq::call(zelvo::Args a) {
    py::handle self = a[0], other = a[1];
    py::object value = value_of(self);
    if (value.is_none() || other.is_none()) return zelvo::boolean(false);
    if (PyDict_Check(other.ptr())) {
        py::object values = zelvo::call_method(other, ZELVO_ID(values));
        if (zelvo::in_sequence(value, values)) return zelvo::boolean(true);
    }
    if (state.is_iterable(other) && zelvo::in_sequence(value, other)) return zelvo::boolean(true);
    return zelvo::super_call(a.owner(), self, ZELVO_ID(__eq__), nullptr, other);
}

// ---- NotExists ----------------------------------------------------------------------------------

// True when the key or attribute named by the value is absent from `parent`: a dictionary holds it
// as a key, any other object as a truthy attribute.
py::object NotExistsEq::call(zelvo::Args a) {
    py::handle self = a[0];
    py::object parent = zelvo::attr(self, ZELVO_ID(parent));
    py::object value = value_of(self);
    if (PyDict_Check(parent.ptr())) return zelvo::boolean(!zelvo::contains(parent, value));
    py::object name = text_of(value);
    py::object found = zelvo::optional_attr(parent, name.ptr());
    return zelvo::boolean(!(found && zelvo::truth(found)));
}

py::object NotExistsRepr::call(zelvo::Args a) { return named_repr(a[0], "NotExists"); }

}  // namespace objects
