// zelvo.utils.objects, requirement path normalisation: Find._normalize_r lines up the first path
// lists of several requirements position by position, writing the literal that the others hold
// where a requirement holds a regular-expression string, so that all of them look at the same
// branch of the searched data.
#include "finder.hpp"

#include <algorithm>

namespace objects {

namespace {

// Aligns one position of the first path lists; false when the lists hold different literals there
// (their branches part: no later position is aligned).
bool align_position(const std::vector<py::object> &lists, Py_ssize_t index) {
    py::object position = zelvo::integer(index);
    std::vector<py::object> values;
    values.reserve(lists.size());
    py::object distinct = zelvo::steal(PySet_New(nullptr));
    bool hashable = true;
    for (const py::object &list : lists) {
        values.push_back(zelvo::get_item(list, position));
        if (hashable && PySet_Add(distinct.ptr(), values.back().ptr()) < 0) {
            zelvo::expect_error(PyExc_TypeError);  // values that cannot be hashed are left as they are
            hashable = false;
        }
    }
    if (!hashable || zelvo::size(distinct) < 2) return true;

    py::object literal;
    bool several_literals = false;
    zelvo::for_each(distinct, [&](py::handle value) {
        if (is_pattern_string(value)) return;
        if (literal) several_literals = true;
        literal = zelvo::borrow(value.ptr());
    });
    if (several_literals) return false;
    if (!literal) return true;
    for (std::size_t i = 0; i < lists.size(); ++i)
        if (is_pattern_string(values[i])) zelvo::set_item(lists[i], position, literal);
    return true;
}

}  // namespace

py::object normalize_requirements(Context &ctx, py::handle requirements) {
    py::object given = zelvo::borrow(requirements.ptr());
    if (!zelvo::truth(requirements)) return given;
    py::object rest = zelvo::steal(PySequence_GetSlice(requirements.ptr(), 1, PY_SSIZE_T_MAX));
    if (!zelvo::truth(rest)) return given;
    py::object first_args = zelvo::attr(zelvo::get_item(requirements, zelvo::integer(0)), ZELVO_ID(args));
    if (!zelvo::truth(first_args)) return given;

    Py_ssize_t min_len = zelvo::length(zelvo::get_item(first_args, zelvo::integer(0)));
    std::vector<py::object> all_args, lists;
    py::object it = zelvo::steal(PyObject_GetIter(requirements.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
        py::object req = zelvo::steal(next);
        zelvo::check_signals();
        py::object args = zelvo::attr(req, ZELVO_ID(args));
        if (!zelvo::truth(args)) return given;
        py::object first = zelvo::get_item(args, zelvo::integer(0));
        min_len = std::min(min_len, zelvo::length(first));
        all_args.push_back(std::move(args));
        lists.push_back(std::move(first));
    }
    if (PyErr_Occurred()) zelvo::throw_python();

    for (Py_ssize_t index = 0; index < min_len; ++index)
        if (!align_position(lists, index)) break;

    py::handle r = ctx.r_class.get();
    py::object rebuilt = zelvo::steal(PyList_New(0));
    for (const py::object &args : all_args) {
        py::object arguments = zelvo::steal(PySequence_Tuple(args.ptr()));
        py::object req = zelvo::steal(PyObject_Call(r.ptr(), arguments.ptr(), nullptr));
        zelvo::check_status(PyList_Append(rebuilt.ptr(), req.ptr()));
    }
    return rebuilt;
}

struct NormalizeR {
    static constexpr const char *signature = "_normalize_r(self, requirements)";
    static constexpr const char *doc = "normalization function to reduce regex at multiple requirements";
    static py::object call(zelvo::ArgsOf<NormalizeR> a);
};

py::object NormalizeR::call(zelvo::ArgsOf<NormalizeR> a) {
    Context ctx(a.get<"self">());
    return normalize_requirements(ctx, a.get<"requirements">());
}

void add_normalization(zelvo::ClassBuilder &find) { find.method<NormalizeR>(); }

}  // namespace objects
