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
// PyYAML's own as PyYAML shipped them (see shipped.cpp), and whose parser stands where its
// constructor left it, untouched.  Other streams (a pipe, a socket, a terminal give what they have
// when asked) keep to the pure road, and so does a file whose rest cannot be read, decoded or
// checked: it is put back where the reader left it.
//
// libyaml composes each document when it is asked for, as the pure composer does, and the
// document is given the marks the pure reader would give it (with the buffer that prints the
// snippet) and the pure composer's styles before it is handed out.  Where libyaml reports an error
// (a syntax error, an undefined alias, nesting deeper than it takes), where the document holds
// what the two parsers read differently, or where the pure composer would reach the interpreter's
// recursion limit from where the document is asked for, the libyaml road ends: the pure road is
// brought to where the documents handed out left it and answers from there on, with its own
// document or its own error.
//
// The pure parser stays where its constructor left it while the libyaml road answers.  The road
// answers the node calls a loader makes in their usual order (check_node before get_node,
// get_single_node first); any other call, and any call of the parser's or the scanner's own entry
// points (which the road shadows on the instance), brings the pure road to where the answers left
// it, by making the same calls on it, and the pure road answers from there on.
//
// The loader's `_nodes` holds the road: False before the first document is asked for (a stream
// that may take libyaml), None for the pure road, else the libyaml road (see Road).  On the libyaml
// road `_replay` holds what bringing the pure road along needs: the function of the parser's first
// state (the state itself, a method bound to the loader, would keep the loader alive in a cycle
// after `dispose()`), the position at which the reader had left a file (None for a text), and the
// node calls the libyaml road answered.
#include "locations.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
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

// Whether the loader reads, parses, composes and resolves as PyYAML's SafeLoader does: what its
// class finds is as PyYAML shipped it and its instance holds none of the parsing names (see
// shipped.cpp), and no path resolver is declared (the table of path resolvers is filled in place,
// unseen by any version).
bool parses_as_the_base(py::handle loader) {
    return parses_as_shipped(loader) && !zelvo::truth(zelvo::attr(loader, ZELVO_ID(yaml_path_resolvers)));
}

// The loader's attribute `name`, when it has one of exactly the type `type`.
py::object exact_attr(py::handle loader, PyObject *name, PyTypeObject *type) {
    py::object value = optional_attr(loader, name);
    return value && Py_TYPE(value.ptr()) == type ? value : py::object();
}

bool is_number(py::handle loader, PyObject *name, long expected) {
    py::object value = exact_attr(loader, name, &PyLong_Type);
    if (!value) return false;
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0 && number == expected;
}

// Whether the loader's attribute `name` is the object `constant` (None, True, False).
bool is_constant(py::handle loader, PyObject *name, PyObject *constant) {
    py::object value = optional_attr(loader, name);
    return value && value.ptr() == constant;
}

bool is_none(py::handle loader, PyObject *name) { return is_constant(loader, name, Py_None); }

// Whether the loader holds a list or a dict of `count` entries under `name`.
bool holds(py::handle loader, PyObject *name, PyTypeObject *type, Py_ssize_t count) {
    py::object value = exact_attr(loader, name, type);
    return value && zelvo::size(value) == count;
}

// Whether the loader's parser is still in its first state: a method of the function `first` bound
// to the loader.
bool at_first_state(py::handle loader, py::handle first) {
    if (!first) return false;
    py::object current = optional_attr(loader, ZELVO_ID(state));
    if (!current) return false;
    return PyMethod_Check(current.ptr()) && PyMethod_Self(current.ptr()) == loader.ptr() &&
           PyMethod_Function(current.ptr()) == first.ptr();
}

