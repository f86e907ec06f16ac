// zelvo.utils.locations: a document composed by libyaml given the marks and styles that the pure
// Python reader, scanner, parser and composer give the same text.
//
// The walk visits the nodes in the order in which they are written (a node before its children,
// the children in order), so a node shared through aliases is met first where its anchor stands,
// and every check that depends on where a node is written (inside a flow collection or not) is
// made there.  Every index below is an index of the pure reader's text; libyaml counts from the
// first character after a byte-order mark, which it is not given.  What the walk learns of the
// text (where its lines start, where the scalars stand around its tabs) is kept from one document
// to the next.
#include "locations.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace locations {

namespace {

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


}  // namespace

TextLines::TextLines(py::handle text, Py_ssize_t length, Py_ssize_t first) {
    starts_.push_back(first);
    Py_ssize_t feed = find(text, '\n', 0, length), ret = find(text, '\r', 0, length);
    while (feed >= 0 || ret >= 0) {
        if (ret >= 0 && (feed < 0 || ret < feed)) {
            if (ret + 1 >= length || zelvo::char_at(text, ret + 1) != '\n') starts_.push_back(ret + 1);
            ret = find(text, '\r', ret + 1, length);
        } else {
            starts_.push_back(feed + 1);
            feed = find(text, '\n', feed + 1, length);
        }
    }
}

std::pair<Py_ssize_t, Py_ssize_t> TextLines::at(Py_ssize_t index) const {
    const std::size_t count = starts_.size();
    if (!(starts_[last_] <= index && (last_ + 1 == count || index < starts_[last_ + 1]))) {
        const auto next = std::upper_bound(starts_.begin(), starts_.end(), index);
        last_ = next == starts_.begin() ? 0 : static_cast<std::size_t>(next - starts_.begin()) - 1;
    }
    return {static_cast<Py_ssize_t>(last_), index - starts_[last_]};
}

py::object TextLines::line_object(Py_ssize_t line) const {
    if (numbers_.size() < starts_.size()) numbers_.resize(starts_.size());
    py::object &number = numbers_[static_cast<std::size_t>(line)];
    if (!number) number = zelvo::integer(line);
    return number;
}

namespace {

// Whether a mark of the class `type` may be made without running its __init__: the class still
// makes its instances with object's constructor, sets their attributes the ordinary way, and has
// PyYAML's __init__ (the road takes its mark class only as PyYAML shipped it).  Remembered for the
// last class while it is not changed.
bool mark_class_as_made(PyTypeObject *type) {
    static PyTypeObject *known = nullptr;  // the class last found as made, at its version then
    static unsigned int known_version = 0;
    const unsigned int version = zelvo::compat::type_version(type);
    if (version != 0 && type == known && version == known_version) return true;
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) return false;
    known = type;
    known_version = version;
    return true;
}

// Mark(name, index, line, column, buffer, pointer).  While the class is as PyYAML shipped it, the
// mark is made as Mark.__init__ would make it, with the attributes set in its order, without a
// Python frame for each of the marks of a document.  The collector tracks it, as it tracks every
// instance of a Python class.
py::object make_mark(py::handle mark_class, py::handle name, py::handle index, py::handle line, py::handle column,
                     py::handle buffer, py::handle pointer) {
    PyTypeObject *type = zelvo::as_type(mark_class);
    if (type == nullptr || !mark_class_as_made(type))
        return zelvo::call(mark_class, name, index, line, column, buffer, pointer);
    static PyObject *const no_arguments = zelvo::check(PyTuple_New(0));
    py::object mark = zelvo::steal(type->tp_new(type, no_arguments, nullptr));
    for (auto [key, value] : {std::pair{ZELVO_ID(name), name}, {ZELVO_ID(index), index}, {ZELVO_ID(line), line},
                              {ZELVO_ID(column), column}, {ZELVO_ID(buffer), buffer}, {ZELVO_ID(pointer), pointer}})
        zelvo::check_status(PyObject_GenericSetAttr(mark.ptr(), key, value.ptr()));
    return mark;
}

