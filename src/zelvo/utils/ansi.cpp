// zelvo.utils.ansi: removes ANSI control sequences (colours, cursor movement, erasing) from text,
// such as captured terminal output.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// One ECMA-48 control sequence: the introducer (the 8-bit CSI, or ESC and "["), parameter bytes
// 0x30-0x3F, intermediate bytes 0x20-0x2F and one final byte 0x40-0x7E.  The backslash escapes are
// read by the expression engine, not by the compiler.
constexpr const char *escape_sequence_pattern = R"((\x9B|\x1B\[)[0-?]*[ -\/]*[@-~])";

// ---- escape -------------------------------------------------------------------------------------

struct {
    zelvo::Lookup escape_sequence{"ESCAPE_SEQUENCE"};  // looked up at each call: callers may rebind it
} state;

struct Escape {
    static constexpr const char *signature = "escape(line)";
    static constexpr const char *doc = "\n    escape ansi by removing escape sequences. \n    ";

    static py::object call(zelvo::Args a) {
        return zelvo::call_method(state.escape_sequence.get(), ZELVO_ID(sub), ZELVO_STR(""), a[0]);
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(zelvo::Module m) {
    py::object re = zelvo::import("re");
    m.set("re", re);
    m.set("ESCAPE_SEQUENCE", zelvo::call_method(re, ZELVO_ID(compile), zelvo::str(escape_sequence_pattern)));
    m.def<Escape>();
}

}  // namespace

ZELVO_MODULE(ansi, body)
