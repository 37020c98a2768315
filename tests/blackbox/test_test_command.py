"""The test command's own output (scripts/legs.py): a leg's log reaches a reader that is
slower than the writer even when the output's open file has become non-blocking, as it
does when any process that shares it sets O_NONBLOCK."""
import fcntl
import importlib.util
import os
import subprocess
import sys

from conftest import ROOT

legs_source = importlib.util.spec_from_file_location("legs", ROOT / "scripts/legs.py")
legs = importlib.util.module_from_spec(legs_source)
legs_source.loader.exec_module(legs)

# Reads 4 KiB at a time with a pause after each read, so the writer meets a full pipe.
SLOW_READER = """
import os, sys, time
with open(sys.argv[1], "wb") as out:
    while chunk := os.read(0, 4096):
        out.write(chunk)
        time.sleep(0.002)
"""


def slow_pipe(tmp_path):
    """A pipe whose write end is non-blocking, read by SLOW_READER into a file."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETFL, fcntl.fcntl(write_end, fcntl.F_GETFL) | os.O_NONBLOCK)
    received = tmp_path / "received"
    reader = subprocess.Popen([sys.executable, "-c", SLOW_READER, str(received)], stdin=read_end)
    os.close(read_end)
    return write_end, reader, received


def leg_log(tmp_path):
    log = tmp_path / "leg.log"
    log.write_bytes(b"".join(b"line %6d of a leg's log\n" % i for i in range(40000)))  # ~1 MiB
    return log


def test_the_fixture_makes_cat_lose_a_log(tmp_path):
    log = leg_log(tmp_path)
    write_end, reader, received = slow_pipe(tmp_path)
    cat = subprocess.run(["cat", str(log)], stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    reader.wait(timeout=120)
    assert cat.returncode != 0
    assert b"Resource temporarily unavailable" in cat.stderr
    assert received.stat().st_size < log.stat().st_size


def test_a_legs_log_waits_for_a_slow_reader(tmp_path):
    log = leg_log(tmp_path)
    write_end, reader, received = slow_pipe(tmp_path)
    try:
        legs.show("== leg main", log, fd=write_end)
        legs.say("== leg main passed", fd=write_end)
    finally:
        os.close(write_end)
    assert reader.wait(timeout=120) == 0
    assert received.read_bytes() == b"== leg main\n" + log.read_bytes() + b"== leg main passed\n"


# A step that writes a sanitizer report where its options say, and exits as given.
REPORTING_STEP = """
import os, sys
options = dict(o.split("=", 1) for o in os.environ["ASAN_OPTIONS"].split(":"))
if sys.argv[1] == "report":
    with open(options["log_path"] + ".4242", "w") as f:
        f.write("ERROR: AddressSanitizer: heap-use-after-free in a child process\\n")
sys.exit(int(sys.argv[2]))
"""


def test_a_sanitizer_report_of_any_process_fails_the_leg_and_is_shown(tmp_path):
    run = legs.Run()
    try:
        verdicts = {}
        for report, status in (("report", "0"), ("none", "0"), ("none", "3")):
            log = tmp_path / f"{report}-{status}.log"
            verdicts[report, status] = legs.sanitized(
                run, log, f"asan{report}{status}",
                [sys.executable, "-c", REPORTING_STEP, report, status],
                {"ASAN_OPTIONS": "halt_on_error=1"})
        assert verdicts == {("report", "0"): 1, ("none", "0"): 0, ("none", "3"): 3}
        shown = (tmp_path / "report-0.log").read_text()
        assert "sanitizer reports in leg asanreport0" in shown
        assert "heap-use-after-free in a child process" in shown
    finally:
        run.remove()


FAKE_SERVER = """#!/bin/sh
# Records how it was called; "starts" by writing the env file that rgw-server writes.
echo "$*" >> "$CALLS"
[ "$1" = stop ] || printf 'S3_ENDPOINT=http://127.0.0.1:%s\\n' "$2" > "$1/env"
"""


def test_the_runs_server_is_stopped_however_the_legs_end(tmp_path, monkeypatch):
    script = tmp_path / "rgw-server"
    script.write_text(FAKE_SERVER)
    script.chmod(0o755)
    monkeypatch.setenv("CALLS", str(tmp_path / "calls"))
    monkeypatch.delenv("S3_ENDPOINT", raising=False)
    run = legs.Run()
    try:
        server = legs.s3_server(run, script=script)
        try:
            with server:
                assert os.environ["S3_ENDPOINT"].startswith("http://127.0.0.1:")
                raise KeyboardInterrupt  # the run interrupted while its legs run
        except KeyboardInterrupt:
            pass
    finally:
        run.remove()
        os.environ.pop("KORVANE_RGW_DATA", None)
    calls = (tmp_path / "calls").read_text().split("\n")
    assert calls[1] == f"stop {server.data}", calls
