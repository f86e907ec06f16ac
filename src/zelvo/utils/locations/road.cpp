// zelvo.utils.locations: the libyaml road of `LocSafeLoader`.
//
// PyYAML's C parser (libyaml through `yaml._yaml.CParser`) composes the same node graph as the
// pure-Python reader, scanner, parser and composer, several times faster.  The loader takes it
// for a stream only where both give the same graph: then the data, the positions recorded, the
// marks of the nodes and every later error are those of the pure road.  That is the case for a
// text the reader can hold whole without changing what anybody observes: an exact `str` or
// `bytes` (the reader has decoded and checked it whole in its constructor), or a file object of the
// standard `io` classes that can seek (a regular file, `io.StringIO`, `io.BytesIO`), whose rest
// is read and decoded at once as the reader would read it piece by piece; with none of the
// characters or constructs on which the two parsers part (see `text_reads_alike` and
// `as_pure_nodes`); read by a loader whose reader, scanner, parser, composer and resolver are
// PyYAML's own, untouched, and whose parser nobody has asked for anything yet.  Other streams (a
// pipe, a socket, a terminal give what they have when asked) keep to the pure road, and so does a
// file whose rest cannot be read, decoded or checked: it is put back where the reader left it.
//
// libyaml composes every document of the stream before the first is handed out; when it reports
// any error (a syntax error, an undefined alias, nesting deeper than it takes), nothing has been
// handed out yet, and the pure road parses the stream from its start and raises its own error
// where it meets it.  So does nesting so deep that the pure composer would reach the interpreter's
// recursion limit.  The nodes get the marks the pure reader would give them (with the buffer that
// prints the snippet) and the pure composer's styles.
//
// The pure parser stays where its constructor left it while the libyaml road answers.  The road
// answers the node calls a loader makes in their usual order (check_node before get_node,
// get_single_node first); any other call, and any call of the parser's or the scanner's own entry
// points (which the road shadows on the instance), brings the pure road to where the answers left
// it, by making the same calls on it, and the pure road answers from there on.
//
// The loader's `_nodes` holds the road: False before the first document is asked for (a stream
// that may take libyaml), None for the pure road, else the documents libyaml composed that are
// still to be handed out, the next one last.  On the libyaml road `_replay` holds what bringing
// the pure road along needs: the function of the parser's first state (the state itself, a method
// bound to the loader, would keep the loader alive in a cycle after `dispose()`), the position at
// which the reader had left a file (None for a text), and the node calls answered so far.
#include "locations.hpp"

#include <cstring>
#include <optional>