// Whether the loader's reader, scanner, parser and composer still stand at the start of the stream
// as their constructors left them: nothing read past what the reader's constructor read, nothing
// parsed or composed, the scanner holding only the stream-start token of its constructor, and every
// number and table that decides what comes next (the line and column the marks count from, the
// flow level, the indentation, the anchors, ...) at its first value.  A text held whole has no
// stream and nothing left to decode.
bool untouched(py::handle loader) {
    for (PyObject *name : {ZELVO_ID(index), ZELVO_ID(pointer), ZELVO_ID(tokens_taken), ZELVO_ID(line),
                           ZELVO_ID(column), ZELVO_ID(flow_level)})
        if (!is_number(loader, name, 0)) return false;
    if (!is_number(loader, ZELVO_ID(indent), -1)) return false;
    for (PyObject *name : {ZELVO_ID(current_event), ZELVO_ID(yaml_version)})
        if (!is_none(loader, name)) return false;
    if (!is_constant(loader, ZELVO_ID(done), Py_False) || !is_constant(loader, ZELVO_ID(allow_simple_key), Py_True))
        return false;
    for (PyObject *name : {ZELVO_ID(states), ZELVO_ID(marks), ZELVO_ID(indents)})
        if (!holds(loader, name, &PyList_Type, 0)) return false;
    for (PyObject *name : {ZELVO_ID(possible_simple_keys), ZELVO_ID(tag_handles), ZELVO_ID(anchors)})
        if (!holds(loader, name, &PyDict_Type, 0)) return false;
    if (!holds(loader, ZELVO_ID(tokens), &PyList_Type, 1)) return false;
    // The parser's first state, as its constructor set it (dispose() takes it away).
    if (!at_first_state(loader, parser_first_state())) return false;
    if (!is_none(loader, ZELVO_ID(stream))) return true;
    return is_constant(loader, ZELVO_ID(eof), Py_True) && is_none(loader, ZELVO_ID(raw_buffer));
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

// ---- Road ----
//
// A loader's libyaml road: libyaml's composer of the text, and what the road knows of the text.
// Every Python reference it holds is shown to the collector, and its clear leaves a road that is
// lost: every later node call brings the pure road along.  It takes weak references, as Python's
// objects do.
//
// libyaml makes two marks for every node it composes, which the pure road's marks replace once
// the document is composed (as_pure_nodes), reading only their indices.  The resolver's steps down
// and up a path, which do nothing on this road, give every node the indices in place of the marks
// as soon as it is composed, so that the marks die young instead of filling the collector's older
// generations while the rest of the document is composed.  For each node being composed, the road
// keeps the collection it is (known at its first child; null before) and how many of its entries
// have their indices.
struct RoadState {
    struct Frame {
        py::object collection;
        Py_ssize_t done = 0;
    };

    py::object composer;          // libyaml's composer of the text; null once the road is lost
    bool ended = false;           // it has reached the end of the stream
    Py_ssize_t written = 0;       // where the documents composed so far end (an index of the reader's text)
    RoadText text;
    std::vector<Frame> frames;    // the nodes being composed
    py::object pending;           // the document composed for check_node, until get_node hands it out
    int pending_depth = 0;        // its deepest nesting
    std::vector<std::uintptr_t> pending_resolver;  // the loader's resolver when it was composed

    // Lets go of every Python reference; the road is lost.
    void release() {
        py::object gone = std::move(composer), document = std::move(pending);
        std::vector<Frame> left;
        left.swap(frames);
        text.release();
    }
};

struct RoadObject {
    PyObject_HEAD
    PyObject *weakrefs;
    RoadState *state;  // on the heap, for the object's life
};

RoadState *road_state(py::handle road) {
    if (!road || Py_TYPE(road.ptr()) != state.road_type.type()) return nullptr;
    return reinterpret_cast<RoadObject *>(road.ptr())->state;
}

int road_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    const RoadState &road = *reinterpret_cast<RoadObject *>(self)->state;
    int result = 0;
    auto each = [&](PyObject *reference) {
        if (result == 0 && reference != nullptr) result = visit(reference, arg);
    };
    each(road.composer.ptr());
    each(road.pending.ptr());
    road.text.references(each);
    for (const RoadState::Frame &frame : road.frames) each(frame.collection.ptr());
    return result;
}

int road_clear(PyObject *self) {
    reinterpret_cast<RoadObject *>(self)->state->release();
    return 0;
}