// An integer as a number.
Py_ssize_t number_of(py::handle value) {
    const Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred()) zelvo::throw_python();
    return n;
}


// Whether the pure scanner reads a tag as libyaml did: it takes a "!" after the first character
// for the end of a tag handle, and it takes fewer characters in a tag.
bool tag_reads_alike(py::handle tag) {
    if (!PyUnicode_Check(tag.ptr())) return false;
    const Py_ssize_t length = zelvo::text_length(tag);
    for (Py_ssize_t i = 1; i < length; ++i) {
        const Py_UCS4 c = zelvo::char_at(tag, i);
        const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!word && std::strchr("-;/?:@&=+$,_.~*'()[]", static_cast<int>(c < 128 ? c : 1)) == nullptr) return false;
    }
    return true;
}

// A set of objects by identity, for the walk's nodes: open addressing over a table of pointers that
// doubles when half full (the walk meets every node once, and most nodes once only).
class PointerSet {
public:
    // Adds `p`; false when it was there.
    bool insert(const void *p) {
        if (2 * (count_ + 1) > table_.size()) grow();
        const void **slot = find(p);
        if (*slot == p) return false;
        *slot = p;
        ++count_;
        return true;
    }
    bool contains(const void *p) const { return !table_.empty() && *const_cast<PointerSet *>(this)->find(p) == p; }

private:
    // The slot that holds `p`, or the empty slot where it goes.
    const void **find(const void *p) {
        const std::size_t mask = table_.size() - 1;
        std::size_t i = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ull >> shift_);
        while (table_[i] != nullptr && table_[i] != p) i = (i + 1) & mask;
        return &table_[i];
    }

    void grow() {
        std::vector<const void *> old(table_.empty() ? std::size_t{1} << 10 : 2 * table_.size(), nullptr);
        shift_ = table_.empty() ? 64 - 10 : shift_ - 1;
        old.swap(table_);
        for (const void *p : old)
            if (p != nullptr) *find(p) = p;
    }

    std::vector<const void *> table_;  // a power of two long
    int shift_ = 64;                   // 64 - log2 of its length: a hash's top bits index it
    std::size_t count_ = 0;
};

// What the walk knows of a node when it meets it, and what it read of the node before (the walk
// reads the children of a block mapping that holds a block list when it restyles the lists).
struct Visit {
    Visit(py::object node_, bool in_flow_, bool is_value_, int depth_)
        : node(std::move(node_)), in_flow(in_flow_), is_value(is_value_), depth(depth_) {}

    py::object node;
    bool in_flow;                       // it stands in a flow collection
    bool is_value;                      // of a mapping pair
    int depth;                          // the collections it stands in
    py::object start_index, end_index;  // libyaml's, once read
    int flow = -1;                      // its flow style as a truth value, once read
    // Where it is written here: a mark made for another node that it takes for its end (or for both
    // its ends), standing at `shared_at`.
    py::object shared;
    Py_ssize_t shared_at = 0;
    bool shared_both = false;
};

enum class Kind { scalar, mapping, sequence, other };

class Rewrite {
public:
    explicit Rewrite(RoadText &text)
        : text_(text), lines_(*text.lines),
          scalar_(state.scalar_node.get()), mapping_(state.mapping_node.get()), sequence_(state.sequence_node.get()) {}

    bool run(py::handle document, int &depth);

private:
    // The kind of a node, by the node classes of the module namespace (looked up once for the walk).
    Kind kind_of(py::handle node) const {
        if (is_a(node, scalar_)) return Kind::scalar;
        if (is_a(node, mapping_)) return Kind::mapping;
        if (is_a(node, sequence_)) return Kind::sequence;
        return Kind::other;
    }

    static bool is_a(py::handle node, py::handle cls) {
        if (PyType_CheckExact(cls.ptr())) return PyObject_TypeCheck(node.ptr(), zelvo::as_type(cls));
        return zelvo::isinstance(node, cls);
    }