namespace locations {

namespace {

// The parser's and the scanner's entry points, which the libyaml road shadows on the instance.
PyObject *const *parsing_entries() {
    static PyObject *const entries[] = {ZELVO_ID(check_event), ZELVO_ID(peek_event), ZELVO_ID(get_event),
                                        ZELVO_ID(check_token), ZELVO_ID(peek_token), ZELVO_ID(get_token), nullptr};
    return entries;
}

// libyaml's nesting limit, which keeps its recursive composition on the C stack bounded, came
// with libyaml 0.2.5.
bool libyaml_is_usable() {
    py::object get_version = zelvo::optional_attr(state.libyaml_module.get(), ZELVO_ID(get_version));
    if (!get_version) return false;
    py::object version = zelvo::call(get_version);
    static PyObject *const oldest = zelvo::check(Py_BuildValue("(iii)", 0, 2, 5));
    return zelvo::compare(version, oldest, Py_GE);
}

// The names whose meaning decides how a stream is read and composed: everything of PyYAML's
// reader, scanner, parser and composer classes, and the resolvers' methods.  Each is kept with
// what PyYAML's own definition of it is: the class that defines it first in a safe loader's order
// (the module's dictionary, that class's qualified name for the function, and the module's file).
// What a loader finds under a name is judged by what it is when the loader asks, never by what
// was there when this module was imported: a change made to PyYAML's classes before that counts
// as a change too.
void watch_the_parsing_names(py::handle loader_class) {
    struct Source {
        const char *module, *class_name;
        bool methods_only;
    };
    static constexpr Source sources[] = {{"yaml.reader", "Reader", false},       {"yaml.scanner", "Scanner", false},
                                         {"yaml.parser", "Parser", false},       {"yaml.composer", "Composer", false},
                                         {"yaml.resolver", "Resolver", true},    {"yaml.resolver", "BaseResolver", true}};
    py::object watched = zelvo::new_list();
    py::object seen = new_dict();
    for (const Source &source : sources) {
        py::object module = import(source.module);
        py::object globals = zelvo::attr(module, ZELVO_ID(__dict__));
        py::object file = zelvo::attr(module, ZELVO_ID(__file__));
        py::object cls = zelvo::attr(module, zelvo::intern(source.class_name));
        PyTypeObject *type = zelvo::as_type(cls);
        if (type == nullptr)
            zelvo::raise(PyExc_TypeError, "%s.%s is not a class", source.module, source.class_name);
        py::object names = zelvo::steal(zelvo::compat::type_dict(type));
        for_each_item(names, [&](py::handle name, py::handle value) {
            if (!PyUnicode_CheckExact(name.ptr())) return;
            if (zelvo::char_at(name, 0) == '_' && zelvo::char_at(name, 1) == '_')
                return;  // dunder names: the constructor chain and the class machinery
            if (source.methods_only && !PyFunction_Check(value.ptr())) return;
            if (zelvo::check_status(PyDict_Contains(seen.ptr(), name.ptr())) != 0) return;
            set_item(seen, name, Py_True);
            py::object entry;
            for (PyObject *ours : {ZELVO_ID(check_node), ZELVO_ID(get_node), ZELVO_ID(get_single_node)})
                if (zelvo::compare(name, ours, Py_EQ))  // the loader's own node calls stand in for the composer's
                    entry = zelvo::tuple_of(name, zelvo::attr(loader_class, ours), Py_None, Py_None, Py_None, Py_None);
            if (!entry) {
                py::object qualname = zelvo::steal(PyUnicode_FromFormat("%s.%U", source.class_name, name.ptr()));
                entry = zelvo::tuple_of(name, Py_None, globals, qualname, file, cls);
            }
            zelvo::check_status(PyList_Append(watched.ptr(), entry.ptr()));
        });
    }
    state.watched.set(zelvo::steal(PyList_AsTuple(watched.ptr())));
    state.parse_stream_start.set(zelvo::attr(import_from("yaml.parser", "Parser"), ZELVO_ID(parse_stream_start)));
}

// Whether `found` is PyYAML's own function `qualname` of the module whose dictionary is `globals`:
// a plain function made by that module's code (its globals are the module's, its code comes from
// the module's file) under that name.  A function written elsewhere, a wrapper, or another of
// PyYAML's functions put in its place is not.
bool is_pyyaml_function(py::handle found, py::handle name, py::handle globals, py::handle qualname, py::handle file) {
    if (!PyFunction_Check(found.ptr()) || Py_TYPE(found.ptr()) != &PyFunction_Type) return false;
    if (PyFunction_GetGlobals(found.ptr()) != globals.ptr()) return false;
    PyObject *code = PyFunction_GetCode(found.ptr());
    if (code == nullptr || !PyCode_Check(code)) return false;
    auto same_text = [](py::handle value, py::handle expected) {
        return PyUnicode_Check(value.ptr()) && PyUnicode_Compare(value.ptr(), expected.ptr()) == 0;
    };
    return same_text(zelvo::attr(found, ZELVO_ID(__qualname__)), qualname) &&
           same_text(zelvo::attr(code, ZELVO_ID(co_name)), name) &&
           same_text(zelvo::attr(code, ZELVO_ID(co_filename)), file);
}

// The verdict on the last loader class looked at, while no class of its method resolution order has
// changed (its version): whether it parses as PyYAML's safe loader, and the functions found for
// it with their code, which can be replaced without a change to any class.
struct ClassVerdict {
    unsigned int version = 0;  // 0: nothing remembered
    bool same = false;
    zelvo::Held functions;     // a tuple of (function, code) pairs
};

ClassVerdict class_verdict;

// Whether a loader class reads, parses, composes and resolves as PyYAML's own classes do: every
// watched name finds PyYAML's own definition (the loader's own node calls for those).
bool class_parses_as_the_base(PyTypeObject *type) {
    (void)zelvo::compat::type_lookup(type, ZELVO_ID(yaml_path_resolvers));  // gives the class its version
    const unsigned int version = zelvo::compat::type_version(type);
    if (version != 0 && version == class_verdict.version) {
        if (!class_verdict.same) return false;
        for (py::handle pair : zelvo::Tuple(class_verdict.functions.get())) {
            zelvo::Tuple kept(pair);
            if (PyFunction_GetCode(kept[0].ptr()) != kept[1].ptr()) return false;
        }
        return true;
    }
    py::object functions = zelvo::new_list();
    bool same = true;
    for (py::handle entry : zelvo::Tuple(state.watched.get())) {
        zelvo::Tuple watched(entry);
        py::handle name = watched[0], ours = watched[1];
        PyObject *found = zelvo::compat::type_lookup(type, name.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) zelvo::throw_python();
            same = false;
        } else if (!ours.is_none()) {
            same = found == ours.ptr();
        } else if (PyFunction_Check(found)) {
            py::object function = zelvo::borrow(found);  // the reads below may run code
            same = is_pyyaml_function(function, name, watched[2], watched[3], watched[4]);
            if (same)
                zelvo::check_status(PyList_Append(
                    functions.ptr(), zelvo::tuple_of(function, py::handle(PyFunction_GetCode(found))).ptr()));
        } else {
            // A value of PyYAML's class (a pattern, a table): that very object, and no callable or
            // descriptor in a method's place.
            py::object kept = zelvo::borrow(found);
            py::object own = zelvo::steal(zelvo::compat::type_dict(zelvo::as_type(watched[5])));
            PyObject *defined = PyDict_GetItemWithError(own.ptr(), name.ptr());
            if (defined == nullptr && PyErr_Occurred()) zelvo::throw_python();
            same = defined == kept.ptr() && !PyCallable_Check(kept.ptr()) && Py_TYPE(kept.ptr())->tp_descr_get == nullptr;
        }
        if (!same) break;
    }
    if (version != 0 && version == zelvo::compat::type_version(type)) {
        class_verdict.version = version;
        class_verdict.same = same;
        class_verdict.functions.set(zelvo::steal(PyList_AsTuple(functions.ptr())));
    }
    return same;
}

// Whether the loader reads, parses, composes and resolves as PyYAML's SafeLoader does: its class
// does (see class_parses_as_the_base), the instance holds none of the watched names, and no path
// resolver is declared (the table of path resolvers is filled in place, unseen by the class's version).
bool parses_as_the_base(py::handle loader) {
    py::object instance_dict = optional_attr(loader, ZELVO_ID(__dict__));
    if (!instance_dict || !PyDict_Check(instance_dict.ptr())) return false;
    for (py::handle entry : zelvo::Tuple(state.watched.get()))
        if (zelvo::check_status(PyDict_Contains(instance_dict.ptr(), zelvo::Tuple(entry)[0].ptr())) != 0) return false;
    return class_parses_as_the_base(Py_TYPE(loader.ptr())) &&
           !zelvo::truth(zelvo::attr(loader, ZELVO_ID(yaml_path_resolvers)));
}

bool is_zero(py::handle loader, PyObject *name) {
    py::object value = optional_attr(loader, name);
    return value && PyLong_CheckExact(value.ptr()) && PyLong_AsLong(value.ptr()) == 0;
}

bool is_none(py::handle loader, PyObject *name) {
    py::object value = optional_attr(loader, name);
    return value && value.is_none();
}

// Whether the loader's parser is still at the start of its stream: nothing has been read past
// what the reader's constructor read, nothing parsed, and the scanner holds only the stream-start
// token of its constructor.  A text held whole has no stream and nothing left to decode.
bool untouched(py::handle loader) {
    for (PyObject *name : {ZELVO_ID(index), ZELVO_ID(pointer), ZELVO_ID(tokens_taken)})
        if (!is_zero(loader, name)) return false;
    if (!is_none(loader, ZELVO_ID(current_event))) return false;
    // The parser's first state, as its constructor set it (dispose() takes it away).
    py::object first_state = optional_attr(loader, ZELVO_ID(state));
    py::object states = optional_attr(loader, ZELVO_ID(states));
    if (!first_state || !PyMethod_Check(first_state.ptr()) || PyMethod_Self(first_state.ptr()) != loader.ptr() ||
        PyMethod_Function(first_state.ptr()) != state.parse_stream_start.ptr())
        return false;
    if (!states || !PyList_CheckExact(states.ptr()) || zelvo::size(states) != 0) return false;
    py::object tokens = optional_attr(loader, ZELVO_ID(tokens));
    if (!tokens || !PyList_CheckExact(tokens.ptr()) || zelvo::size(tokens) != 1) return false;
    if (!is_none(loader, ZELVO_ID(stream))) return true;
    py::object eof = optional_attr(loader, ZELVO_ID(eof));
    return eof && eof.ptr() == Py_True && is_none(loader, ZELVO_ID(raw_buffer));
}

// Whether a stream is a file object of the standard classes whose rest may be read at once and
// whose position may be put back.
bool readable_whole(py::handle stream) {
    bool known = false;
    for (py::handle type : zelvo::Tuple(state.file_classes.get()))
        known = known || type.ptr() == zelvo::type_handle(Py_TYPE(stream.ptr())).ptr();
    if (!known) return false;
    py::object seekable = zelvo::try_call(zelvo::attr(stream, ZELVO_ID(seekable)));
    if (!seekable) {
        zelvo::expect_error(PyExc_Exception);
        return false;
    }
    return seekable.ptr() == Py_True;
}

// Puts a file back where the reader had left it, unless dismissed: the file is read whole when
// the road is chosen, and only the libyaml road keeps it so.  Also on an error that unwinds through
// the choice, which it keeps (an error of the seek itself is then dropped).
class Rewind {
public:
    Rewind(py::handle stream, py::handle position) : stream_(stream), position_(position) {}
    ~Rewind() {
        if (!stream_) return;
        zelvo::Caught pending;
        PyObject *done = PyObject_CallMethodOneArg(stream_.ptr(), ZELVO_ID(seek), position_.ptr());
        if (done == nullptr) PyErr_Clear();
        Py_XDECREF(done);
        if (pending) pending.restore();
    }
    Rewind(const Rewind &) = delete;
    Rewind &operator=(const Rewind &) = delete;

