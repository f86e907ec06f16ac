// zelvo.utils.dweltar: clean-up of list-valued command-line options - the distinct bare values of
// one option's list, and the values that repeat across the lists of an appended option.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup itertools{"itertools"};
};
inline State state;

// ---- expand_nargs_list --------------------------------------------------------------------------

// The pieces of one item: split at single blanks, empty pieces left out, each stripped of double
// quotes and then of single quotes at its ends.
py::object pieces_of(py::handle item) {
    py::object pieces = zelvo::new_list();
    zelvo::for_each(zelvo::call_method(item, ZELVO_ID(split), ZELVO_STR(" ")), [&](py::handle piece) {
        // Splitting at a single blank turns "a  b" into "a", "" and "b", so the empty piece
        // between the two blanks has to be dropped here.
        if (!zelvo::truth(piece)) return;
        py::object bare = zelvo::call_method(piece, ZELVO_ID(strip), ZELVO_STR("\""));
        // The order of the two strips matters for nested quotes: "'a'" loses both kinds and
        // becomes a, while '"a"' has single quotes outermost, so the first strip finds nothing and
        // the double quotes stay.
        bare = zelvo::call_method(bare, ZELVO_ID(strip), ZELVO_STR("'"));
        zelvo::check_status(PyList_Append(pieces.ptr(), bare.ptr()));
    });
    return pieces;
}

struct ExpandNargsList {
    static constexpr const char *signature = "expand_nargs_list(nargs_list)";
    static constexpr const char *doc =
        "Expand the values of a list-valued option into distinct bare values.\n"
        "\n"
        "Each item is split at single blanks, and each piece is stripped of the double\n"
        "and then single quotes at its ends, so that\n"
        "    --foo 4 5 6 \"1 2 3 4\" x y 5\n"
        "gives the values 1, 2, 3, 4, 5, 6, x and y.  Repeated values collapse into one.\n"
        "\n"
        "Returns a new list in no defined order (sort it where an order matters), or\n"
        "nargs_list itself when it is empty or None.";

    static py::object call(zelvo::ArgsOf<ExpandNargsList> a) {
        py::handle nargs_list = a.get<"nargs_list">();
        // An empty or None argument comes back as the same object, not a copy, so a caller that
        // changes the result changes its own argument too.
        if (!zelvo::truth(nargs_list)) return zelvo::borrow(nargs_list.ptr());
        py::object chain = zelvo::attr(state.itertools.get(), ZELVO_ID(chain));
        py::object from_iterable = zelvo::attr(chain, ZELVO_ID(from_iterable));
        py::object lists = zelvo::new_list();
        zelvo::for_each(nargs_list, [&](py::handle item) {
            // False items such as None or "" are skipped before pieces_of calls split on them.
            // PyList_Append takes its own reference, so the temporary list from pieces_of may die
            // at the end of the statement.
            if (zelvo::truth(item)) zelvo::check_status(PyList_Append(lists.ptr(), pieces_of(item).ptr()));
        });
        // Each item gave one inner list; the chain flattens them and the set drops the repeats.
        // For ["1 2", "2"], lists is [["1", "2"], ["2"]], the chain yields "1", "2", "2", and the
        // set holds "1" and "2". The set is also why the order of the result is undefined.
        py::object distinct = zelvo::steal(PySet_New(zelvo::call(from_iterable, lists).ptr()));
        return zelvo::steal(PySequence_List(distinct.ptr()));
    }
};

// ---- remove_dups_from_multiple_nargs_list -------------------------------------------------------

struct RemoveDupsFromMultipleNargsList {
    static constexpr const char *signature = "remove_dups_from_multiple_nargs_list(multiple_nargs_list)";
    static constexpr const char *doc =
        "Remove the values that repeat across the lists of an appended option.\n"
        "\n"
        "The first occurrence of a value, in any list, wins; the order of the values\n"
        "and of the lists is kept, and a list left without values is dropped:\n"
        "[['1', '2'], ['2', '3'], ['1']] gives [['1', '2'], ['3']].\n"
        "\n"
        "Returns a new list of new lists, [[]] when no value is left.";

    static py::object call(zelvo::ArgsOf<RemoveDupsFromMultipleNargsList> a) {
        // One dict serves all the inner lists, which is what makes a value from the first list
        // suppress its repeat in the third. Values are used as keys, so they must be hashable, and
        // values that compare equal count as the same.
        py::object seen = zelvo::new_dict();
        py::object result = zelvo::new_list();
        zelvo::for_each(a.get<"multiple_nargs_list">(), [&](py::handle nargs_list) {
            py::object kept = zelvo::new_list();
            zelvo::for_each(nargs_list, [&](py::handle item) {
                if (zelvo::check_status(PyDict_Contains(seen.ptr(), item.ptr())) == 1) return;
                // Only the key matters; the value stored with it is not read. Marking the item
                // before appending it also catches a repeat within one list: [["a", "a"], ["a",
                // "b"]] gives [["a"], ["b"]].
                zelvo::check_status(PyDict_SetItem(seen.ptr(), item.ptr(), Py_True));
                zelvo::check_status(PyList_Append(kept.ptr(), item.ptr()));
            });
            if (zelvo::size(kept) > 0) zelvo::check_status(PyList_Append(result.ptr(), kept.ptr()));
        });
        // An empty argument ends here as well as one whose lists are all empty, so the result has
        // at least one inner list.
        if (zelvo::size(result) == 0) return zelvo::list_of(zelvo::new_list());
        return result;
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(" Utilities to help with tricky CLI command parsing "));
    m.set("__all__", zelvo::text_list({"expand_nargs_list", "remove_dups_from_multiple_nargs_list"}));
    // Binds the name that state.itertools looks up; without it expand_nargs_list could not find
    // its chain.
    m.set("itertools", zelvo::import("itertools"));
    m.def<ExpandNargsList>();
    m.def<RemoveDupsFromMultipleNargsList>();
}

}  // namespace

ZELVO_MODULE(dweltar, body)
