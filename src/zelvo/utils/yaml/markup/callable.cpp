// zelvo.utils.yaml.markup: the callable markup, `%CALLABLE{name(arguments)}`.
//
// The name is imported by its dotted name at each resolution; the argument text is read as an
// expression of the interpreter's syntax, failing that by a comma tokenizer, failing that as one
// text.  Stored references (`${path}`, left by references to lists and dicts inside longer text)
// come back as the values they stand for.
#include "markup.hpp"

#include <algorithm>

namespace markup {

namespace {

// Whether the exception that is set belongs to the `Exception` family; clears it then.  Anything
// else (a keyboard interrupt) unwinds.
void expect_exception() { zelvo::expect_error(PyExc_Exception); }

struct PCallable {
    static constexpr const char *signature = "p_callable_markup(self, match, data, index, locations=None)";
    static constexpr const char *doc =
        "Resolves %CALLABLE{name(arguments)}: imports the callable by its dotted name and calls it once\n"
        "with the arguments written in the markup, read as an expression, else by their commas, else as\n"
        "one text.  A result that is not text and stands for the whole string is the value; otherwise\n"
        "its text takes the markup's place.  Raises the ImportError of the name, and MarkupError for a\n"
        "KeyError of the call.";

    static py::object call(zelvo::ArgsOf<PCallable> a) {
        py::handle self = a.get<"self">(), match = a.get<"match">(), data = a.get<"data">(), index = a.get<"index">();
        if (unmatched(match, data)) return zelvo::borrow(data.ptr());
        py::object result;
        try {
            result = resolve(self, match);
        } catch (const zelvo::PythonError &) {
            key_error_as_markup_error(index, match);
        }
        auto [start, end] = span(match);
        if (!is_str(result) && start == 0 && end == zelvo::text_length(data)) return result;
        return replace(data, matched_text(match, data), to_str(result));
    }

    static py::object resolve(py::handle self, py::handle match) {
        py::object groups = zelvo::call_method(match, ZELVO_ID(groupdict));
        py::object name = zelvo::get_item(groups, ZELVO_STR("method_name"));
        py::object import_from_name = zelvo::attr(state.import_utils.get(), ZELVO_ID(import_from_name));
        py::object function = zelvo::call(import_from_name, name);
        // The argument text is read with its secrets as tokens (a secret is data: nothing in it is
        // rewritten) and handed over in plain text.
        py::object arguments = zelvo::get_item(groups, ZELVO_STR("arguments"));
        py::object seen = zelvo::attr(self, ZELVO_ID(markup_already_seen));
        if (is_str(arguments) && zelvo::contains(seen, arguments)) arguments = zelvo::get_item(seen, arguments);
        if (!zelvo::truth(arguments)) return zelvo::call(function);
        if (!is_str(arguments)) return zelvo::call(function, arguments);

        // The arguments read as an expression; failing that, by the comma tokenizer; failing that,
        // as one text.  Only the reading falls back: the callable is called once, and its own errors
        // are its own.
        py::object text = arguments;
        py::object call_args, call_kwargs;
        if (read_expression(self, name, text, call_args, call_kwargs))
            return zelvo::steal(PyObject_Call(function.ptr(), call_args.ptr(), call_kwargs ? call_kwargs.ptr() : nullptr));
        py::object tokens = zelvo::try_call(zelvo::attr(self, ZELVO_ID(_parse_callable_arguments)), unmask(text));
        if (tokens) tokens = py::reinterpret_steal<py::object>(PySequence_Tuple(tokens.ptr()));
        if (tokens) return zelvo::steal(PyObject_Call(function.ptr(), tokens.ptr(), nullptr));
        zelvo::Caught caught;
        if (!caught.matches(PyExc_Exception)) caught.rethrow();
        py::object message = zelvo::format("%S\nUnable to parse %S(%S), using as-is", caught.get().ptr(), name.ptr(),
                                           as_written(text).ptr());
        state.logger.debug(message);
        return zelvo::call(function, unmask(text));
    }