    // Puts the file back now, raising what the seek raises.
    void now() {
        py::handle stream = stream_;
        stream_ = py::handle();
        zelvo::call_method(stream, ZELVO_ID(seek), position_);
    }
    void dismiss() { stream_ = py::handle(); }

private:
    py::handle stream_;
    py::handle position_;
};

// The rest of a file as the reader would read and decode it, piece by piece, after what its
// constructor read: all of it at once, decoded as one piece and checked as the reader checks each
// piece.  A null object when the reader would fail on it (on the pure road it fails where it meets
// the failure, after the documents before it).
py::object rest_of_file(py::handle loader, py::handle stream) {
    py::object rest = zelvo::try_call(zelvo::attr(stream, ZELVO_ID(read)));
    if (!rest) {
        zelvo::expect_error(PyExc_Exception);
        return {};
    }
    py::object raw = optional_attr(loader, ZELVO_ID(raw_buffer));
    py::object decode = optional_attr(loader, ZELVO_ID(raw_decode));
    if (!raw || !decode) return {};
    py::object text;
    if (decode.is_none()) {  // a text stream: the reader takes its pieces as they come
        if (!PyUnicode_CheckExact(rest.ptr()) || !(raw.is_none() || PyUnicode_CheckExact(raw.ptr()))) return {};
        text = raw.is_none() ? rest : zelvo::steal(PyUnicode_Concat(raw.ptr(), rest.ptr()));
    } else {
        if (!PyBytes_CheckExact(rest.ptr()) || !(raw.is_none() || PyBytes_CheckExact(raw.ptr()))) return {};
        py::object data = rest;
        if (!raw.is_none()) data = zelvo::steal(PyNumber_Add(raw.ptr(), rest.ptr()));
        py::object decoded = zelvo::try_call(decode, data, ZELVO_STR("strict"), Py_True);
        if (!decoded) {
            zelvo::expect_error(PyExc_Exception);
            return {};
        }
        zelvo::Tuple pair(decoded);
        if (pair.size() != 2 || !PyUnicode_CheckExact(pair[0].ptr()) ||
            !zelvo::compare(pair[1], zelvo::integer(zelvo::size(data)), Py_EQ))
            return {};
        text = zelvo::borrow(pair[0].ptr());
    }
    py::object checked = zelvo::try_call(zelvo::attr(loader, ZELVO_ID(check_printable)), text);
    if (!checked) {
        zelvo::expect_error(PyExc_Exception);
        return {};
    }
    return text;
}

// Where a character stands at the start of a line.
bool at_line_start(py::handle text, Py_ssize_t at, Py_ssize_t first) {
    if (at <= first) return true;
    const Py_UCS4 before = zelvo::char_at(text, at - 1);
    return before == '\n' || before == '\r';
}

Py_ssize_t find(py::handle text, Py_UCS4 c, Py_ssize_t from, Py_ssize_t to) {
    if (from >= to) return -1;
    const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), c, from, to, 1);
    if (at == -2) zelvo::throw_python();
    return at;
}

