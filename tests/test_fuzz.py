"""A short run of every fuzz target (fuzz/): its kept regression inputs and a few dozen generated
ones, in a fresh interpreter, so a crash is reported with the input that caused it. Longer runs:
`python -m fuzz --time SECONDS` (README)."""
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
try:
    from fuzz import harness, targets  # noqa: F401  (registers the targets)
finally:
    sys.path.remove(str(ROOT))

# Inputs per target in the default run: enough to pass every branch of each strategy now and then,
# few enough to keep the whole run to a few seconds.
EXAMPLES = int(os.environ.get("ZELVO_FUZZ_EXAMPLES", "40"))


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    current = tmp_path_factory.mktemp("fuzz") / "current"
    proc = subprocess.run([sys.executable, "-m", "fuzz", "--in-process", "--examples", str(EXAMPLES),
                           "--current", str(current)], cwd=ROOT, capture_output=True, text=True, timeout=600)
    found = {}
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            report = json.loads(line)
            found[report["target"]] = report
    if proc.returncode not in (0, 1):
        last = current.read_text(errors="replace") if current.exists() else "?"
        pytest.fail(f"the fuzz run ended with {proc.returncode} after {list(found)}; last input: {last}\n"
                    f"{proc.stderr[-4000:]}")
    return found


@pytest.mark.parametrize("name", list(harness.TARGETS))
def test_fuzz_target(reports, name):
    report = reports.get(name)
    assert report is not None, f"{name} did not run"
    assert report["status"] == "ok", f"seed {report['seed']}, input {report.get('input')}\n{report.get('error')}"
    assert report["examples"] >= EXAMPLES


@pytest.mark.parametrize("name", ["markup Processor", "a/b", "", "tab\there"])
def test_target_names_are_command_line_words(name):
    with pytest.raises(ValueError, match="fuzz target name"):
        harness.target(name, None)(lambda value, env: None)
    assert name not in harness.TARGETS


def test_a_timed_run_ends_near_its_time_with_slow_inputs(monkeypatch):
    from hypothesis import strategies as st

    slow = harness.Target("slow", st.integers(), lambda value, env: time.sleep(0.02))
    monkeypatch.setitem(harness.TARGETS, "slow", slow)
    report = harness.run_target("slow", seconds=1.0, seed=1)
    assert report["status"] == "ok"
    # A batch of 200 such inputs alone would last 4 s.
    assert report["seconds"] < 2.0 and report["examples"] >= 10, report