    // The expression way: stored references written as string literals, the call parsed, and every
    // argument taken as the literal it is (a bare name as its text).  False, with `text` the text as
    // far as it was rewritten, when the arguments cannot be read so.
    static bool read_expression(py::handle self, py::handle name, py::object &text, py::object &call_args,
                                py::object &call_kwargs) {
        py::object rewritten = text;
        py::object pattern = state.stored_reference_pattern.get();
        if (!zelvo::call_method(pattern, ZELVO_ID(search), rewritten).is_none()) {
            py::object pairs = zelvo::call_method(pattern, ZELVO_ID(findall), rewritten);
            zelvo::for_each(pairs, [&](py::handle pair) {
                auto [reference, path] = zelvo::unpack_pair(pair);
                rewritten = replace(rewritten, reference, zelvo::format("\"${%S}\"", path.ptr()));
            });
        }
        py::object ast = state.ast.get();
        py::object source = zelvo::format("%S(%S)", name.ptr(), unmask(rewritten).ptr());
        py::object tree = zelvo::try_call(zelvo::attr(ast, ZELVO_ID(parse)), source);
        if (!tree) {
            expect_exception();
            return false;
        }
        text = rewritten;
        try {
            read_tree(self, ast, tree, call_args, call_kwargs);
        } catch (const zelvo::PythonError &) {
            expect_exception();
            return false;
        }
        return true;
    }

    static void read_tree(py::handle self, py::handle ast, py::handle tree, py::object &call_args,
                          py::object &call_kwargs) {
        py::object node_class = zelvo::attr(ast, ZELVO_ID(AST)), call_class = zelvo::attr(ast, ZELVO_ID(Call));
        py::object dict_class = zelvo::attr(ast, ZELVO_ID(Dict)), list_class = zelvo::attr(ast, ZELVO_ID(List));
        // A node's literal: its `value`, else its `id` (a bare name); anything still a node is not one.
        auto literal = [&](py::handle node) {
            py::object value = zelvo::optional_attr(node, ZELVO_ID(value));
            if (!value) value = zelvo::attr(node, ZELVO_ID(id));
            if (zelvo::isinstance(value, node_class))
                zelvo::raise(PyExc_ValueError, "argument is not a literal: %R", value.ptr());
            return value;
        };
        auto constant = [&](py::handle node) {
            py::object value = zelvo::attr(node, ZELVO_ID(value));
            if (zelvo::isinstance(value, node_class))
                zelvo::raise(PyExc_ValueError, "argument is not a literal: %R", value.ptr());
            return value;
        };
        py::object nodes = zelvo::steal(PySequence_List(zelvo::call_method(ast, ZELVO_ID(walk), tree).ptr()));
        py::object positional = zelvo::new_list();
        py::object first_keywords;
        py::object seen = zelvo::attr(self, ZELVO_ID(markup_already_seen));
        zelvo::for_each(nodes, [&](py::handle node) {
            if (!zelvo::isinstance(node, call_class)) return;
            zelvo::for_each(zelvo::attr(node, ZELVO_ID(args)), [&](py::handle arg) {
                py::object value;
                if (zelvo::isinstance(arg, dict_class)) {
                    value = zelvo::new_dict();
                    const zelvo::Tuple keys(zelvo::attr(arg, ZELVO_ID(keys))), values(zelvo::attr(arg, ZELVO_ID(values)));
                    for (Py_ssize_t i = 0; i < std::min(keys.size(), values.size()); ++i) {
                        if (keys[i].is_none()) zelvo::raise(PyExc_ValueError, "argument is not a literal: **");
                        zelvo::set_item(value, constant(keys[i]), constant(values[i]));
                    }
                } else if (zelvo::isinstance(arg, list_class)) {
                    value = zelvo::new_list();
                    zelvo::for_each(zelvo::attr(arg, ZELVO_ID(elts)), [&](py::handle element) {
                        zelvo::check_status(PyList_Append(value.ptr(), constant(element).ptr()));
                    });
                } else {
                    value = literal(arg);
                    if (is_str(value) && zelvo::contains(seen, value)) value = zelvo::get_item(seen, value);
                }
                zelvo::check_status(PyList_Append(positional.ptr(), value.ptr()));
            });
            py::object keywords = zelvo::new_dict();
            zelvo::for_each(zelvo::attr(node, ZELVO_ID(keywords)), [&](py::handle keyword) {
                py::object key = zelvo::attr(keyword, ZELVO_ID(arg));
                if (key.is_none()) zelvo::raise(PyExc_ValueError, "argument is not a literal: **");
                zelvo::set_item(keywords, key, literal(zelvo::attr(keyword, ZELVO_ID(value))));
            });
            if (!first_keywords) first_keywords = keywords;
        });
        call_args = zelvo::steal(PyList_AsTuple(positional.ptr()));
        call_kwargs = first_keywords;
    }
};

struct ParseCallableArguments {
    static constexpr const char *signature = "_parse_callable_arguments(self, args_str)";
    static constexpr const char *doc =
        "Reads an argument text by its commas: each piece is a stored reference's value or a literal;\n"
        "a piece that is neither grows by the next piece, and is taken as text when no piece is left.";

