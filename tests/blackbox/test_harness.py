"""The test bed itself: a wait that fails says what it waited for and what the process it
depended on printed; only a run that wine ended before the program started is run again."""
import os
import subprocess
import sys
import time

import pytest

from conftest import ROOT
from harness.waiting import WaitFailed, wait_for
from harness.wine import START_FAILURE_SECONDS, child_failed_to_start, failed_to_start


def python(code):
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_wait_gives_the_conditions_value():
    values = iter([None, "", "here"])
    assert wait_for(lambda: next(values), "a value", interval=0) == "here"


def test_a_process_that_ends_first_fails_the_wait_at_once_with_its_output():
    process = python("import sys; print('out line'); sys.exit('err line')")
    started = time.monotonic()
    with pytest.raises(WaitFailed) as failed:
        wait_for(lambda: False, "the marker file", timeout=600, process=process,
                 shown=lambda: "no marker")
    assert time.monotonic() - started < 300  # not the time-out
    text = str(failed.value)
    assert text.startswith("waited for the marker file: the process ended first\n"), text
    for part in ("seen: no marker", f"process {process.pid} ended with 1", "out line", "err line"):
        assert part in text


def test_a_wait_that_runs_out_ends_the_process_and_shows_its_output(tmp_path):
    printed = tmp_path / "printed"
    process = python(f"import pathlib, time; print('still busy', flush=True); "
                     f"pathlib.Path({str(printed)!r}).touch(); time.sleep(600)")
    wait_for(printed.exists, "the first line", process=process)
    with pytest.raises(WaitFailed) as failed:
        wait_for(lambda: False, "nothing", timeout=0.5, process=process)
    text = str(failed.value)
    assert "waited for nothing: not within 0.5 s" in text
    assert f"process {process.pid} was still running (killed now)" in text
    assert "still busy" in text
    assert process.poll() is not None


# -- a program that wine ends before it started ------------------------------------------
@pytest.mark.parametrize("returncode, stdout, stderr, seconds, wines", [
    (1, b"", b"", 0.03, True),
    (1, b"", b"0024:err:module:import_dll Library KERNEL32.dll not found\n", 0.03, True),
    (1, b"", b"wine: failed to open \"x.exe\": c0000135\n", 0.03, True),
    (66, b"", b'0708:err:module:LdrInitializeThunk "ws2_32.dll" failed to initialize, aborting\n'
              b'0708:err:module:LdrInitializeThunk Initializing dlls for L"x.exe" failed, '
              b'status c0000142\n', 1.04, True),
    (66, b"", b"", 1.04, False),                             # the loader said nothing
    (1, b"", b"", START_FAILURE_SECONDS + 0.1, False),      # ran long enough to be ours
    (1, b"usage\n", b"", 0.03, False),                       # it said something
    (1, b"", b"cannot read the task file\n", 0.03, False),  # so did this one
    (2, b"", b"", 0.03, False),                              # another exit status
    (0, b"", b"", 0.03, False),
])
def test_only_a_silent_exit_1_at_once_is_wines(returncode, stdout, stderr, seconds, wines):
    assert failed_to_start(returncode, stdout, stderr, seconds) == wines


@pytest.mark.parametrize("stderr, wines", [
    (b"err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018\n",
     True),
    (b"0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: "
     b"c0000018\n", True),
    (b"Application could not be started, or no application associated with the specified "
     b"file.\nShellExecuteEx failed: Internal error.\n", True),
    (b"ERROR: cannot start a worker process: CreateProcessW: Internal error!!!\n", False),
    (b"", False),
])
def test_a_process_started_by_the_program_that_wine_could_not_map_is_wines(stderr, wines):
    assert child_failed_to_start(stderr) == wines


FAKE_WINE = """#!/bin/sh
# Ends at once without a word on its first call, as wine's failure does; runs the program
# (a shell command here) on later calls.
calls=$(cat "$CALLS" 2>/dev/null || echo 0)
echo $((calls + 1)) > "$CALLS"
[ "$calls" = 0 ] && [ -n "$FAIL_FIRST" ] && exit 1
exec sh -c "$1"
"""


@pytest.fixture
def fake_wine(tmp_path):
    """Runs tests/tools/wine-test with a `wine` first on PATH that fails its first call."""
    (tmp_path / "wine").write_text(FAKE_WINE)
    (tmp_path / "wine").chmod(0o755)

    def run(program, fail_first):
        env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}",
                   CALLS=str(tmp_path / "calls"), FAIL_FIRST="1" if fail_first else "")
        (tmp_path / "calls").unlink(missing_ok=True)
        result = subprocess.run([ROOT / "tests/tools/wine-test", program], env=env,
                                capture_output=True, timeout=60)
        return result, int((tmp_path / "calls").read_text())
    return run


def test_the_test_emulator_runs_a_program_that_wine_did_not_start_once_more(fake_wine):
    result, calls = fake_wine("echo ran; exit 3", fail_first=True)
    assert calls == 2
    assert (result.returncode, result.stdout) == (3, b"ran\n")
    text = result.stderr.decode()
    assert text.startswith("wine-test: START FAILURE\nwine ended echo ran; exit 3 after "), text
    assert "with exit status 1" in text and "load average" in text and "pid_max" in text
    # The evidence, then the end of the second run, which was the program's own.
    assert text.endswith("wine-test: START FAILURE END (run again)\n"
                         "wine-test: echo ran; exit 3 ended with exit status 3\n"), text


@pytest.mark.parametrize("program", ["echo said why >&2; exit 1", "exit 2", "echo fine"])
def test_the_test_emulator_runs_every_other_program_once(fake_wine, program):
    result, calls = fake_wine(program, fail_first=False)
    assert calls == 1
    assert b"START FAILURE" not in result.stderr
