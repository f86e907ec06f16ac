// zelvo.utils.locations: a node graph composed by libyaml given the marks and styles that the pure
// Python reader, scanner, parser and composer give the same text.
#include "locations.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

namespace locations {

namespace {

// Where the lines of a text start, to give every index the line and column at which the pure
// reader stands there: a line ends after "\n", and after a "\r" that no "\n" follows (the text
// holds none of the other breaks).  libyaml reports the same for every index but the end of a
// text whose last line has no break, which it counts as ended (the next line, column 0).
class TextLines {
public:
    explicit TextLines(py::handle buffer) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(buffer.ptr()) - 1;  // without the end marker
        const int kind = PyUnicode_KIND(buffer.ptr());
        const void *data = PyUnicode_DATA(buffer.ptr());
        starts_.push_back(0);
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == '\n' || (c == '\r' && (i + 1 >= length || PyUnicode_READ(kind, data, i + 1) != '\n')))
                starts_.push_back(i + 1);
        }
    }

    // (line, column) of the character at `index`, both from 0.  The nodes are visited in about the
    // order in which they are written, so the line of the last answer is tried first.
    std::pair<Py_ssize_t, Py_ssize_t> at(Py_ssize_t index) {
        const std::size_t count = starts_.size();
        if (!(starts_[last_] <= index && (last_ + 1 == count || index < starts_[last_ + 1]))) {
            const auto next = std::upper_bound(starts_.begin(), starts_.end(), index);
            last_ = next == starts_.begin() ? 0 : static_cast<std::size_t>(next - starts_.begin()) - 1;
        }
        return {static_cast<Py_ssize_t>(last_), index - starts_[last_]};
    }

private:
    std::vector<Py_ssize_t> starts_;
    std::size_t last_ = 0;
};

// Whether a mark may be made without running its __init__: the class and its __init__ are still
// those of PyYAML, a plain class whose instances take their attributes the ordinary way.
bool mark_is_plain() {
    return creates_as_made(state.mark_class.type(), PyBaseObject_Type.tp_new, state.mark_init.ptr());
}

// Mark(name, index, line, column, buffer, pointer); `plain` makes it as Mark.__init__ would,
// with the attributes set in its order, without a Python frame for each of the marks of a graph.
py::object make_mark(bool plain, py::handle name, py::handle index, py::handle line, py::handle column,
                     py::handle buffer) {
    if (!plain) return zelvo::call(state.mark_class.get(), name, index, line, column, buffer, index);
    static PyObject *const no_arguments = zelvo::check(PyTuple_New(0));
    PyTypeObject *type = state.mark_class.type();
    py::object mark = zelvo::steal(type->tp_new(type, no_arguments, nullptr));
    // The class sets attributes the ordinary way (see mark_is_plain).
    for (auto [key, value] : {std::pair{ZELVO_ID(name), name}, {ZELVO_ID(index), index}, {ZELVO_ID(line), line},
                              {ZELVO_ID(column), column}, {ZELVO_ID(buffer), buffer}, {ZELVO_ID(pointer), index}})
        zelvo::check_status(PyObject_GenericSetAttr(mark.ptr(), key, value.ptr()));
    return mark;
}

// The mark of the pure reader for a mark of libyaml: name, index, and the line and column of
// the pure reader at that index; the reader's buffer with the index as pointer, as the pure reader
// marks a text it holds whole.  A positive `back` moves it that many characters back on its line.
py::object pure_mark(bool plain, py::handle c_mark, py::handle name, py::handle buffer, TextLines &lines,
                     Py_ssize_t back = 0) {
    py::object index = zelvo::attr(c_mark, ZELVO_ID(index));
    Py_ssize_t at = PyLong_AsSsize_t(index.ptr());
    if (at == -1 && PyErr_Occurred()) zelvo::throw_python();
    if (back != 0) {
        at -= back;
        index = zelvo::integer(at);
    }
    const auto [line, column] = lines.at(at);
    return make_mark(plain, name, index, zelvo::integer(line), zelvo::integer(column), buffer);
}

// How far back on its line the pure parser marks an empty value of a flow collection that libyaml
// marks at `at`: right after its ":" (libyaml marks the token after the blanks); 0 for an empty
// value without ":", which both mark at the token that ends the entry; -1 when the ":" stands on
// an earlier line (or a comment may hide it).
Py_ssize_t empty_value_shift(py::handle text, Py_ssize_t at) {
    Py_ssize_t before = at - 1;
    while (before >= 0 && PyUnicode_READ_CHAR(text.ptr(), before) == ' ') --before;
    if (before < 0) return 0;
    const Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), before);
    if (c == ':') return at - (before + 1);
    if (c == '\n' || c == '\r') return -1;
    return 0;
}

