"""zelvo.utils.nimbal: the double Ctrl-C handler, called directly and hit by real SIGINTs."""
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from zelvo.utils import nimbal
from zelvo.utils.nimbal import enable_double_ctrl_c, restore_sigint_handler

PID_MESSAGE = "PID-{} received CTRL-C (SIGINT): hit CTRL-C again to fully interrupt this process"


@pytest.fixture(autouse=True)
def sigint_disposition():
    """Every test leaves the SIGINT disposition as it found it."""
    before = signal.getsignal(signal.SIGINT)
    yield
    signal.signal(signal.SIGINT, before)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="zelvo.utils.nimbal")
    return lambda: [(r.name, r.levelname, r.getMessage()) for r in caplog.records]


class FailingSignal:
    """The signal module, except that its default_int_handler cannot be read."""

    SIGINT = signal.SIGINT
    SIG_DFL = signal.SIG_DFL
    signal = staticmethod(signal.signal)

    @property
    def default_int_handler(self):
        raise KeyboardInterrupt("no default handler here")


def test_module_contents():
    assert nimbal.os is os and nimbal.signal is signal and nimbal.logging is logging
    assert nimbal.logger is logging.getLogger("zelvo.utils.nimbal")
    assert not hasattr(nimbal, "__all__")


def test_enable_installs_a_new_nested_handler():
    assert enable_double_ctrl_c() is None
    handler = signal.getsignal(signal.SIGINT)
    assert handler.__name__ == "sigint_handler"
    assert handler.__qualname__ == "enable_double_ctrl_c.<locals>.sigint_handler"
    assert handler.__module__ == "zelvo.utils.nimbal"
    enable_double_ctrl_c()
    assert signal.getsignal(signal.SIGINT) is not handler


def test_handler_called_directly_logs_calls_back_and_resets(records):
    calls = []
    enable_double_ctrl_c(callback=lambda *args: calls.append(args))
    frame = sys._getframe()
    assert signal.getsignal(signal.SIGINT)(signal.SIGINT, frame) is None
    assert calls == [(frame,)]
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert records() == [
        ("zelvo.utils.nimbal", "DEBUG", PID_MESSAGE.format(os.getpid())),
        ("zelvo.utils.nimbal", "DEBUG", "Resetting SIGINT handler"),
    ]


def test_handler_takes_its_arguments_by_name():
    enable_double_ctrl_c()
    signal.getsignal(signal.SIGINT)(signum=2, frame=None)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_falsy_callback_is_not_called():
    class Falsy:
        def __bool__(self):
            return False

        def __call__(self, frame):
            raise AssertionError("called")

    enable_double_ctrl_c(Falsy())
    signal.getsignal(signal.SIGINT)(signal.SIGINT, None)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_callback_that_raises_leaves_the_handler_armed():
    def callback(frame):
        raise RuntimeError("boom")

    enable_double_ctrl_c(callback)
    handler = signal.getsignal(signal.SIGINT)
    with pytest.raises(RuntimeError, match="boom"):
        handler(signal.SIGINT, None)
    assert signal.getsignal(signal.SIGINT) is handler


def test_second_enable_drops_the_first_callback():
    calls = []
    enable_double_ctrl_c(lambda frame: calls.append("a"))
    enable_double_ctrl_c(lambda frame: calls.append("b"))
    signal.getsignal(signal.SIGINT)(signal.SIGINT, None)
    assert calls == ["b"]


def test_previous_handler_is_not_reinstated():
    def program_handler(signum, frame):
        pass

    signal.signal(signal.SIGINT, program_handler)
    enable_double_ctrl_c()
    signal.getsignal(signal.SIGINT)(signal.SIGINT, None)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def test_pid_message_carries_the_process_id(monkeypatch, records):
    monkeypatch.setattr(nimbal, "os", type("FakeOs", (), {"getpid": staticmethod(lambda: 42)}))
    enable_double_ctrl_c()
    signal.getsignal(signal.SIGINT)(signal.SIGINT, None)
    assert records()[0][2].startswith("PID-42 ")


