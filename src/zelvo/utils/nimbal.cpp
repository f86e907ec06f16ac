// zelvo.utils.nimbal: a SIGINT handler that lets a program survive its first Ctrl-C - the first one
// logs a note, runs the caller's callback and puts the interpreter's handler back, so that only the
// second one interrupts.
#include <zelvo/zelvo.hpp>
#include <zelvo/module.hpp>

namespace {

// ---- Module state -------------------------------------------------------------------------------

struct State {
    // Looked up in the module namespace at each use: callers may rebind them.
    zelvo::Lookup os{"os"};
    zelvo::Lookup signal{"signal"};
    zelvo::Logger logger;
    zelvo::Lookup restore_sigint_handler{"restore_sigint_handler"};
    // Held: strong references that the module body fills, kept for the life of the process.
    zelvo::Held sigint_handler;  // the prototype of enable_double_ctrl_c's nested handler
};
inline State state;

// ---- Helpers ------------------------------------------------------------------------------------


// signal.signal(signal.SIGINT, signal.<handler>), or the handler object itself
void set_sigint(py::handle signal, py::handle handler) {
    zelvo::call_method(signal, ZELVO_ID(signal), zelvo::attr(signal, ZELVO_ID(SIGINT)), handler);
}

// ---- enable_double_ctrl_c -----------------------------------------------------------------------

// The armed handler; each enable_double_ctrl_c makes one that carries its callback.
struct SigintHandler {
    static constexpr const char *signature = "sigint_handler(signum, frame)";

    static py::object call(zelvo::ArgsOf<SigintHandler> a) {
        py::object pid = zelvo::call_method(state.os.get(), ZELVO_ID(getpid));
        state.logger.debug(
            zelvo::format("PID-%S received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process",
                          pid.ptr()));
        py::object callback = a.closure("callback");
        if (zelvo::truth(callback)) zelvo::call(callback, a.get<"frame">());
        zelvo::call(state.restore_sigint_handler.get());
        return zelvo::none();
    }
};

struct EnableDoubleCtrlC {
    static constexpr const char *signature = "enable_double_ctrl_c(callback=None)";
    static constexpr const char *doc =
        "Arm a SIGINT handler so that the first Ctrl-C does not interrupt the program.\n"
        "\n"
        "The first SIGINT logs a debug note, calls callback(frame) when a callback is\n"
        "given, and puts the interpreter's default SIGINT handler back: the second\n"
        "Ctrl-C interrupts with KeyboardInterrupt as usual.  The handler installed\n"
        "before is not kept.";

    static py::object call(zelvo::ArgsOf<EnableDoubleCtrlC> a) {
        py::object handler = zelvo::nested_function(state.sigint_handler.get(), a.get<"callback">());
        set_sigint(state.signal.get(), handler);
        return zelvo::none();
    }
};

// ---- restore_sigint_handler ---------------------------------------------------------------------

struct RestoreSigintHandler {
    static constexpr const char *signature = "restore_sigint_handler()";
    static constexpr const char *doc =
        "Put the interpreter's default SIGINT handler back (signal.default_int_handler),\n"
        "or the system default (signal.SIG_DFL) when that fails.";

    static py::object call(zelvo::ArgsOf<RestoreSigintHandler>) {
        state.logger.debug(ZELVO_STR("Resetting SIGINT handler"));
        try {
            py::object signal = state.signal.get();
            set_sigint(signal, zelvo::attr(signal, ZELVO_ID(default_int_handler)));
        } catch (const zelvo::PythonError &) {
            // Whatever failed (KeyboardInterrupt and SystemExit included) is answered by the
            // fall-back; an error of the fall-back itself chains to it.
            zelvo::Caught failure;
            zelvo::Handling handling(failure.get());
            state.logger.warning(ZELVO_STR("Failed to re-use signal.default_int_handler"));
            state.logger.warning(ZELVO_STR("Reverting to signal.SIG_DFL instead..."));
            py::object signal = state.signal.get();
            set_sigint(signal, zelvo::attr(signal, ZELVO_ID(SIG_DFL)));
        }
        return zelvo::none();
    }
};

// ---- The module body ----------------------------------------------------------------------------

constexpr const char *module_doc =
    "A SIGINT handler that lets a long-running program survive its first Ctrl-C.\n"
    "\n"
    "enable_double_ctrl_c arms it: the first Ctrl-C logs a debug note, runs the caller's callback and\n"
    "puts the interpreter's default handler back, so that the second one interrupts the program.\n"
    "restore_sigint_handler disarms it.\n";

void body(zelvo::Module m) {
    m.set("__doc__", zelvo::str(module_doc));
    m.set("os", zelvo::import("os"));
    m.set("signal", zelvo::import("signal"));
    py::object logging = zelvo::import("logging");
    m.set("logging", logging);
    m.set_logger(logging);

    state.sigint_handler.set(
        zelvo::make_nested_prototype<SigintHandler>("enable_double_ctrl_c.<locals>.sigint_handler"));
    m.def<EnableDoubleCtrlC>();
    m.def<RestoreSigintHandler>();
}

}  // namespace

ZELVO_MODULE(nimbal, body)