// Whether the pure scanner reads a tag as libyaml did: it takes a "!" after the first character
// for the end of a tag handle, and it takes fewer characters in a tag.
bool tag_reads_alike(py::handle tag) {
    if (!PyUnicode_Check(tag.ptr())) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(tag.ptr());
    for (Py_ssize_t i = 1; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(tag.ptr(), i);
        const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!word && std::strchr("-;/?:@&=+$,_.~*'()[]", static_cast<int>(c < 128 ? c : 1)) == nullptr) return false;
    }
    return true;
}

// What the walk over a composed graph knows of a node: the node, and whether it stands in a flow
// collection.
struct Visit {
    py::object node;
    bool in_flow;
    bool is_value;  // of a mapping pair
};

Py_UCS4 char_at(py::handle text, py::handle index) {
    const Py_ssize_t at = PyLong_AsSsize_t(index.ptr());
    if (at == -1 && PyErr_Occurred()) zelvo::throw_python();
    return at >= 0 && at < PyUnicode_GET_LENGTH(text.ptr()) ? PyUnicode_READ_CHAR(text.ptr(), at) : 0;
}

Py_ssize_t mark_number(py::handle node, PyObject *mark, PyObject *field) {
    const Py_ssize_t value = PyLong_AsSsize_t(zelvo::attr(zelvo::attr(node, mark), field).ptr());
    if (value == -1 && PyErr_Occurred()) zelvo::throw_python();
    return value;
}

// The column of the first dash of a block list that starts at `at`, after the list's properties
// (anchor and tag) and the blanks, line breaks and comments around them; -1 when something else
// stands there.
Py_ssize_t dash_column(py::handle text, Py_ssize_t at) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    auto at_char = [&](Py_ssize_t i) -> Py_UCS4 { return i < length ? PyUnicode_READ_CHAR(text.ptr(), i) : 0; };
    Py_ssize_t line_start = 0;
    for (Py_ssize_t i = at; i > 0; --i) {
        const Py_UCS4 c = at_char(i - 1);
        if (c == '\n' || c == '\r') {
            line_start = i;
            break;
        }
    }
    while (at < length) {
        const Py_UCS4 c = at_char(at);
        if (c == '-') return at - line_start;
        if (c == ' ') {
            ++at;
        } else if (c == '\n' || c == '\r') {
            line_start = ++at;
        } else if (c == '&' || c == '!' || c == '#') {  // a property, or a comment to the line's end
            const bool comment = c == '#';
            while (at < length && at_char(at) != '\n' && at_char(at) != '\r' && (comment || at_char(at) != ' ')) ++at;
        } else {
            return -1;
        }
    }
    return -1;
}

// The style the pure parser gives a block list written as a key or a value of a block mapping:
// None for a list whose dashes stand at the mapping's indentation (an "indentless" list), False
// otherwise.  Unknown (-1) when a property (anchor or tag) of the mapping hides where its
// indentation stands.
int block_list_style(py::handle text, py::handle list, py::handle mapping) {
    const Py_ssize_t dash = dash_column(text, mark_number(list, ZELVO_ID(start_mark), ZELVO_ID(index)));
    if (dash < 0) return -1;
    py::object first_pair = get_item(zelvo::attr(mapping, ZELVO_ID(value)), zelvo::integer(0));
    py::object first_key = get_item(first_pair, zelvo::integer(0));
    const Py_ssize_t mapping_start = mark_number(mapping, ZELVO_ID(start_mark), ZELVO_ID(index));
    if (mapping_start != mark_number(first_key, ZELVO_ID(start_mark), ZELVO_ID(index)) &&
        char_at(text, zelvo::attr(zelvo::attr(mapping, ZELVO_ID(start_mark)), ZELVO_ID(index))) != '?')
        return -1;
    const Py_ssize_t indent = mark_number(mapping, ZELVO_ID(start_mark), ZELVO_ID(column));
    return dash == indent ? 0 : 1;
}

// Gives a block list written at `at` or later as a key or value of the block mapping the pure
// style; an alias stands for a node written before, which its own place serves.  False when the
// style cannot be told.
template <class Written>
bool restyle_block_list(py::handle text, py::handle node, py::handle mapping, const Written &at) {
    if (!is_node(node, state.sequence_node) || zelvo::truth(zelvo::attr(node, ZELVO_ID(flow_style))) ||
        mark_number(node, ZELVO_ID(start_mark), ZELVO_ID(index)) < at())
        return true;
    const int style = block_list_style(text, node, mapping);
    if (style < 0) return false;
    if (style == 0) set_attr(node, ZELVO_ID(flow_style), Py_None);
    return true;
}

}  // namespace