// Whether a "!" right after `c` can only stand inside a word of a plain scalar (or of a tag), where
// no token starts.  After anything else a token may start there: after a blank or a break, at the
// start of the text or after its byte-order mark, and after every indicator, which ends a token
// without a blank after it (the ":" after a quoted key or a flow collection inside a flow
// collection, a "?" or a "," there, the end of a quoted scalar or of a flow collection).
bool continues_a_word(Py_UCS4 c) {
    if (c >= 128) return c != 0xFEFF;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && std::strchr("!$()+./;=~^_\\", static_cast<int>(c)) != nullptr;
}

// Whether the text holds none of the characters and constructs on which the two parsers part, as
// far as the characters tell; notes where its tabs stand and whether it starts with a byte-order
// mark (the walk over the graph tells the rest).
bool text_reads_alike(ReaderText &text) {
    py::handle t = text.text;
    const Py_ssize_t length = text.length;
    // The breaks NEL, LS and PS; a byte-order mark anywhere but at the start.
    for (Py_UCS4 c : {Py_UCS4{0x85}, Py_UCS4{0x2028}, Py_UCS4{0x2029}})
        if (find(t, c, 0, length) != -1) return false;
    text.first = zelvo::char_at(t, 0) == 0xFEFF ? 1 : 0;
    if (find(t, 0xFEFF, text.first, length) != -1) return false;
    for (Py_ssize_t at = find(t, '\t', 0, length); at != -1; at = find(t, '\t', at + 1, length))
        text.tabs.push_back(at);
    // A directive ("%YAML", "%TAG", or a reserved one): the two scanners read what may follow its
    // name and values differently.
    for (Py_ssize_t at = find(t, '%', 0, length); at != -1; at = find(t, '%', at + 1, length))
        if (at_line_start(t, at, text.first)) return false;
    // The non-specific tag "!" standing alone, wherever a token may start: libyaml resolves the
    // scalar it tags as quoted text, the pure parser as a plain scalar ("! 1" is text for one, the
    // number 1 for the other; '{"a":! }' gives '' for one, None for the other).  And a tag that
    // holds a flow indicator: in a flow collection libyaml ends the tag there, the pure scanner
    // does not ("[!!str,x]").
    for (Py_ssize_t at = find(t, '!', 0, length); at != -1; at = find(t, '!', at + 1, length)) {
        const Py_UCS4 before = at > text.first ? zelvo::char_at(t, at - 1) : ' ';
        const Py_UCS4 after = zelvo::char_at(t, at + 1);  // the end of the text at worst
        if (!continues_a_word(before) && std::strchr(" \r\n,]}", static_cast<int>(after < 128 ? after : 1)) != nullptr)
            return false;
        // An escaped character ("%21") in a tag: libyaml ends the tag at an escaped NUL.
        if (after == '<') {  // a verbatim tag ends at ">", and the pure scanner wants a blank after it
            const Py_ssize_t close = find(t, '>', at + 2, length);
            const Py_UCS4 next = close == -1 ? 0 : zelvo::char_at(t, close + 1);
            if (close != -1 && close + 1 < length && next != ' ' && next != '\n' && next != '\r') return false;
            if (close != -1 && find(t, '%', at + 2, close) != -1) return false;
            continue;
        }
        for (Py_ssize_t i = at + 1; i < length; ++i) {
            const Py_UCS4 c = zelvo::char_at(t, i);
            if (c == ' ' || c == '\n' || c == '\r') break;
            if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '%') return false;
        }
    }
    // A "#" right after the header of a block scalar ("|#", ">-#"): libyaml takes it for a comment.
    for (Py_ssize_t at = find(t, '#', 0, length); at != -1; at = find(t, '#', at + 1, length)) {
        Py_ssize_t before = at - 1;
        while (before >= 0) {
            const Py_UCS4 c = zelvo::char_at(t, before);
            if (c != '-' && c != '+' && !(c >= '0' && c <= '9')) break;
            --before;
        }
        if (before >= 0 && (zelvo::char_at(t, before) == '|' || zelvo::char_at(t, before) == '>')) return false;
    }
    return true;
}

