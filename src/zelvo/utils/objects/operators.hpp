// zelvo.utils.objects: the callables of R and of the operator classes (operators.cpp).
#pragma once

#include "finder.hpp"

namespace objects {

struct RInit {
    // Both parts may be empty: R() is a valid call that leaves an empty tuple and an empty
    // dictionary.
    static constexpr const char *signature = "__init__(self, *args, **kwargs)";
    static constexpr const char *doc = "Requirements class";
    static py::object call(zelvo::Args a);
};

struct OperatorInit {
    // Without an argument the value is None and no pattern is compiled, so Operator() equals None.
    static constexpr const char *signature = "__init__(self, value=None)";
    static constexpr const char *doc = "Operator class";
    static py::object call(zelvo::Args a);
};

struct OperatorHash {
    static constexpr const char *signature = "__hash__(self)";
    static py::object call(zelvo::Args a);
};

struct OperatorMatch {
    // An ordinary method that gives the same answer as `==` on the operator.
    static constexpr const char *signature = "match(self, other)";
    static py::object call(zelvo::Args a);
};

struct OperatorEq {
    static constexpr const char *signature = "__eq__(self, other)";
    static constexpr const char *doc = "dunder function to match regex or object comparison";
    static py::object call(zelvo::Args a);
};

struct OperatorDeepcopy {
    // `memo` is the dictionary that copy.deepcopy hands through one whole copy; the operator looks
    // itself up there and adds its copy.
    static constexpr const char *signature = "__deepcopy__(self, memo)";
    static py::object call(zelvo::Args a);
};

struct NotHash {
    // Not('a') and 'a' hash alike although they compare unequal, so the hash only finds the slot
    // and __eq__ decides.
    static constexpr const char *signature = "__hash__(self)";
    static py::object call(zelvo::Args a);
};

struct NotEq {
    static constexpr const char *signature = "__eq__(self, other)";
    static constexpr const char *doc = "dunder function to check whether no value or they dont match ";
    static py::object call(zelvo::Args a);
};

struct NotRepr {
    static constexpr const char *signature = "__repr__(self)";
    static py::object call(zelvo::Args a);
};

struct ContainsHash {
    static constexpr const char *signature = "__hash__(self)";
    static py::object call(zelvo::Args a);
};

struct ContainsEq {
    // The operator holds the member and `other` is the container: Contains(1) == [1, 2] is true.
    static constexpr const char *signature = "__eq__(self, other)";
    static py::object call(zelvo::Args a);
};

struct NotExistsHash {
    static constexpr const char *signature = "__hash__(self)";
    static py::object call(zelvo::Args a);
};

struct NotExistsEq {
    // Python's protocol requires `other`, but the result comes from the recorded parent and the
    // name held as value.
    static constexpr const char *signature = "__eq__(self, other)";
    static py::object call(zelvo::Args a);
};

struct NotExistsRepr {
    static constexpr const char *signature = "__repr__(self)";
    static py::object call(zelvo::Args a);
};

}  // namespace objects
