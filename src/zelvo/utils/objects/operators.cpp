// zelvo.utils.objects, the requirement and the operators: R, a plain record of path lists and
// keyword requirements, and Operator with Not, Contains and NotExists, which wrap one expected
// value and decide how it compares with what the finder meets.
#include "finder.hpp"

namespace objects {

namespace {

// ---- Helpers ------------------------------------------------------------------------------------

py::object value_of(py::handle op) { return zelvo::attr(op, ZELVO_ID(value)); }

// The hash of the operator's value, through the value's own __hash__ (None there is not callable).
py::object hash_of_value(py::handle op) { return zelvo::call_method(value_of(op), ZELVO_ID(__hash__)); }

// The base equality: the pattern's match on the text of `other` when there is a pattern and
// `other` is not None, else `value == other`.
py::object base_equality(py::handle op, py::handle other) {
    // A compiled pattern is truthy and None is not, so this one test tells whether the constructor
    // compiled the value.
    py::object regex = zelvo::attr(op, ZELVO_ID(regex));
    // The result is a match object or None rather than a bool, so callers have to take its truth.
    // `match` anchors at the start only: '(act.*)' accepts 'active' but not 'inactive'.
    if (zelvo::truth(regex) && !other.is_none()) return zelvo::call_method(regex, ZELVO_ID(match), text_of(other));
    // None also lands here when there is a pattern. It is compared with the pattern's own string,
    // so even '(.*)' does not match None.
    return equality(value_of(op), other);
}

// "<name>('{v}')".format(v=self.value)
py::object named_repr(py::handle op, const char *name) {
    // `shown` owns the text whose bare pointer the format call reads, so it has to outlive that
    // call.
    py::object shown = zelvo::format_value(value_of(op));
    return zelvo::format("%s('%U')", name, shown.ptr());
}

// ---- R ------------------------------------------------------------------------------------------

struct RInit {
    static constexpr const char *signature = "__init__(self, *args, **kwargs)";
    static constexpr const char *doc = "Requirements class";
    // Nothing is checked here: the search rejects malformed path lists when it reaches them. Empty
    // `args` sends the search down the keyword route, so R(status='up') is stored as () and
    // {'status': 'up'} and matched by keywords.
    static py::object call(zelvo::ArgsOf<RInit> a) {
        py::handle self = a.get<"self">();
        zelvo::set_attr(self, ZELVO_ID(args), a.get<"args">());
        zelvo::set_attr(self, ZELVO_ID(kwargs), a.get<"kwargs">());
        return zelvo::none();
    }
};

// ---- Operator -----------------------------------------------------------------------------------

constexpr const char *operator_doc =
    " basic find operator\n"
    "\n"
    "    Takes a requirement value and uses to match laterly.\n"
    "\n"
    "    Args:\n"
    "        value: a regex (a string that begins with '('), a str or any object\n"
    "\n"
    "    Examples:\n"
    "        >>> find(obj, R(['data', Operator('(1.*)'), 'status', 'active']))\n"
    "        >>> find(obj, R(['data', '(.*)', 'status', Operator('(act.*)')]))\n"
    "    ";

struct OperatorInit {
    static constexpr const char *signature = "__init__(self, value=None)";
    static constexpr const char *doc = "Operator class";
    static py::object call(zelvo::ArgsOf<OperatorInit> a) {
        py::handle self = a.get<"self">(), value = a.get<"value">();
        // The value is stored first because the compile step below reads it back from the
        // instance.
        zelvo::set_attr(self, ZELVO_ID(value), value);
        // Set before any compilation, so the attribute exists for base_equality whichever way the
        // constructor goes on.
        zelvo::set_attr(self, ZELVO_ID(regex), Py_None);
        // Only NotExists reads `parent` in its comparison. It stays None until the finder records
        // the object being looked at.
        zelvo::set_attr(self, ZELVO_ID(parent), Py_None);
        if (is_pattern_string(value)) {
            // A pattern that does not compile leaves regex None: the value then compares as text.
            try {
                // For example, '(abc' lacks its closing bracket and raises, so that operator
                // equals only the literal text '(abc'.
                py::object compiled = zelvo::call_method(state.re.get(), ZELVO_ID(compile), value_of(self));
                zelvo::set_attr(self, ZELVO_ID(regex), compiled);
            } catch (const zelvo::PythonError &) {
                zelvo::expect_error(PyExc_Exception);
            }
        }
        return zelvo::none();
    }
};

// Each operator class hashes as its value, with a __hash__ of its own beside its __eq__.
struct OperatorHash {
    static constexpr const char *signature = "__hash__(self)";
    // An operator shares the hash of its plain value: Operator('a') hashes as 'a'. A dictionary
    // lookup with an operator as path step therefore reaches the slot of key 'a', where equality
    // decides. An unhashable value, such as a list, makes this raise.
    static py::object call(zelvo::ArgsOf<OperatorHash> a) { return hash_of_value(a.get<"self">()); }
};

struct OperatorMatch {
    static constexpr const char *signature = "match(self, other)";
    // Compares the whole operator, not its value, so the __eq__ of a subclass decides:
    // Not('a').match('b') holds.
    static py::object call(zelvo::ArgsOf<OperatorMatch> a) { return equality(a.get<"self">(), a.get<"other">()); }
};

struct OperatorEq {
    static constexpr const char *signature = "__eq__(self, other)";
    static constexpr const char *doc = "dunder function to match regex or object comparison";
    // Passes on the match object or None unchanged. Not and Contains reach this method through
    // their super calls.
    static py::object call(zelvo::ArgsOf<OperatorEq> a) { return base_equality(a.get<"self">(), a.get<"other">()); }
};

struct OperatorDeepcopy {
    static constexpr const char *signature = "__deepcopy__(self, memo)";
    static py::object call(zelvo::ArgsOf<OperatorDeepcopy> a) {
        py::handle self = a.get<"self">(), memo = a.get<"memo">();
        py::object key = zelvo::steal(PyLong_FromVoidPtr(self.ptr()));  // id(self)
        // The memo is keyed by id, so an operator referenced twice in one copied structure becomes
        // one shared copy.
        py::object known = zelvo::call_method(memo, ZELVO_ID(get), key);
        if (!known.is_none()) return known;
        py::object value = zelvo::call_method(state.copy.get(), ZELVO_ID(deepcopy), value_of(self), memo);
        // Calling the instance's own class keeps a Not a Not and runs the constructor again, which
        // recompiles the pattern and resets `parent` to None. A subclass must therefore stay
        // constructible from the value alone.
        py::object copied = zelvo::call(zelvo::type_handle(Py_TYPE(self.ptr())), value);
        zelvo::set_item(memo, key, copied);
        return copied;
    }
};

// ---- Not ----------------------------------------------------------------------------------------

constexpr const char *not_doc =
    " Not operator\n"
    "\n"
    "    Matches what the value (a regex, a str or any object) does not match.\n"
    "\n"
    "    Examples:\n"
    "        >>> find(obj, R(['data', '(.*)', 'status', Not('active')]))\n"
    "        >>> find(obj, R(['data', '(.*)', 'status', Not('(de.*)')]))\n"
    "    ";

// Python sets __hash__ to None on a class that defines __eq__ without it, so every subclass with
// its own __eq__ has to register the hash again.
struct NotHash : OperatorHash {};

struct NotEq {
    static constexpr const char *signature = "__eq__(self, other)";
    static constexpr const char *doc = "dunder function to check whether no value or they dont match ";
    static py::object call(zelvo::ArgsOf<NotEq> a) {
        // The lookup starts from the class that owns this method, not from the type of `self`;
        // otherwise a class derived from Not would call this method again without end.
        py::object base = zelvo::super_call(a.owner(), a.get<"self">(), ZELVO_ID(__eq__), nullptr, a.get<"other">());
        // Taking the truth first turns a match object or None into a plain bool. Not('(de.*)')
        // gives False for 'deleted', and True for 'active' and for None.
        return zelvo::boolean(!zelvo::truth(base));
    }
};

struct NotRepr {
    static constexpr const char *signature = "__repr__(self)";
    static py::object call(zelvo::ArgsOf<NotRepr> a) { return named_repr(a.get<"self">(), "Not"); }
};

// ---- Contains -----------------------------------------------------------------------------------

constexpr const char *contains_doc =
    " Contains operator\n"
    "\n"
    "    Matches a container (or a dictionary's values, or a string) that holds the value.\n"
    "\n"
    "    Examples:\n"
    "        >>> find(obj, R(['data', '(.*)', 'members', Contains(1)]))\n"
    "        >>> find(obj, R(['data', '(.*)', 'name', Contains('VLAN')]))\n"
    "    ";

struct ContainsHash : OperatorHash {};

struct ContainsEq {
    static constexpr const char *signature = "__eq__(self, other)";
    static py::object call(zelvo::ArgsOf<ContainsEq> a) {
        py::handle self = a.get<"self">(), other = a.get<"other">();
        py::object value = value_of(self);
        // None on either side ends the comparison before any membership test, so Contains(None)
        // does not match even [None].
        if (value.is_none() || other.is_none()) return zelvo::boolean(false);
        // A dictionary is tried by its values first and, being iterable, by its keys in the next
        // test: Contains(1) accepts both {'a': 1} and {1: 'a'}.
        if (PyDict_Check(other.ptr())) {
            py::object values = zelvo::call_method(other, ZELVO_ID(values));
            if (zelvo::in_sequence(value, values)) return zelvo::boolean(true);
        }
        // The iterable check comes first so that a number or a plain object skips the membership
        // test and goes on to the base comparison.
        if (state.is_iterable(other) && zelvo::in_sequence(value, other)) return zelvo::boolean(true);
        // The last resort is ordinary operator equality: Contains(5) matches 5 itself, and
        // Contains('(act.*)') matches 'active' through its pattern.
        return zelvo::super_call(a.owner(), self, ZELVO_ID(__eq__), nullptr, other);
    }
};

// ---- NotExists ----------------------------------------------------------------------------------

constexpr const char *not_exists_doc =
    " Key does not exists in dictionary and object\n"
    "\n"
    "    Examples:\n"
    "        >>> find(obj, R(['data', '(.*)', NotExists('description')]))\n"
    "    ";

struct NotExistsHash : OperatorHash {};

// True when the key or attribute named by the value is absent from `parent`: a dictionary holds it
// as a key, any other object as a truthy attribute.
struct NotExistsEq {
    static constexpr const char *signature = "__eq__(self, other)";
    static py::object call(zelvo::ArgsOf<NotExistsEq> a) {
        py::handle self = a.get<"self">();
        // The answer depends on `parent` alone and `other` is not read, so `parent` must be up to
        // date before each comparison.
        py::object parent = zelvo::attr(self, ZELVO_ID(parent));
        py::object value = value_of(self);
        // Only the key counts here: with {'description': None} the key exists and the result is
        // False.
        if (PyDict_Check(parent.ptr())) return zelvo::boolean(!zelvo::contains(parent, value));
        // Attribute names must be strings, whereas a dictionary key above is looked up as the
        // value itself.
        py::object name = text_of(value);
        py::object found = zelvo::optional_attr(parent, name.ptr());
        // `found` is null when the attribute is missing, so it is tested before its truth. An
        // attribute holding '' or 0 counts as absent, unlike a dictionary key with such a value.
        return zelvo::boolean(!(found && zelvo::truth(found)));
    }
};

struct NotExistsRepr {
    static constexpr const char *signature = "__repr__(self)";
    static py::object call(zelvo::ArgsOf<NotExistsRepr> a) { return named_repr(a.get<"self">(), "NotExists"); }
};

}  // namespace

// ---- The classes --------------------------------------------------------------------------------

py::object make_requirement_class() {
    py::handle object = zelvo::type_handle(&PyBaseObject_Type);
    // R gets no __eq__, so two requirements with identical paths are still different objects to
    // Python.
    return zelvo::ClassBuilder("R", zelvo::tuple_of(object)).method<RInit>().build();
}

void bind_operators(zelvo::Module m) {
    using zelvo::ClassBuilder;
    py::handle object = zelvo::type_handle(&PyBaseObject_Type);
    // Built first because the three classes below take it as their base and inherit its
    // constructor, `match` and __deepcopy__.
    py::object op = ClassBuilder("Operator", zelvo::tuple_of(object), operator_doc)
                        .method<OperatorInit>()
                        .method<OperatorHash>()
                        .method<OperatorMatch>()
                        .method<OperatorEq>()
                        .method<OperatorDeepcopy>()
                        .build();
    m.set("Operator", op);
    m.set("Not", ClassBuilder("Not", zelvo::tuple_of(op), not_doc)
                     .method<NotHash>()
                     .method<NotEq>()
                     .method<NotRepr>()
                     .build());
    // No __repr__ is added here or in Operator, so a Contains prints in Python's default object
    // form.
    m.set("Contains", ClassBuilder("Contains", zelvo::tuple_of(op), contains_doc)
                          .method<ContainsHash>()
                          .method<ContainsEq>()
                          .build());
    m.set("NotExists", ClassBuilder("NotExists", zelvo::tuple_of(op), not_exists_doc)
                           .method<NotExistsHash>()
                           .method<NotExistsEq>()
                           .method<NotExistsRepr>()
                           .build());
}

}  // namespace objects