// Whether the C stack has room for libyaml's composer at its deepest (it calls itself for every
// level of nesting, up to its limit of a thousand levels).
bool stack_has_room_for_libyaml() {
#if defined(__linux__)
    constexpr std::ptrdiff_t room = std::ptrdiff_t{448} * 1024;
    const char *floor = zelvo::stack_floor();
    const char here = 0;
    return floor == reinterpret_cast<const char *>(1) || (&here - floor) >= room;
#else
    return true;
#endif
}

// Whether the pure composer would compose `depth` levels of nesting without reaching the
// interpreter's recursion limit from where the loader is called now: it calls itself twice for
// every level, and its parser and scanner reach some calls deeper below the last.  Near the limit
// the pure road goes on, to meet it (or not) exactly as it does.
bool within_recursion_limit(int depth) {
    constexpr int reserve = 64;  // the calls below the composer's deepest level, and some to spare
    return zelvo::compat::recursion_depth() + 2 * (depth + 1) + reserve < Py_GetRecursionLimit();
}

// Whether `mark` is one of the marks libyaml's composer makes.
bool is_libyaml_mark(py::handle mark) {
    return reinterpret_cast<PyObject *>(Py_TYPE(mark.ptr())) == state.libyaml_mark.ptr();
}

// Gives a composed node the indices of libyaml's marks in place of the marks; nothing for a node
// given them before, or a collection still being composed (an alias inside its anchor).
void keep_indices(py::handle node) {
    py::object start = zelvo::attr(node, ZELVO_ID(start_mark));
    if (!is_libyaml_mark(start)) return;
    py::object end = zelvo::attr(node, ZELVO_ID(end_mark));
    if (!is_libyaml_mark(end)) return;
    set_attr(node, ZELVO_ID(start_mark), zelvo::attr(start, ZELVO_ID(index)));
    set_attr(node, ZELVO_ID(end_mark), zelvo::attr(end, ZELVO_ID(index)));
}

// Gives the entries of a collection from the `from`th on (its items, or the keys and values of its
// pairs) the indices of their marks; how many entries it holds.
Py_ssize_t keep_indices_from(py::handle collection, Py_ssize_t from) {
    py::object value = zelvo::attr(collection, ZELVO_ID(value));
    if (!PyList_CheckExact(value.ptr())) return from;
    Py_ssize_t i = from;
    for (; i < zelvo::size(value); ++i) {
        py::object entry = zelvo::item(value, i);
        if (PyTuple_CheckExact(entry.ptr()) && zelvo::size(entry) == 2) {
            keep_indices(zelvo::item(entry, 0));
            keep_indices(zelvo::item(entry, 1));
        } else {
            keep_indices(entry);
        }
    }
    return i;
}

// libyaml makes two marks for every node it composes, which the pure road's marks replace once the
// documents are composed (as_pure_nodes), reading only their indices.  The resolver's steps down
// and up a path, which do nothing on this road, give every node the indices in place of the marks
// as soon as it is composed, so that the marks die young instead of filling the collector's older
// generations while the rest of the stream is composed.  For each node being composed, the
// composition of a text keeps the collection it is (known at its first child; null before) and
// how many of its entries have their indices.
struct Descent {
    struct Frame {
        py::object collection;
        Py_ssize_t done = 0;
    };
    std::vector<Frame> frames;
};

constexpr const char *descent_capsule = "zelvo.utils.locations.descent";

void delete_descent(PyObject *capsule) {
    delete static_cast<Descent *>(PyCapsule_GetPointer(capsule, descent_capsule));
}

Descent &descent_of(const zelvo::Args &a) {
    return *static_cast<Descent *>(zelvo::check(PyCapsule_GetPointer(a.closure().ptr(), descent_capsule)));
}

// descend_resolver(parent, index): the composer steps down into the child of `parent` at `index`
// (a list's position, None for a mapping's key, the key for its value): the entries of `parent`
// composed since the last step, and the key, are complete.
struct DescendStep {
    static constexpr const char *signature = "descend_resolver(parent, index)";

    static py::object call(zelvo::ArgsOf<DescendStep> a) {
        Descent &descent = descent_of(a);
        py::handle parent = a.get<"parent">(), index = a.get<"index">();
        if (!parent.is_none() && !descent.frames.empty()) {
            Descent::Frame &frame = descent.frames.back();
            if (!frame.collection) frame.collection = zelvo::borrow(parent.ptr());
            if (frame.collection.ptr() == parent.ptr()) frame.done = keep_indices_from(parent, frame.done);
        }
        if (!index.is_none() && !PyLong_CheckExact(index.ptr())) keep_indices(index);
        descent.frames.emplace_back();
        return zelvo::none();
    }
};