void road_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<RoadObject *>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    road_clear(self);
    delete reinterpret_cast<RoadObject *>(self)->state;
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef road_members[] = {
    {"__weaklistoffset__", ZELVO_T_PYSSIZET, offsetof(RoadObject, weakrefs), ZELVO_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot road_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(road_dealloc)},
    {Py_tp_members, road_members},
    {Py_tp_traverse, reinterpret_cast<void *>(road_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(road_clear)},
    {0, nullptr},
};

PyType_Spec road_spec = {
    "zelvo.utils.locations.LibyamlRoad", sizeof(RoadObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, road_slots,
};

// A new road for the text, composed by `composer`.
py::object new_road(py::object composer, RoadText &&text) {
    auto *state_of_road = new (std::nothrow) RoadState{};
    if (state_of_road == nullptr) {
        PyErr_NoMemory();
        zelvo::throw_python();
    }
    auto *road = PyObject_GC_New(RoadObject, state.road_type.type());
    if (road == nullptr) {
        delete state_of_road;
        zelvo::throw_python();
    }
    road->weakrefs = nullptr;
    road->state = state_of_road;
    py::object made = zelvo::steal(reinterpret_cast<PyObject *>(road));
    state_of_road->composer = std::move(composer);
    state_of_road->text = std::move(text);
    state_of_road->written = state_of_road->text.first;
    PyObject_GC_Track(road);
    return made;
}

// descend_resolver(parent, index): the composer steps down into the child of `parent` at `index`
// (a list's position, None for a mapping's key, the key for its value): the entries of `parent`
// composed since the last step, and the key, are complete.
struct DescendStep {
    static constexpr const char *signature = "descend_resolver(parent, index)";

    static py::object call(zelvo::ArgsOf<DescendStep> a) {
        RoadState *road = road_state(a.closure());
        if (road == nullptr) return zelvo::none();  // a road the collector has cleared
        py::handle parent = a.get<"parent">(), index = a.get<"index">();
        if (!parent.is_none() && !road->frames.empty()) {
            // The frame is found again after the indices are given: that reads the nodes.
            const std::size_t at = road->frames.size() - 1;
            if (!road->frames[at].collection) road->frames[at].collection = zelvo::borrow(parent.ptr());
            if (road->frames[at].collection.ptr() == parent.ptr()) {
                const Py_ssize_t done = keep_indices_from(parent, road->frames[at].done);
                if (at < road->frames.size() && road->frames[at].collection.ptr() == parent.ptr())
                    road->frames[at].done = done;
            }
        }
        if (!index.is_none() && !PyLong_CheckExact(index.ptr())) keep_indices(index);
        road->frames.emplace_back();
        return zelvo::none();
    }
};

// ascend_resolver(): the composer steps up from a node it has composed: a collection's last
// entries and the collection itself are complete.
struct AscendStep {
    static constexpr const char *signature = "ascend_resolver()";

    static py::object call(zelvo::ArgsOf<AscendStep> a) {
        RoadState *road = road_state(a.closure());
        if (road == nullptr || road->frames.empty()) return zelvo::none();
        RoadState::Frame frame = std::move(road->frames.back());
        road->frames.pop_back();
        if (frame.collection) {
            keep_indices_from(frame.collection, frame.done);
            keep_indices(frame.collection);
        }
        return zelvo::none();
    }
};

// While it lives, libyaml's composer has what composing a document asks of it: the loader's
// resolver, and the road's steps down and up a path.  They are taken away afterwards, so that
// the road and the loader hold no cycle through the composer between documents.
class CompositionSteps {
public:
    CompositionSteps(py::handle composer, py::handle road, py::handle loader) : composer_(zelvo::borrow(composer.ptr())) {
        set_attr(composer, ZELVO_ID(resolve), zelvo::attr(loader, ZELVO_ID(resolve)));
        set_attr(composer, ZELVO_ID(descend_resolver), zelvo::nested_function(state.descend_step.get(), road));
        set_attr(composer, ZELVO_ID(ascend_resolver), zelvo::nested_function(state.ascend_step.get(), road));
    }
    ~CompositionSteps() {
        zelvo::Caught pending;
        for (PyObject *name : {ZELVO_ID(resolve), ZELVO_ID(descend_resolver), ZELVO_ID(ascend_resolver)})
            if (PyObject_DelAttr(composer_.ptr(), name) < 0) PyErr_Clear();
        if (pending) pending.restore();
    }
    CompositionSteps(const CompositionSteps &) = delete;
    CompositionSteps &operator=(const CompositionSteps &) = delete;

private:
    py::object composer_;
};

// What libyaml's composer answers to `name` (check_node or get_node), or a null object when it
// raises an Exception: the pure road then answers.  KeyboardInterrupt and the like pass, and the
// road is lost.
py::object ask_libyaml(RoadState &road, PyObject *name) {
    py::object composer = road.composer;  // held while libyaml runs
    py::object answer = zelvo::try_call(zelvo::attr(composer, name));
    if (!answer) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            road.release();
            zelvo::throw_python();
        }
        PyErr_Clear();
    }
    return answer;
}