def test_handler_calls_the_module_level_restore_by_name(monkeypatch):
    calls = []
    monkeypatch.setattr(nimbal, "restore_sigint_handler", lambda: calls.append("restore"))
    enable_double_ctrl_c()
    handler = signal.getsignal(signal.SIGINT)
    handler(signal.SIGINT, None)
    assert calls == ["restore"] and signal.getsignal(signal.SIGINT) is handler


def test_restore_without_enable(records):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    assert restore_sigint_handler() is None
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert records() == [("zelvo.utils.nimbal", "DEBUG", "Resetting SIGINT handler")]


def test_restore_falls_back_to_the_system_default(monkeypatch, records):
    monkeypatch.setattr(nimbal, "signal", FailingSignal())
    assert restore_sigint_handler() is None
    assert signal.getsignal(signal.SIGINT) == signal.SIG_DFL
    assert records() == [
        ("zelvo.utils.nimbal", "DEBUG", "Resetting SIGINT handler"),
        ("zelvo.utils.nimbal", "WARNING", "Failed to re-use signal.default_int_handler"),
        ("zelvo.utils.nimbal", "WARNING", "Reverting to signal.SIG_DFL instead..."),
    ]


def test_from_another_thread(records):
    errors = {}

    def run(name, function):
        try:
            function()
        except BaseException as error:  # noqa: BLE001 - recorded for the main thread
            errors[name] = error

    for name, function in [("enable", enable_double_ctrl_c), ("restore", restore_sigint_handler)]:
        thread = threading.Thread(target=run, args=(name, function))
        thread.start()
        thread.join()
    assert isinstance(errors["enable"], ValueError)
    assert isinstance(errors["restore"], ValueError)
    assert isinstance(errors["restore"].__context__, ValueError)  # raised while handling the first
    assert [message for _, level, message in records() if level == "WARNING"] == [
        "Failed to re-use signal.default_int_handler",
        "Reverting to signal.SIG_DFL instead...",
    ]


# ---- Real SIGINTs sent to a child process -----------------------------------------------------------

# The child waits in pure Python loops, where a pending signal is handled at the next bytecode (a
# blocking read could miss a signal that arrives just before it starts).
CHILD = """
import logging, signal, sys
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s:%(levelname)s:%(message)s")
from zelvo.utils import nimbal
{setup}
frames = []
def callback(frame):
    frames.append(frame)
    print("callback", type(frame).__name__, flush=True)
nimbal.enable_double_ctrl_c(callback)
print("armed", flush=True)
try:
    while not frames:
        pass
    print("handler", signal.getsignal(signal.SIGINT) in (signal.default_int_handler, signal.SIG_DFL), flush=True)
    while True:
        pass
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
"""

# The child borrows FailingSignal from this module.
FAILING_SETUP = f"""
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from test_nimbal import FailingSignal
nimbal.signal = FailingSignal()
"""


def start_child(setup=""):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD.format(setup=setup))],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def first_ctrl_c(proc):
    """Sends the first SIGINT once the handler is armed; returns when the child has reset it."""
    assert proc.stdout.readline() == "armed\n"
    proc.send_signal(signal.SIGINT)
    assert proc.stdout.readline() == "callback frame\n"
    assert proc.stdout.readline() == "handler True\n"


def test_first_ctrl_c_is_survived_and_the_second_interrupts():
    proc = start_child()
    try:
        first_ctrl_c(proc)
        proc.send_signal(signal.SIGINT)
        assert proc.stdout.readline() == "interrupted\n"
        stderr = proc.communicate(timeout=120)[1]
    finally:
        proc.kill()
    assert proc.returncode == 3
    assert stderr.splitlines() == [
        "zelvo.utils.nimbal:DEBUG:" + PID_MESSAGE.format(proc.pid),
        "zelvo.utils.nimbal:DEBUG:Resetting SIGINT handler",
    ]


def test_after_a_reset_to_the_system_default_the_second_ctrl_c_ends_the_process():
    proc = start_child(FAILING_SETUP)
    try:
        first_ctrl_c(proc)
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == -signal.SIGINT
    assert stdout == ""  # no KeyboardInterrupt: the process ended at once
    assert "Reverting to signal.SIG_DFL instead..." in stderr