// ascend_resolver(): the composer steps up from a node it has composed: a collection's last
// entries and the collection itself are complete.
struct AscendStep {
    static constexpr const char *signature = "ascend_resolver()";

    static py::object call(zelvo::ArgsOf<AscendStep> a) {
        Descent &descent = descent_of(a);
        if (descent.frames.empty()) return zelvo::none();
        Descent::Frame frame = std::move(descent.frames.back());
        descent.frames.pop_back();
        if (frame.collection) {
            keep_indices_from(frame.collection, frame.done);
            keep_indices(frame.collection);
        }
        return zelvo::none();
    }
};

// Gives libyaml's composer the steps down and up a path of one composition.
void set_steps(py::handle composer) {
    auto *raw = new Descent();
    PyObject *capsule = PyCapsule_New(raw, descent_capsule, delete_descent);
    if (capsule == nullptr) {
        delete raw;
        zelvo::throw_python();
    }
    py::object closure = zelvo::steal(capsule);
    set_attr(composer, ZELVO_ID(descend_resolver), zelvo::nested_function(state.descend_step.get(), closure));
    set_attr(composer, ZELVO_ID(ascend_resolver), zelvo::nested_function(state.ascend_step.get(), closure));
}

// Every document of the text composed by libyaml, the next one last, with the pure road's marks
// and styles; a null object when libyaml reports an error (any Exception; KeyboardInterrupt and
// the like pass) or when the pure road would give another graph or stop on the nesting.
py::object compose_with_libyaml(py::handle loader, const ReaderText &text) {
    if (!stack_has_room_for_libyaml()) return {};
    py::object part = text.first == 0 && text.length == zelvo::text_length(text.text)
                          ? text.text
                          : zelvo::steal(PyUnicode_Substring(text.text.ptr(), text.first, text.length));
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(part.ptr()));
    if (!encoded) {
        zelvo::expect_error(PyExc_UnicodeError);
        return {};
    }
    py::object documents = zelvo::new_list();
    py::object composer = zelvo::try_call(state.c_composer.get(), encoded);
    bool failed = !composer;
    if (!failed) {
        // The resolver's own steps down and up a path do nothing while it has no path resolver, as
        // on this road; steps of ours take libyaml's marks off the nodes composed (see Descent).
        set_attr(composer, ZELVO_ID(resolve), zelvo::attr(loader, ZELVO_ID(resolve)));
        set_steps(composer);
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
    int depth = 0;
    if (!as_pure_nodes(documents, text, depth) || !within_recursion_limit(depth)) return {};
    zelvo::check_status(PyList_Reverse(documents.ptr()));
    return documents;
}

// Shadows the parser's and the scanner's entry points on the loader: each brings the pure road
// along first (see ResumePureRoad).  The shadows hold the loader weakly.  False when the loader
// takes no weak reference.
bool shadow_parsing_entries(py::handle loader) {
    py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(loader.ptr(), nullptr));
    if (!ref) {
        zelvo::expect_error(PyExc_TypeError);
        return false;
    }
    for (PyObject *const *name = parsing_entries(); *name != nullptr; ++name) {
        py::object entry = zelvo::tuple_of(py::handle(*name), ref);
        set_attr(loader, *name, zelvo::steal(PyMethod_New(state.resume.ptr(), entry.ptr())));
    }
    return true;
}

// The road chosen when the first document is asked for: the documents libyaml composed, with the
// record the pure road needs to come along, or None for the pure road.
py::object choose(py::handle loader) {
    if (!parses_as_the_base(loader) || !untouched(loader)) return zelvo::none();
    ReaderText text;
    text.name = zelvo::attr(loader, ZELVO_ID(name));
    py::object stream = zelvo::attr(loader, ZELVO_ID(stream));
    py::object position = zelvo::none();
    std::optional<Rewind> rewind;
    if (stream.is_none()) {  // a text the reader holds whole, with its end marker
        py::object buffer = zelvo::attr(loader, ZELVO_ID(buffer));
        if (!PyUnicode_CheckExact(buffer.ptr())) return zelvo::none();
        const Py_ssize_t length = zelvo::text_length(buffer) - 1;
        if (length < 0 || zelvo::char_at(buffer, length) != 0) return zelvo::none();
        text.text = buffer;
        text.length = length;
        text.buffer = buffer;
    } else {  // a file: what the reader holds, and the rest of it
        if (!readable_whole(stream)) return zelvo::none();
        position = zelvo::try_call(zelvo::attr(stream, ZELVO_ID(tell)));
        if (!position) {
            zelvo::expect_error(PyExc_Exception);
            return zelvo::none();
        }
        rewind.emplace(stream, position);
        py::object held = zelvo::attr(loader, ZELVO_ID(buffer));
        if (!PyUnicode_CheckExact(held.ptr())) return zelvo::none();
        py::object eof = zelvo::attr(loader, ZELVO_ID(eof));
        Py_ssize_t kept = zelvo::text_length(held);
        if (eof.ptr() == Py_True) {
            if (kept == 0 || zelvo::char_at(held, kept - 1) != 0) return zelvo::none();
            --kept;  // the end marker
        }
        py::object rest = rest_of_file(loader, stream);
        if (!rest) {
            rewind->now();
            return zelvo::none();
        }
        py::object start = zelvo::steal(PyUnicode_Substring(held.ptr(), 0, kept));
        text.text = zelvo::steal(PyUnicode_Concat(start.ptr(), rest.ptr()));
        text.length = zelvo::text_length(text.text);
        text.buffer = zelvo::none();
    }
    py::object documents;
    if (text_reads_alike(text)) documents = compose_with_libyaml(loader, text);
    if (!documents || !shadow_parsing_entries(loader)) {
        if (rewind) rewind->now();
        return zelvo::none();
    }
    if (rewind) rewind->dismiss();
    set_attr(loader, ZELVO_ID(_replay), zelvo::list_of(state.parse_stream_start.get(), position));
    return documents;
}

