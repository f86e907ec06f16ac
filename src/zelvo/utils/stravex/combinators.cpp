// zelvo.utils.stravex: `And` (every schema in turn, each result feeding the next) and `Or` (the
// first alternative that passes; when none does, one SchemaError that gathers every failure).
#include "stravex.hpp"

#include <variant>

namespace stravex {

namespace {

// The sub-schemas of an `And` or `Or`, each as the `Schema` object that validates it, built all
// before any of them runs (the road of new objects, taken while `Schema` is a caller's class or
// at the outermost call).
std::vector<py::object> schema_objects(const zelvo::Tuple &schemas, py::handle path) {
    std::vector<py::object> objects;
    for (py::handle item : schemas) objects.push_back(zelvo::call(bound(Name::schema), item, path));
    return objects;
}

// Whether the sub-schemas may run by the dispatch directly: not at an outermost call (whose
// sub-objects complete the data first) and while `Schema` is our own class.
bool direct(py::handle top) { return !zelvo::truth(top) && schema_is_ours(); }

// ---- And ----

py::object and_run(const Walk &walk, py::handle self, KeyPath &path, py::handle data, py::handle top, Mismatch *soft) {
    const zelvo::Tuple schemas(zelvo::attr(self, ZELVO_ID(schemas)));  // whatever it holds, iterated once
    py::object current = zelvo::borrow(data.ptr());
    if (direct(top)) {
        for (py::handle item : schemas) {
            zelvo::RecursionGuard level(zelvo::while_calling);
            current = check(walk, item, zelvo::type_handle(Py_TYPE(item.ptr())), path, current, py::handle(), soft);
            if (!current) return {};
        }
        return current;
    }
    for (const py::object &object : schema_objects(schemas, zelvo::attr(self, ZELVO_ID(path))))
        current = validate_through(object, current, top, walk);
    return current;
}

// ---- Or ----

// One failed alternative: a recorded mismatch or a caught schema error.
using Failure = std::variant<Mismatch, py::object>;

// The failure text of one alternative: "<Schema object> does not match <data>(<position>)\n<error>",
// where the Schema object is the one the alternative was validated with.  It is made while the
// alternative's error is being handled: what fails meanwhile has that error as its context.
py::object failure_text(const Walk &walk, py::handle object, py::handle path, py::handle data, py::handle error,
                        py::handle positions) {
    zelvo::Handling handling(error);
    py::object text = zelvo::format("%S does not match %S", object.ptr(), data.ptr());
    // The position of the data: the entry of the scalar value at the key path, when there is one
    // (not that of a key or item that merely equals it).
    py::object found = zelvo::try_call(zelvo::global(ZELVO_ID(chainget)), walk.locations, extended(path, data));
    const int own = found ? own_value_entry(walk.locations, path, found) : -1;
    if (own < 0) {
        if (!no_position(data)) zelvo::throw_python();
    } else if (own == 0) {
        // a child of the mapping or list that the tree recorded at the key path: no position
    } else if (py::object position = zelvo::try_call(zelvo::type_handle(&PyUnicode_Type), found)) {
        text = zelvo::format("%U(%U)", text.ptr(), position.ptr());
        zelvo::check_status(PyList_Append(positions.ptr(), found.ptr()));
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError) || PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();  // an entry without a text is no position
    } else {
        zelvo::throw_python();
    }
    return zelvo::format("%U\n%S", text.ptr(), error.ptr());
}

py::object or_run(const Walk &walk, py::handle self, KeyPath &path, py::handle data, py::handle top, Mismatch *soft) {
    const zelvo::Tuple schemas(zelvo::attr(self, ZELVO_ID(schemas)));  // whatever it holds, iterated once
    std::vector<Failure> failures;
    const bool fast = direct(top);
    const bool record = fast && errors_are_ours();  // a mismatch may be recorded instead of raised
    std::vector<py::object> objects;
    if (!fast) objects = schema_objects(schemas, zelvo::attr(self, ZELVO_ID(path)));
    for (Py_ssize_t i = 0; i < schemas.size(); ++i) {
        py::handle item = schemas[i];
        Mismatch attempt;
        attempt.keep = soft == nullptr || soft->keep;
        try {
            py::object result;
            if (fast) {
                zelvo::RecursionGuard level(zelvo::while_calling);
                result = check(walk, item, zelvo::type_handle(Py_TYPE(item.ptr())), path, data, py::handle(),
                               record ? &attempt : nullptr);
            } else {
                result = validate_through(objects[static_cast<std::size_t>(i)], data, top, walk);
            }
            if (result) return result;
            failures.emplace_back(std::move(attempt));
        } catch (const zelvo::PythonError &) {
            zelvo::Caught error;
            if (!error.matches(state.schema_error.get().ptr())) error.rethrow();
            failures.emplace_back(zelvo::borrow(error.get().ptr()));
        }
    }
    if (soft != nullptr && !soft->keep) return {};  // nobody reads the message: none is made

    // Every alternative failed: one SchemaError with every failure text, joined by "\nAND\n".
    py::object own_path = zelvo::attr(self, ZELVO_ID(path));
    py::object texts = zelvo::new_list(), positions = zelvo::new_list();
    for (std::size_t i = 0; i < failures.size(); ++i) {
        py::object error = std::holds_alternative<Mismatch>(failures[i])
                               ? std::get<Mismatch>(failures[i]).error_object(walk)
                               : std::get<py::object>(failures[i]);
        // The schema object of the text: the one the alternative was validated with, or, on the
        // direct road, one made now as that road would have made it.
        py::object object =
            fast ? zelvo::call(bound(Name::schema), schemas[static_cast<Py_ssize_t>(i)], own_path) : objects[i];
        zelvo::check_status(PyList_Append(texts.ptr(), failure_text(walk, object, own_path, data, error, positions).ptr()));
    }
    py::object message = zelvo::steal(PyUnicode_Join(ZELVO_STR("\nAND\n"), texts.ptr()));
    py::object error = make_error(state.schema_error.get(), positions, message);
    if (soft == nullptr) zelvo::raise_instance(error);
    soft->made = error;
    return {};
}

// ---- The classes ----

struct Init {
    static constexpr const char *signature = "__init__(self, *args, path=None)";
    static constexpr const char *doc =
        "Holds the schemas `args` (as the tuple `schemas`) and the key path `path`\n"
        "(keyword only; a list, stored as a copy).";
    static py::object call(zelvo::ArgsOf<Init> a) {
        py::handle self = a.get<"self">();
        zelvo::set_attr(self, ZELVO_ID(schemas), a.get<"args">());
        zelvo::set_attr(self, ZELVO_ID(path), path_copy(a.get<"path">()));
        return zelvo::none();
    }
};

struct Str {
    static constexpr const char *signature = "__str__(self)";
    static constexpr const char *doc =
        "The text form: the class name and the tuple of schemas.";
    // "{class_name} {schemas}"
    static py::object call(zelvo::ArgsOf<Str> a) {
        py::handle self = a.get<"self">();
        py::object class_name = zelvo::attr(zelvo::type_handle(Py_TYPE(self.ptr())), ZELVO_ID(__name__));
        return zelvo::format("%S %S", class_name.ptr(), zelvo::attr(self, ZELVO_ID(schemas)).ptr());
    }
};

template <py::object (*Run)(const Walk &, py::handle, KeyPath &, py::handle, py::handle, Mismatch *), const char *Doc>
struct Validate {
    static constexpr const char *signature = "validate(self, data, top=False, locations=None, advanced_datatypes=True)";
    static constexpr const char *doc = Doc;
    static py::object call(zelvo::ArgsOf<Validate> a) {
        py::handle self = a.template get<"self">();
        const Walk walk{a.template get<"locations">(), a.template get<"advanced_datatypes">()};
        KeyPath path(zelvo::attr(self, ZELVO_ID(path)));
        return Run(walk, self, path, a.template get<"data">(), a.template get<"top">(), nullptr);
    }
};

constexpr char and_validate_doc[] =
    "Validates `data` against each schema in turn, the result of each handed to the\n"
        "next; returns the last result (`data` itself when there is no schema).  Errors\n"
        "propagate unchanged.  `top`, `locations` and `advanced_datatypes` are handed to\n"
        "every schema, as Schema.validate takes them.";

constexpr char or_validate_doc[] =
    "Returns the result of the first schema that `data` passes.  When none does,\n"
        "raises one SchemaError that joins, with \"AND\", the failure of every schema: the\n"
        "schema, the data with its source position where `locations` has one, and the\n"
        "error.  Its `locations` lists the positions found.  Exceptions outside the\n"
        "SchemaError family propagate at once.";

constexpr const char *and_doc =
    "And Class (Schema)\n\n"
    "    Defines a schema of AND relationship, eg, the input data must pass the\n"
    "    validation of all of the requirements of this Schema.\n\n"
    "    Example:\n"
    "        # requires a string of 'left' or 'right'\n"
    "        And(str, lambda: s: s in ('left', 'right'))\n\n"
    "    Arguments:\n"
    "        *args : arbitrary args of schema to apply AND to.\n    ";

constexpr const char *or_doc =
    "Or Class (Schema)\n\n"
    "    Defines a schema of OR relationship, eg, the input data must pass the\n"
    "    validation of one of the requirements of this Schema.\n\n"
    "    Example:\n"
    "        # requires a string or an integer\n"
    "        Or(str, int)\n\n"
    "    Arguments:\n"
    "        *args : arbitrary args of schema to apply OR to.\n    ";

template <auto Run, const char *ValidateDoc>
py::object make_class(const char *name, const char *doc, py::handle schema, zelvo::Held &validate) {
    py::object cls = zelvo::ClassBuilder(name, zelvo::tuple_of(schema), doc)
                         .method<Init>()
                         .method<Str>()
                         .method<Validate<Run, ValidateDoc>>()
                         .build();
    validate.set(zelvo::attr(cls, ZELVO_ID(validate)));
    return cls;
}

py::object and_fast(const Walk &walk, py::handle self, KeyPath &path, py::handle data, Mismatch *soft) {
    return and_run(walk, self, path, data, Py_False, soft);
}

py::object or_fast(const Walk &walk, py::handle self, KeyPath &path, py::handle data, Mismatch *soft) {
    return or_run(walk, self, path, data, Py_False, soft);
}

}  // namespace

py::object make_and_class(py::handle schema) {
    py::object cls = make_class<and_run, and_validate_doc>("And", and_doc, schema, state.and_validate);
    register_validate(state.and_validate, and_fast);
    return cls;
}

py::object make_or_class(py::handle schema) {
    py::object cls = make_class<or_run, or_validate_doc>("Or", or_doc, schema, state.or_validate);
    register_validate(state.or_validate, or_fast);
    return cls;
}

}  // namespace stravex