    // Whether the walk has already given `node` the pure road's marks.
    bool visited(py::handle node) const { return visited_.contains(node.ptr()); }

    // Reads where a node not yet visited starts and ends, as libyaml marks it, once: the index of
    // its mark, or the index that stands in its place.
    static void read_ends(Visit &visit) {
        if (visit.start_index) return;
        visit.start_index = index_of(zelvo::attr(visit.node, ZELVO_ID(start_mark)));
        visit.end_index = index_of(zelvo::attr(visit.node, ZELVO_ID(end_mark)));
    }

    static py::object index_of(py::object mark) {
        return PyLong_CheckExact(mark.ptr()) ? std::move(mark) : zelvo::attr(mark, ZELVO_ID(index));
    }

    // The index of the pure reader's text for one of libyaml's indices.
    Py_ssize_t at(py::handle index) const { return number_of(index) + text_.first; }

    Py_UCS4 char_at(Py_ssize_t i) const { return zelvo::char_at(text_.text, i); }

    // The pure reader's mark at index `at` of its text; `index` is that index as an int object when
    // the caller has one.
    py::object pure_mark(Py_ssize_t at, py::handle index = py::handle()) {
        const auto [line, column] = lines_.at(at);
        py::object index_object = index ? zelvo::borrow(index.ptr()) : zelvo::integer(at);
        return make_mark(text_.mark_class, text_.name, index_object, lines_.line_object(line), zelvo::integer(column),
                         text_.buffer, text_.buffer.is_none() ? zelvo::none() : index_object);
    }

    // Whether a collection is written in flow style, read once.
    static bool in_flow_style(Visit &visit) {
        if (visit.flow < 0) visit.flow = zelvo::truth(zelvo::attr(visit.node, ZELVO_ID(flow_style))) ? 1 : 0;
        return visit.flow == 1;
    }

    bool is_block_list(Visit &visit) const { return kind_of(visit.node) == Kind::sequence && !in_flow_style(visit); }

    // Whether a node met here for the first time is a scalar with nothing written: an empty plain
    // scalar without properties, the only node that libyaml marks as starting where it ends.
    bool unwritten_scalar(Visit &visit) const {
        if (visited(visit.node) || kind_of(visit.node) != Kind::scalar) return false;
        read_ends(visit);
        return number_of(visit.start_index) == number_of(visit.end_index);
    }

    // Whether a list met here for the first time has the pure parser's style of a list whose dashes
    // stand at its mapping's indentation (given it by restyle_block_lists).
    bool indentless_list(const Visit &visit) const {
        return !visited(visit.node) && kind_of(visit.node) == Kind::sequence &&
               zelvo::attr(visit.node, ZELVO_ID(flow_style)).is_none();
    }

    // Gives a node that is written where `visit` stands `mark` for its end, or for both its ends.
    static void share(Visit &visit, const py::object &mark, Py_ssize_t at, bool both_ends) {
        visit.shared = mark;
        visit.shared_at = at;
        visit.shared_both = both_ends;
    }

    // The children of a mapping (its keys and values, in order) or of a list, as the walk meets them.
    void gather_children(py::handle node, Kind kind, bool flow, int depth);

    Py_ssize_t empty_value_shift(Py_ssize_t at) const;
    Py_ssize_t skip_properties(Py_ssize_t at, bool &crossed_a_line) const;
    Py_ssize_t block_mapping_indent(Visit &first_key, Py_ssize_t start) const;
    bool restyle_block_lists(Py_ssize_t start);
    bool share_the_end_mark(Py_ssize_t start, const py::object &end_mark, Py_ssize_t end, bool flow);

    RoadText &text_;
    const TextLines &lines_;
    py::object scalar_, mapping_, sequence_;
    PointerSet tags_read_alike_;                      // the nodes keep them alive; resolved ones recur
    PointerSet visited_;                              // the nodes given the pure road's marks
    std::vector<Visit> children_;                     // of the node visited last
};