// At the end of the stream: whether what stands after the last document reads alike.
bool ends_alike(RoadState &road) {
    road.ended = true;
    return tabs_read_alike_before(road.text, road.text.length);
}

// What the loader's resolver is now, for a document composed ahead: its class (its version) and
// its table of implicit resolvers (the table, its version, and each list of it with its length:
// resolvers are added to those lists in place).
std::vector<std::uintptr_t> resolver_state(py::handle loader) {
    std::vector<std::uintptr_t> found;
    found.push_back(zelvo::compat::type_version(Py_TYPE(loader.ptr())));
    py::object table = optional_attr(loader, ZELVO_ID(yaml_implicit_resolvers));
    if (!table || !PyDict_CheckExact(table.ptr())) return {};
    const unsigned long long version = zelvo::compat::dict_version(table.ptr());
    if (found.front() == 0 || version == 0) return {};  // nothing that can be compared later
    found.push_back(reinterpret_cast<std::uintptr_t>(table.ptr()));
    found.push_back(static_cast<std::uintptr_t>(version));
    for_each_item(table, [&](py::handle, py::handle resolvers) {
        found.push_back(reinterpret_cast<std::uintptr_t>(resolvers.ptr()));
        found.push_back(static_cast<std::uintptr_t>(PyList_CheckExact(resolvers.ptr()) ? zelvo::size(resolvers) : -1));
    });
    return found;
}

// The next document composed by libyaml and given the pure road's marks and styles, None at the
// end of the stream, or a null object when the pure road answers: libyaml raised an error, the
// document holds what the parsers read differently, the pure composer would reach the recursion
// limit from here, or what the pure scanner reads of the text by the time the document is composed
// (up to the token after it) holds a tab that it reads differently.
py::object compose_next(py::handle loader, py::handle road_object, RoadState &road, int &depth) {
    if (!stack_has_room_for_libyaml()) return {};
    py::object more = ask_libyaml(road, ZELVO_ID(check_node));
    if (!more) return {};
    if (!zelvo::truth(more)) return zelvo::none();
    py::object node;
    {
        CompositionSteps steps(road.composer, road_object, loader);
        node = ask_libyaml(road, ZELVO_ID(get_node));
    }
    road.frames.clear();  // what an error left
    if (!node) return {};
    if (node.is_none()) return node;
    depth = 0;
    if (!as_pure_nodes(node, road.text, depth) || !within_recursion_limit(depth)) return {};
    py::object end = zelvo::attr(zelvo::attr(node, ZELVO_ID(end_mark)), ZELVO_ID(index));
    const Py_ssize_t written = PyLong_AsSsize_t(end.ptr());
    if (written == -1 && PyErr_Occurred()) zelvo::throw_python();
    road.written = std::max(road.written, written);
    // The pure parser reads the token after the document to end it: the end of the stream or a
    // document marker, unless the stream is broken there (and the pure road raises its own error).
    const Py_ssize_t after = next_token(road.text, road.written);
    if (!ends_a_document(road.text, after) || !tabs_read_alike_before(road.text, after)) return {};
    return node;
}

