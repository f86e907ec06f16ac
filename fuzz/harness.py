"""The target registry, the worker that runs one target, and the driver that runs many.

A target is a strategy and a check: `check(value, env)` raises AssertionError when the outcome is
wrong (`env` is what the target's `setup` context gave, or None). Inputs that once found a fault are
kept in the target's `regressions` and run first, every time.

The worker records the input it is about to check in a file (one pwrite per input, so the record
survives a crash of the process) and arms faulthandler's watchdog for every input, so a hang ends
the process with a traceback. The driver starts one worker process per target and reads back its
report, or the recorded input when the worker died.
"""
import contextlib
import faulthandler
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import traceback
from dataclasses import dataclass, field

# The longest one input may take before it counts as a hang.
HANG_SECONDS = 20.0
# Inputs per run of hypothesis: at most BATCH; a timed run starts with FIRST_BATCH to learn the pace.
BATCH = 200
FIRST_BATCH = 20

TARGETS = {}


@dataclass
class Target:
    name: str
    strategy: object
    check: object
    regressions: list = field(default_factory=list)
    setup: object = None  # a context-manager factory; what it yields is handed to check as `env`


def target(name, strategy, *, regressions=(), setup=None):
    """Registers the decorated check function as the target `name` (letters, digits, "_", "." and
    "-": a name is typed on the command line)."""

    def register(check):
        if not re.fullmatch(r"[\w.-]+", name, re.ASCII):
            raise ValueError(f"fuzz target name {name!r} holds other characters than letters, digits, '_', '.', '-'")
        if name in TARGETS:
            raise ValueError(f"fuzz target {name!r} defined twice")
        TARGETS[name] = Target(name, strategy, check, list(regressions), setup)
        return check

    return register


class Recorder:
    """Keeps the repr of the current input in a file, where a crashed worker leaves it."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600) if path else None

    def note(self, value):
        faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
        if self.fd is not None:
            try:
                data = repr(value).encode("utf-8", "backslashreplace")
            except Exception as exc:  # an input whose repr fails is still worth its type
                data = f"<{type(value).__name__}: repr failed: {exc!r}>".encode()
            os.pwrite(self.fd, data, 0)
            os.ftruncate(self.fd, len(data))

    def close(self):
        faulthandler.cancel_dump_traceback_later()
        if self.fd is not None:
            os.close(self.fd)


def run_target(name, *, seconds=None, examples=None, seed=0, current=None):
    """Runs one target in this process for `seconds` or `examples` inputs (after its regression
    inputs); returns a report dict: target, status ("ok" or "failed"), examples, seconds, and on a
    failure the error text and the falsifying input."""
    from hypothesis import HealthCheck, Phase, Verbosity, given, settings
    from hypothesis import seed as fixed_seed

    tgt = TARGETS[name]
    recorder = Recorder(current)
    count = 0
    start = time.monotonic()
    report = {"target": name, "status": "ok", "seed": seed}
    setup = tgt.setup() if tgt.setup else contextlib.nullcontext()
    try:
        with setup as env:
            for value in tgt.regressions:
                recorder.note(value)
                try:
                    tgt.check(value, env)
                except BaseException as exc:
                    report.update(status="failed", input=repr(value), regression=True,
                                  error="".join(traceback.format_exception(type(exc), exc, exc.__traceback__)))
                    return report
                count += 1

            def check(value):
                nonlocal count
                count += 1
                recorder.note(value)
                tgt.check(value, env)

            batch = 0
            generated, generating = 0, 0.0  # inputs of the batches so far, and their seconds
            while True:
                if examples is not None:
                    size = min(BATCH, examples - (count - len(tgt.regressions)))
                    if size <= 0:
                        break
                else:
                    left = seconds - (time.monotonic() - start)
                    if left <= 0:
                        break
                    # A batch sized to end near the time limit at the pace of the batches so far;
                    # a small first batch measures the pace.
                    pace = generating / generated if generated else None
                    size = FIRST_BATCH if pace is None else max(1, min(BATCH, int(left / max(pace, 1e-6))))
                before, batch_start = count, time.monotonic()
                runner = fixed_seed(seed * 100_003 + batch)(
                    settings(max_examples=size, deadline=None, database=None, derandomize=False,
                             suppress_health_check=list(HealthCheck), verbosity=Verbosity.quiet,
                             phases=(Phase.generate, Phase.shrink), report_multiple_bugs=False)(
                        given(tgt.strategy)(check)))
                try:
                    runner()
                except BaseException as exc:
                    notes = getattr(exc, "__notes__", [])
                    falsifying = [n for n in notes if n.startswith("Falsifying example")]
                    report.update(status="failed", input="\n".join(falsifying) or "(see error)",
                                  error="".join(traceback.format_exception(type(exc), exc, exc.__traceback__)))
                    return report
                batch += 1
                generated += count - before
                generating += time.monotonic() - batch_start
    finally:
        recorder.close()
        report.update(examples=count, seconds=round(time.monotonic() - start, 2))
    return report


def drive(names, *, seconds=None, examples=None, seed=None, jobs=1, out=sys.stdout):
    """Runs each target in a worker process of its own, `jobs` at a time; prints one line per
    target as it ends and returns the reports."""
    seed = int.from_bytes(os.urandom(4), "little") if seed is None else seed
    budget = (seconds or 0) + 600  # shrinking a failure takes time of its own
    folder = tempfile.mkdtemp(prefix="zelvo-fuzz-")
    pending = list(names)
    running = {}
    reports = []
    print(f"fuzz: {len(names)} target(s), seed {seed}", file=out, flush=True)
    while pending or running:
        while pending and len(running) < jobs:
            name = pending.pop(0)
            report_path = os.path.join(folder, name + ".json")
            current_path = os.path.join(folder, name + ".input")
            argv = [sys.executable, "-m", "fuzz", "--worker", name, "--seed", str(seed),
                    "--report", report_path, "--current", current_path]
            argv += ["--time", str(seconds)] if examples is None else ["--examples", str(examples)]
            log = open(os.path.join(folder, name + ".log"), "w+")
            proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                    cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
            running[name] = (proc, time.monotonic(), report_path, current_path, log)
        time.sleep(0.05)
        for name, (proc, started, report_path, current_path, log) in list(running.items()):
            if proc.poll() is None and time.monotonic() - started < budget:
                continue
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            del running[name]
            log.seek(0)
            output = log.read()
            log.close()
            report = None
            if proc.returncode == 0 and os.path.exists(report_path):
                with open(report_path) as f:
                    report = json.load(f)
            if report is None:
                last = ""
                with contextlib.suppress(OSError), open(current_path, encoding="utf-8") as f:
                    last = f.read()
                kind = (f"crashed (signal {-proc.returncode})" if proc.returncode < 0
                        else "hung" if "Timeout (" in output else f"worker exited with {proc.returncode}")
                report = {"target": name, "status": kind, "input": last,
                          "error": output[-6000:], "seconds": round(time.monotonic() - started, 2),
                          "seed": seed}
            reports.append(report)
            line = f"{name:28} {report['status']:8} {report.get('examples', '?'):>8} inputs {report['seconds']:>8}s"
            print(line, file=out, flush=True)
            if report["status"] != "ok":
                print(f"  input: {report.get('input')}\n" + "\n".join(
                    "  " + l for l in report.get("error", "").splitlines()[-40:]), file=out, flush=True)
    return reports