void Rewrite::gather_children(py::handle node, Kind kind, bool flow, int depth) {
    children_.clear();
    py::object value = zelvo::attr(node, ZELVO_ID(value));
    zelvo::check_signals();
    if (kind == Kind::sequence) {
        auto add = [&](py::handle item) { children_.push_back({zelvo::borrow(item.ptr()), flow, false, depth}); };
        if (!PyList_CheckExact(value.ptr())) return zelvo::for_each(value, add);
        for (Py_ssize_t i = 0; i < zelvo::size(value); ++i) add(zelvo::item(value, i));
        return;
    }
    auto add = [&](py::handle key, py::handle item) {
        children_.push_back({zelvo::borrow(key.ptr()), flow, false, depth});
        children_.push_back({zelvo::borrow(item.ptr()), flow, true, depth});
    };
    if (!PyList_CheckExact(value.ptr())) return zelvo::for_each_pair(value, add);
    for (Py_ssize_t i = 0; i < zelvo::size(value); ++i) {  // the pairs libyaml made: 2-tuples
        py::object pair = zelvo::item(value, i);
        if (PyTuple_CheckExact(pair.ptr()) && zelvo::size(pair) == 2) {
            add(zelvo::item(pair, 0), zelvo::item(pair, 1));
        } else {
            auto [key, item] = zelvo::unpack_pair(pair);
            add(key, item);
        }
    }
}

// How far back on its line the pure parser marks an empty value of a flow collection that libyaml
// marks at `at`: right after its ":" (libyaml marks the token after the blanks); 0 for an empty
// value without ":", which both mark at the token that ends the entry; -1 when the ":" stands on
// an earlier line (or a comment may hide it).
Py_ssize_t Rewrite::empty_value_shift(Py_ssize_t at) const {
    Py_ssize_t before = at - 1;
    while (before >= text_.first && char_at(before) == ' ') --before;
    if (before < text_.first) return 0;
    const Py_UCS4 c = char_at(before);
    if (c == ':') return at - (before + 1);
    if (c == '\n' || c == '\r') return -1;
    return 0;
}

// The first index from `at` on that is not a property (anchor or tag) on the line of `at`, a blank,
// a line break or a comment; `crossed_a_line` tells whether a line break was passed on the way.
Py_ssize_t Rewrite::skip_properties(Py_ssize_t at, bool &crossed_a_line) const {
    crossed_a_line = false;
    const Py_ssize_t length = text_.length;
    while (at < length) {
        const Py_UCS4 c = char_at(at);
        if (c == ' ') {
            ++at;
        } else if (c == '\n' || c == '\r') {
            crossed_a_line = true;
            ++at;
        } else if (c == '#' || (!crossed_a_line && (c == '&' || c == '!'))) {  // to the line's end, or the property's
            const bool comment = c == '#';
            while (at < length && char_at(at) != '\n' && char_at(at) != '\r' && (comment || char_at(at) != ' ')) ++at;
        } else {
            break;
        }
    }
    return at;
}

// The column at which the keys of a block mapping that starts at `start` stand (its indentation),
// or -1 when it cannot be told.  The mapping starts at its first key (which may begin with its own
// properties), or at the "?" or the alias that begins its first entry; or at its own properties,
// and then its first entry begins a later line.
Py_ssize_t Rewrite::block_mapping_indent(Visit &first_key, Py_ssize_t start) const {
    const Py_ssize_t start_column = start - lines_.line_start(start);
    if (char_at(start) == '?' || char_at(start) == '*') return start_column;
    if (visited(first_key.node)) return -1;  // an alias after the mapping's properties: not known where
    read_ends(first_key);
    const Py_ssize_t key = at(first_key.start_index);
    if (key == start) return start_column;
    // After the mapping's properties, the rest of their line is blank or a comment, and the first
    // entry begins the next line that holds more than that, with its key or a "?".
    bool crossed_a_line = false;
    Py_ssize_t entry = skip_properties(start, crossed_a_line);
    if (!crossed_a_line || entry > key) return -1;
    if (entry != key && char_at(entry) != '?') return -1;
    return entry - lines_.line_start(entry);
}