// check_node on the libyaml road: whether another document follows; a null object when the pure
// road answers.  The document is composed now and kept for get_node, so that everything the pure
// road would read for both calls is known to read alike before the first answers.
py::object road_check(py::handle loader, py::handle road_object, RoadState &road) {
    if (road.pending) return zelvo::boolean(true);
    if (road.ended) return ends_alike(road) ? zelvo::boolean(false) : py::object();
    int depth = 0;
    py::object node = compose_next(loader, road_object, road, depth);
    if (!node) return {};
    if (node.is_none()) return ends_alike(road) ? zelvo::boolean(false) : py::object();
    road.pending = std::move(node);
    road.pending_depth = depth;
    road.pending_resolver = resolver_state(loader);
    return zelvo::boolean(true);
}

// get_node on the libyaml road: the next document, or None at the end of the stream; a null object
// when the pure road answers.  A document composed ahead is handed out while the pure composer
// would compose it alike here: it reaches no deeper than the recursion limit allows here, and the
// loader's resolver is as it was.
py::object road_get(py::handle loader, py::handle road_object, RoadState &road) {
    if (road.pending) {
        py::object node = std::move(road.pending);
        if (!within_recursion_limit(road.pending_depth) || road.pending_resolver.empty() ||
            road.pending_resolver != resolver_state(loader))
            return {};
        return node;
    }
    if (road.ended) return ends_alike(road) ? zelvo::none() : py::object();
    int depth = 0;
    py::object node = compose_next(loader, road_object, road, depth);
    if (node && node.is_none() && !ends_alike(road)) return {};
    return node;
}