// The loader's road: the list of documents still to hand out on the libyaml road, else a null
// object.  Chosen when the first document is asked for.
py::object libyaml_road(py::handle loader) {
    py::object nodes = optional_attr(loader, ZELVO_ID(_nodes));
    if (!nodes) return {};  // a subclass that skipped this constructor
    if (nodes.ptr() == Py_False) {
        nodes = choose(loader);
        set_attr(loader, ZELVO_ID(_nodes), nodes);
    }
    if (!PyList_CheckExact(nodes.ptr())) return {};
    return nodes;
}

// Takes the shadows of the parsing entry points off the loader.
void unshadow_parsing_entries(py::handle loader) {
    py::object dict = optional_attr(loader, ZELVO_ID(__dict__));
    if (!dict || !PyDict_Check(dict.ptr())) return;
    for (PyObject *const *name = parsing_entries(); *name != nullptr; ++name) {
        PyObject *found = PyDict_GetItemWithError(dict.ptr(), *name);
        if (found == nullptr) {
            if (PyErr_Occurred()) zelvo::throw_python();
            continue;
        }
        if (PyMethod_Check(found) && PyMethod_Function(found) == state.resume.ptr())
            zelvo::check_status(PyDict_DelItem(dict.ptr(), *name));
    }
}

// Leaves the libyaml road: the pure road is brought to where the answers given left it, by the
// same node calls, and answers from there on.  A loader disposed of meanwhile is brought along
// from its parser's first state and disposed of again.
void resume_pure_road(py::handle loader) {
    unshadow_parsing_entries(loader);
    py::object nodes = optional_attr(loader, ZELVO_ID(_nodes));
    py::object replay = optional_attr(loader, ZELVO_ID(_replay));
    if (!nodes || !PyList_CheckExact(nodes.ptr())) return;
    set_attr(loader, ZELVO_ID(_nodes), Py_None);
    set_attr(loader, ZELVO_ID(_replay), Py_None);
    if (!replay || !PyList_CheckExact(replay.ptr())) return;
    zelvo::Tuple record(replay);
    if (record.size() < 2) return;
    if (!record[1].is_none()) zelvo::call_method(zelvo::attr(loader, ZELVO_ID(stream)), ZELVO_ID(seek), record[1]);
    const bool disposed = is_none(loader, ZELVO_ID(state)) && !record[0].is_none();
    if (disposed) {
        set_attr(loader, ZELVO_ID(state), zelvo::steal(PyMethod_New(record[0].ptr(), loader.ptr())));
        set_attr(loader, ZELVO_ID(states), zelvo::new_list());
    }
    for (Py_ssize_t i = 2; i < record.size(); ++i) zelvo::call_method(loader, record[i].ptr());
    if (disposed) zelvo::call_method(loader, ZELVO_ID(dispose));
}

// Whether the loader's parser is still in its first state: a method of the function `first` bound
// to the loader.
bool at_first_state(py::handle loader, py::handle first) {
    py::object current = zelvo::attr(loader, ZELVO_ID(state));
    return PyMethod_Check(current.ptr()) && PyMethod_Self(current.ptr()) == loader.ptr() &&
           PyMethod_Function(current.ptr()) == first.ptr();
}

enum class NodeCall { check, get, get_single };

// What the libyaml road answers to a node call; a null object when the pure road answers (it has
// then been brought along).  The road answers check_node first or after check_node or get_node,
// get_node after check_node or get_node, and get_single_node first, for at most one document.
py::object libyaml_answer(py::handle loader, NodeCall call) {
    py::object nodes = libyaml_road(loader);
    if (!nodes) return {};
    py::object replay = optional_attr(loader, ZELVO_ID(_replay));
    const bool usable = replay && PyList_CheckExact(replay.ptr()) && zelvo::size(replay) >= 2 &&
                        at_first_state(loader, zelvo::item(replay, 0));
    const Py_ssize_t answered = usable ? zelvo::size(replay) - 2 : 0;
    const bool first = answered == 0;
    const bool after_single = !first && zelvo::last_item(replay).ptr() == ZELVO_ID(get_single_node);
    const Py_ssize_t count = zelvo::size(nodes);
    bool answers = usable && !after_single;
    PyObject *name = ZELVO_ID(check_node);
    if (call == NodeCall::get) {
        answers = answers && !first;
        name = ZELVO_ID(get_node);
    } else if (call == NodeCall::get_single) {
        answers = answers && first && count <= 1;
        name = ZELVO_ID(get_single_node);
    }
    if (!answers) {
        resume_pure_road(loader);
        return {};
    }
    zelvo::check_status(PyList_Append(replay.ptr(), name));
    if (call == NodeCall::check) return zelvo::boolean(count > 0);
    if (count == 0) return zelvo::none();
    py::object node = zelvo::item(nodes, count - 1);
    zelvo::check_status(PyList_SetSlice(nodes.ptr(), count - 1, count, nullptr));
    return node;
}