// Gives every block list that a block mapping holds as a key or a value the pure parser's style:
// None for a list whose dashes stand at the mapping's indentation (an "indentless" list), False
// otherwise.  A list written elsewhere (an alias, met before, or written inside an earlier key or
// value) takes its style where it is written.  False when the style cannot be told.  The mapping
// starts at `start`; its keys and values are the children gathered last.
bool Rewrite::restyle_block_lists(Py_ssize_t start) {
    bool holds_a_block_list = false;
    for (Visit &child : children_) holds_a_block_list = holds_a_block_list || is_block_list(child);
    if (!holds_a_block_list) return true;  // most mappings hold none
    Py_ssize_t written = start;  // the end of what the mapping's pairs so far have written
    Py_ssize_t indent = -2;      // found when a list asks
    for (Visit &child : children_) {
        if (visited(child.node)) continue;
        read_ends(child);
        const Py_ssize_t node_start = at(child.start_index);
        if (node_start < written) continue;  // written inside an earlier key or value
        written = std::max(written, at(child.end_index));
        if (!is_block_list(child)) continue;
        bool crossed_a_line = false;
        const Py_ssize_t dash = skip_properties(node_start, crossed_a_line);
        if (char_at(dash) != '-') return false;
        if (indent == -2) indent = block_mapping_indent(children_.front(), start);
        if (indent < 0) return false;
        if (dash - lines_.line_start(dash) == indent) set_attr(child.node, ZELVO_ID(flow_style), Py_None);
    }
    return true;
}

// Gives the mark of a mapping's end to the nodes that the pure parser marks with that very mark:
// in a block mapping, an empty value without a ":" in its last pair (`? a`), which the parser
// marks where the mapping ends, and a list whose dashes stand at the mapping's indentation as the
// last value (or as the last key, when no value follows it), which ends where the mapping ends; in
// a flow list, the empty value without a ":" of a mapping of one pair written with "?" (`[? a]`),
// marked where that mapping ends.  `start`, `end` and `end_mark` are the mapping's; its keys and
// values are the children gathered last.  False when the walk cannot tell.
bool Rewrite::share_the_end_mark(Py_ssize_t start, const py::object &end_mark, Py_ssize_t end, bool flow) {
    const std::size_t count = children_.size();
    if (count < 2) return true;
    Visit &key = children_[count - 2];
    Visit &value = children_[count - 1];
    if (flow) {
        if (char_at(start) != '?' || !unwritten_scalar(value)) return true;
        Py_ssize_t before = at(value.start_index) - 1;
        while (before >= text_.first && char_at(before) == ' ') --before;
        if (before < text_.first) return true;
        const Py_UCS4 c = char_at(before);
        if (c != ':' && c != '\n' && c != '\r') share(value, end_mark, end, true);  // a ":" on an earlier line fails later
        return true;
    }
    bool no_value = false;
    if (unwritten_scalar(value)) {
        const Py_ssize_t value_at = at(value.start_index);
        no_value = true;
        if (value_at > text_.first && char_at(value_at - 1) == ':') {
            // The ":" right before it is the pair's own, unless the key ends after it (a key that is
            // a mapping itself, `? a:`).
            if (visited(key.node)) return false;  // an alias as the key: not known where it is written
            read_ends(key);
            no_value = at(key.end_index) > value_at - 1;
        }
    }
    if (no_value) share(value, end_mark, end, true);
    if (indentless_list(value)) share(value, end_mark, end, false);
    if (no_value && indentless_list(key)) share(key, end_mark, end, false);
    return true;
}

