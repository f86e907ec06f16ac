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

struct Escape {
    static constexpr const char *name = "escape";
    static constexpr const char *doc =
        "escape($module, line)\n--\n\n"
        "\n    escape ansi by removing escape sequences. \n    ";
    static constexpr zelvo::Param params[] = {zelvo::arg("line")};

    static py::object call(py::handle, zelvo::Args a) {
        // The pattern is looked up at each call: callers may rebind it.
        return zelvo::call_method(zelvo::global(ZELVO_ID(ESCAPE_SEQUENCE)), ZELVO_ID(sub), ZELVO_STR(""), a[0]);
    }
};

// ---- The module body ----------------------------------------------------------------------------

void body(py::module_ m) {
    py::object re = zelvo::import("re");
    m.attr("re") = re;
    m.attr("ESCAPE_SEQUENCE") = zelvo::call(re.attr("compile"), py::str(escape_sequence_pattern));
    zelvo::add_function<Escape>(m);
}

}  // namespace

ZELVO_MODULE(ansi, body)