// resume(entry, *args, **kwargs): a shadow of one of the parser's or scanner's entry points,
// bound to (name, weak reference to the loader).
struct ResumePureRoad {
    static constexpr const char *signature = "_resume_pure_road(entry, /, *args, **kwargs)";

    static py::object call(zelvo::ArgsOf<ResumePureRoad> a) {
        zelvo::Tuple entry(a.get<"entry">());
        if (entry.size() != 2) zelvo::raise(PyExc_TypeError, "a parsing entry of the libyaml road expected");
        py::object loader = zelvo::call(entry[1]);
        if (loader.is_none()) zelvo::raise(PyExc_ReferenceError, "weakly-referenced object no longer exists");
        resume_pure_road(loader);
        py::object method = zelvo::attr(loader, entry[0].ptr());
        py::handle args = a.get<"args">(), kwargs = a.get<"kwargs">();
        PyObject *keywords = zelvo::size(kwargs) > 0 ? kwargs.ptr() : nullptr;
        return zelvo::steal(PyObject_Call(method.ptr(), args.ptr(), keywords));
    }
};

}  // namespace

py::object CheckNode::call(zelvo::ArgsOf<CheckNode> a) {
    py::handle self = a.get<"self">();
    if (py::object answer = libyaml_answer(self, NodeCall::check)) return answer;
    LevelGivenBack level;
    return zelvo::super_call(a.owner(), self, ZELVO_ID(check_node), nullptr);
}

py::object GetNode::call(zelvo::ArgsOf<GetNode> a) {
    py::handle self = a.get<"self">();
    if (py::object answer = libyaml_answer(self, NodeCall::get)) return answer;
    LevelGivenBack level;
    return zelvo::super_call(a.owner(), self, ZELVO_ID(get_node), nullptr);
}

// A stream of several documents takes the pure road, which raises its error after the first.
py::object GetSingleNode::call(zelvo::ArgsOf<GetSingleNode> a) {
    py::handle self = a.get<"self">();
    if (py::object answer = libyaml_answer(self, NodeCall::get_single)) return answer;
    LevelGivenBack level;
    return zelvo::super_call(a.owner(), self, ZELVO_ID(get_single_node), nullptr);
}

bool may_take_libyaml(py::handle stream) {
    if (!state.c_composer) return false;
    if (PyUnicode_CheckExact(stream.ptr()) || PyBytes_CheckExact(stream.ptr())) return true;
    for (py::handle type : zelvo::Tuple(state.file_classes.get()))
        if (type.ptr() == zelvo::type_handle(Py_TYPE(stream.ptr())).ptr()) return true;
    return false;
}

// libyaml's composer, when PyYAML was built with a libyaml that has its nesting limit.
void adopt_libyaml(py::handle loader_class) {
    state.mark_class.set(import_from("yaml.reader", "Mark"));
    state.mark_init.set(zelvo::attr(state.mark_class.get(), ZELVO_ID(__init__)));
    watch_the_parsing_names(loader_class);
    py::object io = import("io");
    py::object classes = zelvo::new_list();
    for (const char *name : {"StringIO", "BytesIO", "TextIOWrapper", "BufferedReader", "BufferedRandom", "FileIO"})
        zelvo::check_status(PyList_Append(classes.ptr(), zelvo::steal(PyObject_GetAttrString(io.ptr(), name)).ptr()));
    state.file_classes.set(zelvo::steal(PyList_AsTuple(classes.ptr())));
    state.resume.set(zelvo::make_function<ResumePureRoad>());
    state.descend_step.set(zelvo::make_function<DescendStep>());
    state.ascend_step.set(zelvo::make_function<AscendStep>());
    py::object libyaml = py::reinterpret_steal<py::object>(PyImport_ImportModule("yaml._yaml"));
    if (!libyaml) {
        zelvo::expect_error(PyExc_ImportError);
        return;
    }
    state.libyaml_module.set(libyaml);
    py::object mark = zelvo::optional_attr(libyaml, ZELVO_ID(Mark));
    if (!mark || !libyaml_is_usable()) return;
    state.libyaml_mark.set(mark);
    py::object namespace_ = new_dict();
    set_item(namespace_, ZELVO_ID(__module__), ZELVO_STR("zelvo.utils.locations"));
    state.c_composer.set(zelvo::call(zelvo::type_handle(&PyType_Type), ZELVO_STR("LibyamlComposer"),
                                     zelvo::tuple_of(zelvo::attr(libyaml, ZELVO_ID(CParser))), namespace_));
}

}  // namespace locations