bool Rewrite::run(py::handle document, int &depth) {
    std::vector<Visit> stack;
    auto push_children = [&]() {
        for (auto child = children_.rbegin(); child != children_.rend(); ++child) stack.push_back(std::move(*child));
        children_.clear();
    };
    stack.push_back({zelvo::borrow(document.ptr()), false, false, 0});
    depth = 0;
    while (!stack.empty()) {
        Visit visit = std::move(stack.back());
        stack.pop_back();
        py::handle node = visit.node;
        if (!visited_.insert(node.ptr())) continue;  // met before
        depth = std::max(depth, visit.depth);
        read_ends(visit);
        Py_ssize_t start = at(visit.start_index);
        Py_ssize_t end = at(visit.end_index);
        py::object tag = zelvo::attr(node, ZELVO_ID(tag));
        if (!tags_read_alike_.contains(tag.ptr())) {
            if (!tag_reads_alike(tag)) return false;
            tags_read_alike_.insert(tag.ptr());
        }
        const Kind kind = kind_of(node);
        bool shifted = text_.first != 0;
        if (kind == Kind::scalar) {
            py::object style = zelvo::attr(node, ZELVO_ID(style));
            // libyaml's plain style is empty text, the pure composer's None.
            if (PyUnicode_Check(style.ptr()) && zelvo::text_length(style) == 0) {
                if (visit.in_flow) {
                    py::object value = zelvo::attr(node, ZELVO_ID(value));
                    const Py_ssize_t length = zelvo::text_length(value);
                    // An empty key or value of a flow collection.  Without an anchor or a tag
                    // (nothing written: libyaml's start and end meet), the pure parser marks a value
                    // right after its ":"; with one, both mark it at its first property.
                    if (length == 0) {
                        if (!visit.is_value) return false;
                        if (start == end) {
                            const Py_ssize_t back = empty_value_shift(start);
                            if (back < 0) return false;
                            start -= back;
                            end -= back;
                            shifted = shifted || back != 0;
                        }
                    }
                    // In a flow collection the pure scanner ends a plain scalar at "?", libyaml does not.
                    if (length > 0) {
                        const Py_ssize_t question = PyUnicode_FindChar(value.ptr(), '?', 0, length, 1);
                        if (question == -2) zelvo::throw_python();
                        if (question != -1) return false;
                    }
                }
                set_attr(node, ZELVO_ID(style), Py_None);
                if (!text_.tabs.empty() && end > start) text_.spans.push_back({start, end, false});
            } else if (!text_.tabs.empty()) {
                // A quoted scalar's own text starts at its quote, after its properties.
                const Py_UCS4 quote = PyUnicode_Check(style.ptr()) ? zelvo::char_at(style, 0) : 0;
                bool crossed_a_line = false;
                const Py_ssize_t opening = skip_properties(start, crossed_a_line);
                const bool quoted = (quote == '\'' || quote == '"') && char_at(opening) == quote;
                if (opening > start) text_.spans.push_back({start, opening, false});  // its properties
                text_.spans.push_back({opening, end, quoted});
            }
        }
        // Marked (and counted as met) before its children are looked at: a child that is the node
        // itself (an alias inside its own anchor) is then known as met before.  libyaml's index
        // objects serve when the pure reader's index is the same.
        auto same_index = [&](py::handle index) {
            return shifted || !PyLong_CheckExact(index.ptr()) ? py::handle() : index;
        };
        // An empty scalar with nothing written (the only node that starts where it ends) has one
        // mark for both ends, as the pure parser gives it; a node whose end the pure parser marks
        // with the mark of its mapping's end takes that very mark (see share_the_end_mark).
        py::object start_mark, end_mark;
        if (visit.shared) {
            if (visit.shared_at != end || (visit.shared_both && start != end)) return false;
            end_mark = std::move(visit.shared);
            start_mark = visit.shared_both ? end_mark : pure_mark(start, same_index(visit.start_index));
        } else {
            start_mark = pure_mark(start, same_index(visit.start_index));
            end_mark = kind == Kind::scalar && end == start ? start_mark : pure_mark(end, same_index(visit.end_index));
        }
        set_attr(node, ZELVO_ID(start_mark), start_mark);
        set_attr(node, ZELVO_ID(end_mark), end_mark);
        if (kind == Kind::mapping || kind == Kind::sequence) {
            const bool flow = in_flow_style(visit);
            gather_children(node, kind, flow, visit.depth + 1);
            if (kind == Kind::mapping && !flow && !restyle_block_lists(start)) return false;
            if (kind == Kind::mapping && !share_the_end_mark(start, end_mark, end, flow)) return false;
            push_children();
        }
    }
    return true;
}

}  // namespace

