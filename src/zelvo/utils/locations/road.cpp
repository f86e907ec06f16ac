// zelvo.utils.locations: the libyaml road of `LocSafeLoader`.
//
// PyYAML's C parser (libyaml through `yaml._yaml.CParser`) composes the same node graph as the
// pure-Python reader, scanner, parser and composer, several times faster.  The loader takes it
// for a stream only where both give the same graph: then the data, the positions recorded, the
// marks of the nodes and every later error are those of the pure road.  That is the case for the
// text of an exact `str` or `bytes` (the reader has decoded and checked it whole in the
// constructor) that holds none of the characters on which the two parsers part (a tab, a
// byte-order mark, and the breaks NEL, LS and PS), read by a loader whose reader, scanner,
// parser, composer and resolver are PyYAML's own, untouched, and whose parser nobody has asked
// for anything yet.  A stream object is read by the pure reader piece by piece as parsing goes
// on (a pipe, a socket or a terminal gives what it has when asked); reading it whole beforehand
// would change when and how much is read, and what happens on a read error half-way, so a stream
// object always takes the pure road.
//
// libyaml composes every document of the stream before the first is handed out; when it reports
// any error (a syntax error, an undefined alias, nesting deeper than it takes), nothing has been
// handed out yet, and the pure road parses the stream from its start and raises its own error
// where it meets it.  The nodes get the marks the pure reader would give them (with the buffer
// that prints the snippet) and the pure composer's scalar style.
//
// The loader's `_nodes` holds the road: False before the first document is asked for (a text
// that may take libyaml), None for the pure road, else the documents libyaml composed that are
// still to be handed out, the next one last.
#include "locations.hpp"

#include <cstring>

