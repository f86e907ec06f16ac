// zelvo.utils.ansi: removes ANSI control sequences (colours, cursor movement, erasing) from text,
// such as captured terminal output.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup escape_sequence{"ESCAPE_SEQUENCE"};
};
inline State state;

// One ECMA-48 control sequence: the introducer (the 8-bit CSI, or ESC and "["), parameter bytes
// 0x30-0x3F, intermediate bytes 0x20-0x2F and one final byte 0x40-0x7E.  The backslash escapes are
// read by the expression engine, not by the compiler.
constexpr const char *escape_sequence_pattern = R"((\x9B|\x1B\[)[0-?]*[ -\/]*[@-~])";

// ---- escape -------------------------------------------------------------------------------------

struct Escape {
    static constexpr const char *signature = "escape(line)";
    static constexpr const char *doc = "\n    escape ansi by removing escape sequences. \n    ";

    static py::object call(zelvo::ArgsOf<Escape> a) {
        return zelvo::call_method(state.escape_sequence.get(), ZELVO_ID(sub), ZELVO_STR(""), a.get<"line">());
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "ANSI escape removal: escape() strips the control sequences of terminal output (colours, cursor\n"
    "movement, erasing) from text.\n";

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    py::object re = zelvo::import("re");
    m.set("re", re);
    m.set("ESCAPE_SEQUENCE", zelvo::call_method(re, ZELVO_ID(compile), zelvo::str(escape_sequence_pattern)));
    m.def<Escape>();
}

}  // namespace

ZELVO_MODULE(ansi, body)