    static py::object call(zelvo::ArgsOf<ParseCallableArguments> a) {
        py::handle self = a.get<"self">();
        py::object text = zelvo::borrow(a.get<"args_str">().ptr());
        require_str(text);
        py::object result = zelvo::new_list();
        py::object seen = zelvo::attr(self, ZELVO_ID(markup_already_seen));
        py::object literal_eval = zelvo::attr(state.ast.get(), ZELVO_ID(literal_eval));
        Py_ssize_t size = 0;
        static PyObject *const comma = ZELVO_STR(",");
        // `text` is read as a str at each step: the methods of a str subclass may give something else.
        while (zelvo::text_length(text) > 0) {
            zelvo::check_signals();
            const Py_ssize_t length = zelvo::text_length(text);
            size = PyUnicode_FindChar(text.ptr(), ',', std::min(size + 1, length), length, 1);
            py::object token;
            if (PyUnicode_FindChar(text.ptr(), ',', 0, length, 1) == -1) {
                token = text;
                text = zelvo::str("");
            } else if (size == -1) {
                token = text;
                size = length;
            } else {
                token = zelvo::steal(PyUnicode_Substring(text.ptr(), 0, size));
            }
            py::object value;
            if (zelvo::contains(seen, token)) {
                value = zelvo::call_method(seen, ZELVO_ID(get), token);
            } else {
                value = zelvo::try_call(literal_eval, token);
                if (!value) expect_exception();
            }
            if (value) {
                zelvo::check_status(PyList_Append(result.ptr(), value.ptr()));
                py::object rest =
                    zelvo::steal(PyUnicode_Substring(text.ptr(), std::min(size + 1, zelvo::text_length(text)), PY_SSIZE_T_MAX));
                text = zelvo::call_method(rest, ZELVO_ID(lstrip));
                size = 0;
                continue;
            }
            if (zelvo::text_length(text) == 0) {
                zelvo::check_status(PyList_Append(result.ptr(), token.ptr()));
            } else if (size == zelvo::text_length(text)) {
                auto parts = zelvo::unpack<3>(zelvo::call_method(text, ZELVO_ID(partition), comma));
                zelvo::check_status(PyList_Append(result.ptr(), zelvo::call_method(parts[0], ZELVO_ID(rstrip)).ptr()));
                text = zelvo::call_method(parts[2], ZELVO_ID(lstrip));
                size = 0;
            }
        }
        return result;
    }
};

}  // namespace

void define_callable_actioner(zelvo::ClassBuilder &builder) { builder.method<PCallable>(); }
void define_argument_tokenizer(zelvo::ClassBuilder &builder) { builder.method<ParseCallableArguments>(); }

}  // namespace markup