namespace locations {

namespace {

// libyaml's nesting limit, which keeps its recursive composition on the C stack bounded, came
// with libyaml 0.2.5.
bool libyaml_is_usable() {
    py::object get_version = zelvo::optional_attr(state.libyaml_module.get(), ZELVO_ID(get_version));
    if (!get_version) return false;
    py::object version = zelvo::call(get_version);
    static PyObject *const oldest = zelvo::check(Py_BuildValue("(iii)", 0, 2, 5));
    return zelvo::compare(version, oldest, Py_GE);
}

// The names whose meaning decides how a stream is read and composed, with their values in
// `SafeLoader`, taken when the module is imported: everything of the reader, scanner, parser and
// composer classes, and the resolver's methods.
void watch_the_parsing_names(py::handle safe_loader) {
    py::object watched = new_dict();
    auto watch = [&](const char *module, const char *class_name, bool methods_only) {
        py::object cls = import_from(module, class_name);
        py::object names = zelvo::steal(zelvo::compat::type_dict(reinterpret_cast<PyTypeObject *>(cls.ptr())));
        for_each_item(names, [&](py::handle name, py::handle value) {
            if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 1 &&
                PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_')
                return;  // dunder names: the constructor chain and the class machinery
            if (methods_only && !PyFunction_Check(value.ptr())) return;
            set_item(watched, name, zelvo::attr(safe_loader, name.ptr()));
        });
    };
    watch("yaml.reader", "Reader", false);
    watch("yaml.scanner", "Scanner", false);
    watch("yaml.parser", "Parser", false);
    watch("yaml.composer", "Composer", false);
    watch("yaml.resolver", "BaseResolver", true);
    watch("yaml.resolver", "Resolver", true);
    state.watched.set(watched);
}

// Whether the loader reads, parses, composes and resolves as PyYAML's SafeLoader does: nothing
// watched is overridden by its class or by the instance, and no path resolver is declared.
bool parses_as_the_base(py::handle loader, py::handle own_class) {
    py::object cls = zelvo::borrow(reinterpret_cast<PyObject *>(Py_TYPE(loader.ptr())));
    py::object instance_dict = optional_attr(loader, ZELVO_ID(__dict__));
    if (!instance_dict || !PyDict_Check(instance_dict.ptr())) return false;
    bool same = true;
    for_each_item(state.watched.get(), [&](py::handle name, py::handle value) {
        if (!same) return;
        if (PyDict_Contains(instance_dict.ptr(), name.ptr()) != 0) {
            same = false;
            return;
        }
        py::object found = zelvo::steal(PyObject_GetAttr(cls.ptr(), name.ptr()));
        py::object expected = zelvo::borrow(value.ptr());
        for (PyObject *ours : {ZELVO_ID(check_node), ZELVO_ID(get_node), ZELVO_ID(get_single_node)})
            if (zelvo::compare(name, ours, Py_EQ)) expected = zelvo::attr(own_class, ours);
        same = found.ptr() == expected.ptr();
    });
    return same && !zelvo::truth(zelvo::attr(loader, ZELVO_ID(yaml_path_resolvers)));
}

// Whether the loader's parser is still at the start of a text the reader holds whole: nothing
// has been read or parsed, and the scanner holds only the stream-start token of its constructor.
bool untouched_text(py::handle loader) {
    for (PyObject *name : {ZELVO_ID(index), ZELVO_ID(pointer), ZELVO_ID(tokens_taken)}) {
        py::object value = optional_attr(loader, name);
        if (!value || !PyLong_CheckExact(value.ptr()) || PyLong_AsLong(value.ptr()) != 0) return false;
    }
    for (PyObject *name : {ZELVO_ID(stream), ZELVO_ID(raw_buffer), ZELVO_ID(current_event)}) {
        py::object value = optional_attr(loader, name);
        if (!value || !value.is_none()) return false;
    }
    py::object tokens = optional_attr(loader, ZELVO_ID(tokens));
    py::object eof = optional_attr(loader, ZELVO_ID(eof));
    return tokens && PyList_CheckExact(tokens.ptr()) && PyList_GET_SIZE(tokens.ptr()) == 1 && eof &&
           eof.ptr() == Py_True;
}

// The text without the reader's end marker, when it holds none of the characters on which the
// two parsers part; else a null object.
py::object text_for_libyaml(py::handle buffer) {
    if (!PyUnicode_CheckExact(buffer.ptr())) return {};
    const Py_ssize_t length = PyUnicode_GET_LENGTH(buffer.ptr());
    if (length == 0 || PyUnicode_READ_CHAR(buffer.ptr(), length - 1) != 0) return {};
    for (Py_UCS4 c : {Py_UCS4{'\t'}, Py_UCS4{0xFEFF}, Py_UCS4{0x85}, Py_UCS4{0x2028}, Py_UCS4{0x2029}}) {
        const Py_ssize_t at = PyUnicode_FindChar(buffer.ptr(), c, 0, length - 1, 1);
        if (at == -2) zelvo::throw_python();
        if (at != -1) return {};
    }
    // The non-specific tag "!" standing alone: libyaml resolves the scalar it tags as quoted text,
    // the pure parser as a plain scalar ("! 1" is text for one, the number 1 for the other).  And
    // a tag that holds a flow indicator: in a flow collection libyaml ends the tag there, the pure
    // scanner does not ("[!!str,x]").
    for (Py_ssize_t at = 0;; ++at) {
        at = PyUnicode_FindChar(buffer.ptr(), '!', at, length - 1, 1);
        if (at == -2) zelvo::throw_python();
        if (at == -1) break;
        const Py_UCS4 before = at > 0 ? PyUnicode_READ_CHAR(buffer.ptr(), at - 1) : ' ';
        const Py_UCS4 after = PyUnicode_READ_CHAR(buffer.ptr(), at + 1);  // the end marker at worst
        if (std::strchr(" \r\n[{,", static_cast<int>(before < 128 ? before : 1)) != nullptr &&
            std::strchr(" \r\n,]}", static_cast<int>(after < 128 ? after : 1)) != nullptr)
            return {};
        for (Py_ssize_t i = at + 1; i < length - 1 && after != '<'; ++i) {  // a verbatim tag ends at ">"
            const Py_UCS4 c = PyUnicode_READ_CHAR(buffer.ptr(), i);
            if (c == ' ' || c == '\n' || c == '\r') break;
            if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return {};
        }
    }
    // A "#" right after the header of a block scalar ("|#", ">-#"): libyaml takes it for a comment.
    for (Py_ssize_t at = 0;; ++at) {
        at = PyUnicode_FindChar(buffer.ptr(), '#', at, length - 1, 1);
        if (at == -2) zelvo::throw_python();
        if (at == -1) break;
        Py_ssize_t before = at - 1;
        while (before >= 0) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(buffer.ptr(), before);
            if (c != '-' && c != '+' && !(c >= '0' && c <= '9')) break;
            --before;
        }
        if (before >= 0 && (PyUnicode_READ_CHAR(buffer.ptr(), before) == '|' || PyUnicode_READ_CHAR(buffer.ptr(), before) == '>'))
            return {};
    }
    return zelvo::steal(PyUnicode_Substring(buffer.ptr(), 0, length - 1));
}
// Every document of the text composed by libyaml, the next one last; a null object when libyaml
// reports an error (any Exception; KeyboardInterrupt and the like pass).
py::object compose_with_libyaml(py::handle loader, py::handle text) {
    py::object encoded = zelvo::steal(PyUnicode_AsUTF8String(text.ptr()));
    CollectorPause pause;
    py::object documents = zelvo::new_list();
    py::object composer = zelvo::try_call(state.c_composer.get(), encoded);
    bool failed = !composer;
    if (!failed) {
        for (PyObject *name : {ZELVO_ID(resolve), ZELVO_ID(descend_resolver), ZELVO_ID(ascend_resolver)})
            set_attr(composer, name, zelvo::attr(loader, name));
        py::object check_node = zelvo::attr(composer, ZELVO_ID(check_node));
        py::object get_node = zelvo::attr(composer, ZELVO_ID(get_node));
        while (!failed) {
            py::object more = zelvo::try_call(check_node);
            if (!more) {
                failed = true;
                break;
            }
            if (!zelvo::truth(more)) break;
            py::object node = zelvo::try_call(get_node);
            if (!node) {
                failed = true;
                break;
            }
            zelvo::check_status(PyList_Append(documents.ptr(), node.ptr()));
        }
    }
    if (failed) {
        zelvo::expect_error(PyExc_Exception);
        return {};
    }
    if (!as_pure_nodes(documents, zelvo::attr(loader, ZELVO_ID(name)), zelvo::attr(loader, ZELVO_ID(buffer))))
        return {};
    zelvo::check_status(PyList_Reverse(documents.ptr()));
    return documents;
}

// The loader's road (see above), chosen when the first document is asked for: None for the pure
// road, else the list of documents still to hand out.
py::object road(py::handle loader, py::handle own_class) {
    py::object nodes = optional_attr(loader, ZELVO_ID(_nodes));
    if (!nodes) return zelvo::borrow(Py_None);  // a subclass that skipped this constructor
    if (nodes.ptr() != Py_False) return nodes;
    nodes = zelvo::borrow(Py_None);
    if (parses_as_the_base(loader, own_class) && untouched_text(loader)) {
        if (py::object text = text_for_libyaml(zelvo::attr(loader, ZELVO_ID(buffer))))
            if (py::object documents = compose_with_libyaml(loader, text)) nodes = documents;
    }
    set_attr(loader, ZELVO_ID(_nodes), nodes);
    return nodes;
}

}  // namespace

