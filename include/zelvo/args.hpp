// The argument binder: maps the positional and keyword arguments of a vectorcall onto the declared
// parameters of a function, and words every mistake as the interpreter words it for a Python
// function of the same signature ("f() missing 1 required positional argument: 'x'").
//
// Parameters are declared in Python's order: positional-only, positional-or-keyword, keyword-only.
//
//     static constexpr zelvo::Param params[] = {
//         zelvo::arg("a"), zelvo::arg("sep").defaulted(), zelvo::kwonly("list_extend").defaulted()};
//
// A method's `self` (a class method's `cls`) is not declared: the binder counts it in messages, as
// the interpreter does.  Defaults are not stored here: a parameter that was not given binds to
// NULL, and the function supplies its default (`args.get(1, default)`).
#pragma once

#include <zelvo/zelvo.hpp>

#include <span>
#include <string>
#include <vector>

namespace zelvo {

enum class Kind : unsigned char { positional_only, positional_or_keyword, keyword_only };

struct Param {
    const char *name;
    Kind kind = Kind::positional_or_keyword;
    bool has_default = false;

    // The same parameter with a default value (supplied by the function when it is not given).
    constexpr Param defaulted() const { return Param{name, kind, true}; }
};

constexpr Param arg(const char *name) { return Param{name, Kind::positional_or_keyword}; }
constexpr Param posonly(const char *name) { return Param{name, Kind::positional_only}; }
constexpr Param kwonly(const char *name) { return Param{name, Kind::keyword_only}; }

// The bound arguments of one call, in declaration order; borrowed for the duration of the call.
class Args {
public:
    explicit Args(PyObject *const *slots) : slots_(slots) {}

    // The argument bound to parameter `i` (a null handle when a defaulted parameter was not given).
    py::handle operator[](std::size_t i) const { return slots_[i]; }
    bool given(std::size_t i) const { return slots_[i] != nullptr; }
    py::handle get(std::size_t i, py::handle default_value) const {
        return slots_[i] != nullptr ? py::handle(slots_[i]) : default_value;
    }

private:
    PyObject *const *slots_;
};

namespace detail {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the interpreter lists missing names.
inline std::string quoted_list(const std::vector<const char *> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

inline bool name_is(PyObject *keyword, const char *name) {
    return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

[[noreturn]] inline void raise_missing(const char *qualname, const char *kind,
                                       const std::vector<const char *> &names) {
    raise(PyExc_TypeError, "%s() missing %zd required %s argument%s: %s", qualname,
          static_cast<Py_ssize_t>(names.size()), kind, names.size() == 1 ? "" : "s",
          quoted_list(names).c_str());
}

}  // namespace detail

// Binds `args[0:nargs]` and the keywords named in `kwnames` onto `params`, writing borrowed
// references into `slots` (one per parameter, NULL where nothing was given).  `implicit` is 1 when
// the Python-level signature has a leading `self`/`cls` that the caller supplied separately.
// Returns false with the interpreter's TypeError set.
inline bool bind(const char *qualname, std::span<const Param> params, Py_ssize_t implicit,
                 PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **slots) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(params.size());
    Py_ssize_t positional = 0;  // parameters that take a positional argument
    Py_ssize_t positional_defaults = 0;
    while (positional < count && params[positional].kind != Kind::keyword_only) {
        positional_defaults += params[positional].has_default ? 1 : 0;
        ++positional;
    }
    for (Py_ssize_t i = 0; i < count; ++i) slots[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs && i < positional; ++i) slots[i] = args[i];

    // Keywords first, as the interpreter checks them before counting positional arguments.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (params[i].kind != Kind::positional_only && detail::name_is(keyword, params[i].name)) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            std::string misplaced;
            for (Py_ssize_t j = 0; j < nkw; ++j) {
                PyObject *other = PyTuple_GET_ITEM(kwnames, j);
                for (const Param &p : params) {
                    if (p.kind == Kind::positional_only && detail::name_is(other, p.name)) {
                        if (!misplaced.empty()) misplaced += ", ";
                        misplaced += p.name;
                    }
                }
            }
            if (!misplaced.empty()) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got some positional-only arguments passed as keyword arguments: '%s'",
                             qualname, misplaced.c_str());
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname,
                             keyword);
            }
            return false;
        }
        if (slots[found] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qualname, keyword);
            return false;
        }
        slots[found] = args[nargs + k];
    }

    if (nargs > positional) {
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = positional; i < count; ++i) kwonly_given += slots[i] != nullptr ? 1 : 0;
        const Py_ssize_t total = positional + implicit, given = nargs + implicit;
        std::string sig = positional_defaults
                              ? "from " + std::to_string(total - positional_defaults) + " to " + std::to_string(total)
                              : std::to_string(total);
        const bool plural = positional_defaults ? true : total != 1;
        std::string kwonly_sig;
        if (kwonly_given) {
            kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") +
                         ")";
        }
        PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", qualname,
                     sig.c_str(), plural ? "s" : "", given, kwonly_sig.c_str(),
                     given == 1 && !kwonly_given ? "was" : "were");
        return false;
    }

    try {
        std::vector<const char *> missing;
        for (Py_ssize_t i = 0; i < positional; ++i)
            if (slots[i] == nullptr && !params[i].has_default) missing.push_back(params[i].name);
        if (!missing.empty()) detail::raise_missing(qualname, "positional", missing);
        for (Py_ssize_t i = positional; i < count; ++i)
            if (slots[i] == nullptr && !params[i].has_default) missing.push_back(params[i].name);
        if (!missing.empty()) detail::raise_missing(qualname, "keyword-only", missing);
    } catch (py::error_already_set &e) {
        e.restore();
        return false;
    }
    return true;
}

}  // namespace zelvo