bool as_pure_nodes(py::handle document, RoadText &text, int &depth) {
    Rewrite rewrite(text);
    return rewrite.run(document, depth);
}


// Whether the text holds none of the characters and constructs on which the two parsers part, as
// far as the characters tell; notes where its tabs stand and whether it starts with a byte-order
// mark (the walk over the graph tells the rest).
bool text_reads_alike(RoadText &text) {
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
            // The non-specific tag written verbatim, "!<!>": the pure parser resolves an empty scalar
            // it tags as a plain one (null), libyaml as text ('').
            if (close == at + 3 && zelvo::char_at(t, at + 2) == '!') return false;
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

bool tabs_read_alike_before(RoadText &text, Py_ssize_t end) {
    std::vector<Span> &spans = text.spans;
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    const TextLines &lines = *text.lines;
    auto char_at = [&](Py_ssize_t i) { return zelvo::char_at(text.text, i); };
    auto span_of = [&](Py_ssize_t at) -> const Span * {
        auto next = std::upper_bound(spans.begin(), spans.end(), at,
                                     [](Py_ssize_t i, const Span &span) { return i < span.start; });
        if (next == spans.begin()) return nullptr;
        const Span &span = *(next - 1);
        return at < span.end ? &span : nullptr;
    };
    for (; text.tabs_read < text.tabs.size() && text.tabs[text.tabs_read] < end; ++text.tabs_read) {
        const Py_ssize_t tab = text.tabs[text.tabs_read];
        if (const Span *span = span_of(tab)) {
            if (!span->quoted) return false;
            continue;
        }
        // A "#" at the start of a line or after a blank, written outside every scalar, earlier on
        // the tab's line.
        bool in_comment = false;
        const Py_ssize_t line_start = lines.line_start(tab);
        for (Py_ssize_t at = line_start; at < tab && !in_comment; ++at) {
            if (char_at(at) == '#' && (at == line_start || char_at(at - 1) == ' ') && !span_of(at)) in_comment = true;
            if (char_at(at) == '\t') break;  // a tab before the comment stands outside it
        }
        if (!in_comment) return false;
    }
    // The scalars that end before the line of `end` can hold no later tab, nor a comment before one.
    if (!spans.empty()) {
        const Py_ssize_t kept_from = lines.line_start(std::min(end, text.length));
        std::erase_if(spans, [&](const Span &span) { return span.end <= kept_from; });
    }
    return true;
}

Py_ssize_t next_token(const RoadText &text, Py_ssize_t from) {
    const Py_ssize_t length = text.length;
    Py_ssize_t at = from;
    while (at < length) {
        const Py_UCS4 c = zelvo::char_at(text.text, at);
        if (c == '#') {
            while (at < length && zelvo::char_at(text.text, at) != '\n' && zelvo::char_at(text.text, at) != '\r') ++at;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at;
        } else {
            break;
        }
    }
    return at;
}

bool ends_a_document(const RoadText &text, Py_ssize_t at) {
    if (at >= text.length) return true;
    const Py_UCS4 c = zelvo::char_at(text.text, at);
    if ((c != '-' && c != '.') || !at_line_start(text.text, at, text.first) || at + 3 > text.length) return false;
    if (zelvo::char_at(text.text, at + 1) != c || zelvo::char_at(text.text, at + 2) != c) return false;
    if (at + 3 == text.length) return true;
    const Py_UCS4 next = zelvo::char_at(text.text, at + 3);
    return next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

}  // namespace locations