py::object CheckNode::call(zelvo::Args a) {
    py::object nodes = road(a[0], a.owner());
    if (nodes.is_none()) return zelvo::super_call(a.owner(), a[0], ZELVO_ID(check_node), nullptr);
    return zelvo::borrow(PyList_GET_SIZE(nodes.ptr()) > 0 ? Py_True : Py_False);
}

py::object GetNode::call(zelvo::Args a) {
    py::object nodes = road(a[0], a.owner());
    if (nodes.is_none()) return zelvo::super_call(a.owner(), a[0], ZELVO_ID(get_node), nullptr);
    const Py_ssize_t count = PyList_GET_SIZE(nodes.ptr());
    if (count == 0) return zelvo::borrow(Py_None);
    py::object node = zelvo::borrow(PyList_GET_ITEM(nodes.ptr(), count - 1));
    zelvo::check_status(PyList_SetSlice(nodes.ptr(), count - 1, count, nullptr));
    return node;
}

// A stream of several documents takes the pure road, which raises its error after the first.
py::object GetSingleNode::call(zelvo::Args a) {
    py::object nodes = road(a[0], a.owner());
    if (!nodes.is_none() && PyList_GET_SIZE(nodes.ptr()) > 1) {
        set_attr(a[0], ZELVO_ID(_nodes), Py_None);
        nodes = zelvo::borrow(Py_None);
    }
    if (nodes.is_none()) return zelvo::super_call(a.owner(), a[0], ZELVO_ID(get_single_node), nullptr);
    return GetNode::call(a);
}

// libyaml's composer, when PyYAML was built with a libyaml that has its nesting limit.
void adopt_libyaml(py::handle safe_loader) {
    state.mark_class.set(import_from("yaml.reader", "Mark"));
    state.mark_init.set(zelvo::attr(state.mark_class.get(), ZELVO_ID(__init__)));
    watch_the_parsing_names(safe_loader);
    py::object libyaml = py::reinterpret_steal<py::object>(PyImport_ImportModule("yaml._yaml"));
    if (!libyaml) {
        zelvo::expect_error(PyExc_ImportError);
        return;
    }
    state.libyaml_module.set(libyaml);
    if (!libyaml_is_usable()) return;
    py::object namespace_ = new_dict();
    set_item(namespace_, ZELVO_ID(__module__), ZELVO_STR("zelvo.utils.locations"));
    state.c_composer.set(zelvo::call(zelvo::type_handle(&PyType_Type), ZELVO_STR("LibyamlComposer"),
                                     zelvo::tuple_of(zelvo::attr(libyaml, ZELVO_ID(CParser))), namespace_));
}

}  // namespace locations