// Gives every node of the documents the marks and styles of the pure road; a node met again (an
// alias) already has them.  False where the pure road would give another graph, or one the walk
// cannot rebuild: a tag the pure scanner reads otherwise, an empty key in a flow collection, an
// empty value whose ":" stands on an earlier line, a "?" in a plain scalar of a flow collection,
// a block list in a mapping whose property hides its indentation.
bool as_pure_nodes(py::handle documents, py::handle name, py::handle buffer) {
    PyTypeObject *mark_type = state.mark_class.type();
    TextLines lines(buffer);
    const bool plain = mark_is_plain();
    std::unordered_set<PyObject *> tags_read_alike;  // the nodes keep them alive; resolved ones recur
    std::vector<Visit> stack;
    for_each(documents, [&](py::handle node) { stack.push_back({zelvo::borrow(node.ptr()), false, false}); });
    while (!stack.empty()) {
        Visit visit = std::move(stack.back());
        stack.pop_back();
        py::handle node = visit.node;
        py::object start = zelvo::attr(node, ZELVO_ID(start_mark));
        if (Py_TYPE(start.ptr()) == mark_type) continue;
        py::object end = zelvo::attr(node, ZELVO_ID(end_mark));
        py::object tag = zelvo::attr(node, ZELVO_ID(tag));
        if (!tags_read_alike.count(tag.ptr())) {
            if (!tag_reads_alike(tag)) return false;
            tags_read_alike.insert(tag.ptr());
        }
        Py_ssize_t back = 0;
        if (is_node(node, state.scalar_node)) {
            // libyaml's plain style is empty text, the pure composer's None.
            py::object style = zelvo::attr(node, ZELVO_ID(style));
            if (PyUnicode_Check(style.ptr()) && PyUnicode_GET_LENGTH(style.ptr()) == 0) {
                py::object value = zelvo::attr(node, ZELVO_ID(value));
                const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
                if (visit.in_flow && length == 0) {  // an empty key or value
                    if (!visit.is_value) return false;
                    back = empty_value_shift(buffer, mark_number(node, ZELVO_ID(start_mark), ZELVO_ID(index)));
                    if (back < 0) return false;
                }
                // In a flow collection the pure scanner ends a plain scalar at "?", libyaml does not.
                if (visit.in_flow && PyUnicode_FindChar(value.ptr(), '?', 0, length, 1) != -1) return false;
                set_attr(node, ZELVO_ID(style), Py_None);
            }
        } else if (is_node(node, state.mapping_node)) {
            const bool flow = zelvo::truth(zelvo::attr(node, ZELVO_ID(flow_style)));
            // Where the next pair may start: the furthest end of the keys and values before it,
            // read only when a block list asks (most mappings hold none).
            std::vector<std::pair<py::handle, PyObject *>> before{{node, ZELVO_ID(start_mark)}};
            Py_ssize_t written = -1;
            auto written_up_to_here = [&] {
                for (auto [earlier, mark] : before) written = std::max(written, mark_number(earlier, mark, ZELVO_ID(index)));
                before.clear();
                return written;
            };
            bool known = true;
            for_each_pair(zelvo::attr(node, ZELVO_ID(value)), [&](py::handle key, py::handle value) {
                if (!flow && known) {
                    known = restyle_block_list(buffer, key, node, written_up_to_here);
                    before.emplace_back(key, ZELVO_ID(end_mark));
                    known = known && restyle_block_list(buffer, value, node, written_up_to_here);
                    before.emplace_back(value, ZELVO_ID(end_mark));
                }
                stack.push_back({zelvo::borrow(value.ptr()), flow, true});
                stack.push_back({zelvo::borrow(key.ptr()), flow, false});
            });
            if (!known) return false;
        } else if (is_node(node, state.sequence_node)) {
            const bool flow = zelvo::truth(zelvo::attr(node, ZELVO_ID(flow_style)));
            for_each(zelvo::attr(node, ZELVO_ID(value)),
                     [&](py::handle item) { stack.push_back({zelvo::borrow(item.ptr()), flow, false}); });
        }
        set_attr(node, ZELVO_ID(start_mark), pure_mark(plain, start, name, buffer, lines, back));
        set_attr(node, ZELVO_ID(end_mark), pure_mark(plain, end, name, buffer, lines, back));
    }
    return true;
}

}  // namespace locations
