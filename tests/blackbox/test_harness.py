"""The test bed's own waiting: a wait that fails says what it waited for and what the
process it depended on printed."""
import subprocess
import sys
import time

import pytest

from harness.waiting import WaitFailed, wait_for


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