// get_single_node on the libyaml road: the only document, None for an empty stream; a null object
// when the pure road answers (also for a stream of several documents, where it raises its error).
py::object road_get_single(py::handle loader, py::handle road_object, RoadState &road) {
    int depth = 0;
    py::object node = compose_next(loader, road_object, road, depth);
    if (!node) return {};
    if (!node.is_none()) {
        py::object more = ask_libyaml(road, ZELVO_ID(check_node));
        if (!more || zelvo::truth(more)) return {};
    }
    return ends_alike(road) ? node : py::object();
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

// What libyaml is given of the text: the characters after its byte-order mark and before its end
// marker, as UTF-8 (one copy of the text: the end marker is cut off the encoded text in place).  A
// null object when the text cannot be encoded (a lone surrogate).
py::object libyaml_text(const RoadText &text) {
    const Py_ssize_t held = zelvo::text_length(text.text);
    py::object part = text.first == 0 && held - text.length <= 1
                          ? text.text
                          : zelvo::steal(PyUnicode_Substring(text.text.ptr(), text.first, text.length));
    PyObject *encoded = PyUnicode_AsUTF8String(part.ptr());
    if (encoded == nullptr) {
        zelvo::expect_error(PyExc_UnicodeError);
        return {};
    }
    if (part.ptr() == text.text.ptr() && held > text.length) {  // the end marker, one byte in UTF-8
        const Py_ssize_t size = PyBytes_Size(encoded) - 1;
        if (size > 0 && Py_REFCNT(encoded) == 1) {  // a bytes object of its own, not a shared one
            if (_PyBytes_Resize(&encoded, size) < 0) zelvo::throw_python();
        } else {
            py::object whole = zelvo::steal(encoded);
            encoded = PyBytes_FromStringAndSize(PyBytes_AsString(whole.ptr()), size);
            if (encoded == nullptr) zelvo::throw_python();
        }
    }
    return zelvo::steal(encoded);
}

// The road chosen when the first document is asked for: the libyaml road, with the record the pure
// road needs to come along, or None for the pure road.
py::object choose(py::handle loader) {
    if (!state.c_composer || !parses_as_the_base(loader) || !untouched(loader)) return zelvo::none();
    RoadText text;
    text.name = zelvo::attr(loader, ZELVO_ID(name));
    text.mark_class = reader_mark_class();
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
    py::object composer;
    if (text_reads_alike(text)) {
        py::object encoded = libyaml_text(text);
        if (encoded && !(composer = zelvo::try_call(state.c_composer.get(), encoded))) zelvo::expect_error(PyExc_Exception);
    }
    if (!composer || !shadow_parsing_entries(loader)) {
        if (rewind) rewind->now();
        return zelvo::none();
    }
    if (rewind) rewind->dismiss();
    text.lines.emplace(text.text, text.length, text.first);
    set_attr(loader, ZELVO_ID(_replay), zelvo::list_of(parser_first_state(), position));
    return new_road(std::move(composer), std::move(text));
}

// The loader's road: the libyaml road, else a null object.  Chosen when the first document is
// asked for.
py::object libyaml_road(py::handle loader) {
    py::object road = optional_attr(loader, ZELVO_ID(_nodes));
    if (!road) return {};  // a subclass that skipped this constructor
    if (road.ptr() == Py_False) {
        road = choose(loader);
        set_attr(loader, ZELVO_ID(_nodes), road);
    }
    if (road_state(road) == nullptr) return {};
    return road;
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
    if (road_state(nodes) == nullptr) return;
    set_attr(loader, ZELVO_ID(_nodes), Py_None);  // `_replay` stays: what the libyaml road answered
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

enum class NodeCall { check, get, get_single };

// What the libyaml road answers to a node call; a null object when the pure road answers (it has
// then been brought along).  The road answers check_node first or after check_node or get_node,
// get_node after check_node or get_node, and get_single_node first.
py::object libyaml_answer(py::handle loader, NodeCall call) {
    py::object road_object = libyaml_road(loader);
    if (!road_object) return {};
    RoadState &road = *road_state(road_object);
    py::object replay = optional_attr(loader, ZELVO_ID(_replay));
    const bool usable = road.composer && replay && PyList_CheckExact(replay.ptr()) && zelvo::size(replay) >= 2 &&
                        at_first_state(loader, zelvo::item(replay, 0));
    const Py_ssize_t answered = usable ? zelvo::size(replay) - 2 : 0;
    const bool first = answered == 0;
    const bool after_single = !first && zelvo::last_item(replay).ptr() == ZELVO_ID(get_single_node);
    bool answers = usable && !after_single;
    PyObject *name = ZELVO_ID(check_node);
    if (call == NodeCall::get) {
        answers = answers && !first;
        name = ZELVO_ID(get_node);
    } else if (call == NodeCall::get_single) {
        answers = answers && first;
        name = ZELVO_ID(get_single_node);
    }
    py::object answer;
    if (answers) {
        if (call == NodeCall::check) {
            answer = road_check(loader, road_object, road);
        } else if (call == NodeCall::get) {
            answer = road_get(loader, road_object, road);
        } else {
            answer = road_get_single(loader, road_object, road);
        }
    }
    if (!answer) {
        resume_pure_road(loader);
        return {};
    }
    zelvo::check_status(PyList_Append(replay.ptr(), name));
    return answer;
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
    state.loader_class.set(loader_class);
    py::object calls = zelvo::new_list();
    for (PyObject *name : {ZELVO_ID(check_node), ZELVO_ID(get_node), ZELVO_ID(get_single_node)}) {
        py::object own = zelvo::steal(zelvo::compat::type_dict(zelvo::as_type(loader_class)));
        zelvo::check_status(PyList_Append(calls.ptr(), zelvo::get_item(own, name).ptr()));
    }
    state.node_calls.set(zelvo::steal(PyList_AsTuple(calls.ptr())));
    py::object io = import("io");
    py::object classes = zelvo::new_list();
    for (const char *name : {"StringIO", "BytesIO", "TextIOWrapper", "BufferedReader", "BufferedRandom", "FileIO"})
        zelvo::check_status(PyList_Append(classes.ptr(), zelvo::steal(PyObject_GetAttrString(io.ptr(), name)).ptr()));
    state.file_classes.set(zelvo::steal(PyList_AsTuple(classes.ptr())));
    state.resume.set(zelvo::make_function<ResumePureRoad>());
    state.descend_step.set(zelvo::make_function<DescendStep>());
    state.ascend_step.set(zelvo::make_function<AscendStep>());
    state.road_type.set(zelvo::steal(PyType_FromSpec(&road_spec)));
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
