"""The console's batch view: `pelnix --overview` (the table printed once) before, during and
after a real run of the runner, with a fake copy tool whose progress the test steps through,
and `pelnix --watch` (the live view) in a real terminal, tmux, on Linux."""
import contextlib
import json
import os
import re
import shlex
import shutil
import subprocess
import unicodedata
import uuid

import pytest

from conftest import CONSOLE, RUNNER, S3, skip_on, wait_for
from test_console import read_until

GUARD_SECONDS = 60   # only keeps a broken program from hanging the suite
FINAL_PROMPT = "Execute finish. Press any key to exit......"
NON_ASCII = "Ünïcödé-写真-アーカイブ"   # 23 columns wide: each CJK character takes two
# Windows names the task's remote in rclone.conf, written in the ANSI code page (1252 here),
# which has no 写: a run with such an enabled task ends at once. Same width, every character
# one that 1252 holds.
NON_ASCII_1252 = "Ünïcödé-ßàçé-ãõñüéèêëìí"


def non_ascii_name(sandbox):
    return NON_ASCII_1252 if sandbox.build.name == "windows" else NON_ASCII


def fake_rclone_with_stages(sandbox, gate):
    """A copy tool that writes statistics frames as rclone 1.60 does into a file (one frame
    after another without a line end between them). Task "slow" repeats the frame of its
    current stage (stage k: k MiB of 10 MiB, k of 3 files) until the test creates gate/go<k+1>,
    and ends after go3. Task "broken" writes one error to its log and ends with exit code 1."""
    sandbox.fake_rclone(f"""
        import pathlib
        gate = pathlib.Path({str(gate)!r})
        log_file = args[args.index("--log-file") + 1]
        def frame(mib, files, elapsed, errors=0):
            pct = f"{{mib * 10}}%"
            speed = "1.000 MiB/s" if mib < 10 else "0 B/s"
            err = f"Errors:        {{errors:10d}} (retrying may help)\\n" if errors else ""
            return (f"Transferred:   \\t{{mib:9d}}.000 MiB / 10.000 MiB, {{pct}}, {{speed}}, ETA {{10 - mib}}s\\n"
                    f"{{err}}Transferred:   {{files:10d}} / 3, {{files * 33}}%\\n"
                    f"Elapsed time:  {{elapsed:10.1f}}s\\nTransferring:\\n *  f{{files}}: 45% /2.861Mi, 1Mi/s, 1s")
        if "rclone_broken.log" in log_file:
            with open(log_file, "a") as f:
                f.write("2026/12/25 06:01:00 ERROR : f1: Failed to copy: AccessDenied: \\n\\tstatus code: 403\\n")
            sys.stdout.write(frame(0, 0, 0.5, errors=1))
            sys.exit(1)
        elapsed = 0.0
        stage = 0
        while stage < 3:
            elapsed += 0.1
            sys.stdout.write(frame(stage + 1, stage, elapsed))
            sys.stdout.flush()
            time.sleep(0.1)
            stage = sum(1 for i in (1, 2, 3) if (gate / f"go{{i}}").exists())
        sys.stdout.write(frame(10, 3, elapsed + 0.1))
    """)


@contextlib.contextmanager
def runner_running(sandbox):
    """The runner, started with piped input and output; ended if the test leaves it running."""
    runner = sandbox.start(RUNNER)
    try:
        yield runner
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()


def answer_final_prompt(runner, meanwhile=lambda: None):
    """Waits for the runner's final prompt, runs meanwhile, answers it, and waits for the end."""
    assert read_until(runner.stdout, FINAL_PROMPT).endswith(FINAL_PROMPT)
    meanwhile()
    runner.stdin.write(b"\n")
    runner.stdin.flush()
    assert runner.wait(timeout=GUARD_SECONDS) == 0


def write_batch(sandbox, s3, tmp_path):
    """Tasks slow and broken (see fake_rclone_with_stages), one with a non-ASCII name that
    fails its checks, and one that is not enabled."""
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    src.mkdir()
    sandbox.write_tasks(s3.task("slow", bucket, sandbox.path(src))
                        + s3.task(non_ascii_name(sandbox), bucket, sandbox.path(src), acl="nope")
                        + s3.task("off", bucket, sandbox.path(src), enabled="false")
                        + s3.task("broken", bucket, sandbox.path(src)))


def overview_json(sandbox):
    """The --overview --json document, read back."""
    result = sandbox.run(CONSOLE, args=("--overview", "--json"))
    assert result.returncode == 0, result
    out = result.stdout.decode("utf-8")
    assert out.count("\n") == 1 and out.endswith("\n"), out  # one document, one line
    return json.loads(out)


def json_task(doc, name):
    return next(t for t in doc["tasks"] if t["name"] == name)


TASK_FIELDS = ["name", "state", "reason", "transferred", "total", "percent", "speed", "eta",
               "transferred_bytes", "total_bytes", "bytes_per_second", "files_done",
               "files_total", "errors", "elapsed_seconds", "last_error", "markers_made",
               "markers_total"]


def overview(sandbox, args=("--overview",)):
    result = sandbox.run(CONSOLE, args=args)
    assert result.returncode == 0, result
    text = result.stdout.decode()
    assert "\x1b" not in text  # plain lines, no screen control
    return text.split("\n")[:-1]


def row(lines, name):
    """The row of a task, its cells split where the table puts two or more blanks."""
    for line in lines[1:-1]:
        if line.startswith(name + "  "):
            return re.split(r"  +", line.strip())
    raise AssertionError(f"no row for {name} in {lines}")


def wait_for_overview(sandbox, name, state):
    def reached():
        lines = overview(sandbox)
        return lines if row(lines, name)[1].startswith(state) else None
    return wait_for(reached, f"{name} to become {state}", interval=0.1,
                    shown=lambda: f"{overview(sandbox)}\nrunner log:\n{sandbox.runner_log()}")


def wait_for_progress(sandbox, name, cells):
    """The overview once the row of name shows cells as its amount and percentage."""
    def reached():
        lines = overview(sandbox)
        return lines if row(lines, name)[2:4] == cells else None
    return wait_for(reached, f"{name} to show {cells}", interval=0, shown=lambda: overview(sandbox))


def test_overview_before_during_and_after_a_run(sandbox, s3, tmp_path):
    name = non_ascii_name(sandbox)
    gate = tmp_path / "gate"
    gate.mkdir()
    fake_rclone_with_stages(sandbox, gate)
    write_batch(sandbox, s3, tmp_path)

    # The name column is as wide as the widest name, the non-ASCII one's 23 columns.
    assert overview(sandbox) == ["TASK" + " " * 21 + "STATE",
                                 "slow" + " " * 21 + "not started",
                                 f"{name}  not started",
                                 "broken" + " " * 19 + "not started",
                                 "batch: no run yet"]
    doc = overview_json(sandbox)
    assert list(doc) == ["run", "batch", "tasks"]
    assert doc["run"] == {"state": "no run", "interrupted": None, "elapsed_seconds": None}
    assert [t["name"] for t in doc["tasks"]] == ["slow", name, "broken"]
    assert all(list(t) == TASK_FIELDS and t["state"] == "not started" and
               all(t[f] is None for f in TASK_FIELDS[2:]) for t in doc["tasks"]), doc

    with runner_running(sandbox) as runner:
        lines = wait_for_overview(sandbox, "broken", "failed")
        assert row(lines, name) == [name, "checks failed: Invalid acl value, Please ch…"]
        # A failed copy keeps no speed and no ETA; its time is from its copy's start to its end.
        broken = row(lines, "broken")
        assert broken[:4] + broken[5:] == ["broken", "failed: exit code 1: f1: Failed to copy: Ac…",
                                           "0.000 MiB / 10.000 MiB", "0%", "0/3", "1"], broken
        assert re.fullmatch(r"\d+s", broken[4]), broken
        for stage in (0, 1, 2):
            lines = wait_for_progress(sandbox, "slow", [f"{stage + 1}.000 MiB / 10.000 MiB",
                                                         f"{(stage + 1) * 10}%"])
            # Printed to a pipe, the table leaves out the columns that no row fills: the speed
            # and the time left show once "slow" copies.
            assert lines[0].split() == ["TASK", "STATE", "TRANSFERRED", "%", "SPEED", "ETA",
                                        "ELAPSED", "FILES", "ERRORS"]
            slow = row(lines, "slow")
            assert slow[:6] + slow[7:] == ["slow", "copying", f"{stage + 1}.000 MiB / 10.000 MiB",
                                           f"{(stage + 1) * 10}%", "1.000 MiB/s", f"{9 - stage}s",
                                           f"{stage}/3", "0"], slow
            assert re.fullmatch(r"\d+s", slow[6]), slow
            # The batch's ETA: what the copying task has left at its speed.
            assert re.fullmatch(r"batch: 0 done, 2 failed, 1 running, 0 waiting \| "
                                rf"{stage + 1}\.000 MiB / 20\.000 MiB \| 1\.000 MiB/s \| "
                                rf"ETA {9 - stage}s \| elapsed \d+s", lines[-1]), lines[-1]
            if stage == 1:
                check_json_during_the_run(overview_json(sandbox), name, stage)
            (gate / f"go{stage + 1}").touch()

        def run_is_over():
            # Every task has finished: the run is over before the final prompt's answer.
            lines = overview(sandbox)
            assert re.fullmatch(r"batch: 1 done, 2 failed, 0 running, 0 waiting \| 10\.000 MiB / "
                                r"20\.000 MiB \| 0 B/s \| ran \d+s", lines[-1]), lines
        answer_final_prompt(runner, run_is_over)

    lines = overview(sandbox)
    slow = row(lines, "slow")
    assert slow[:4] + slow[5:] == ["slow", "done", "10.000 MiB / 10.000 MiB", "100%", "3/3", "0"]
    doc = overview_json(sandbox)
    assert doc["run"]["state"] == "ended"
    assert doc["batch"]["done"] == 1 and doc["batch"]["eta_seconds"] is None
    done = json_task(doc, "slow")
    assert (done["state"], done["speed"], done["eta"], done["files_done"]) == ("done", None, None, 3)
    assert [r[0] for r in map(lambda l: re.split(r"  +", l), lines[1:-1])] == ["slow", name, "broken"]
    # Standard output is no terminal: the live view prints the same table once.
    assert overview(sandbox, args=("--watch",)) == lines


def check_json_during_the_run(doc, name, stage):
    """The document in the middle of the run: the same facts as the table's rows and
    summary line, as numbers as well as the copy tool's texts."""
    assert doc["run"]["state"] == "running" and doc["run"]["elapsed_seconds"] >= 0
    mib = 1024 * 1024
    batch = doc["batch"]
    assert (batch["done"], batch["failed"], batch["running"], batch["waiting"]) == (0, 2, 1, 0)
    assert (batch["bytes"], batch["total_bytes"], batch["bytes_per_second"]) == (
        (stage + 1) * mib, 20 * mib, mib)
    assert batch["eta_seconds"] == pytest.approx(9 - stage)
    slow = json_task(doc, "slow")
    assert {k: slow[k] for k in TASK_FIELDS[1:14]} == {
        "state": "copying", "reason": None, "transferred": f"{stage + 1}.000 MiB",
        "total": "10.000 MiB", "percent": f"{(stage + 1) * 10}%", "speed": "1.000 MiB/s",
        "eta": f"{9 - stage}s", "transferred_bytes": (stage + 1) * mib, "total_bytes": 10 * mib,
        "bytes_per_second": mib, "files_done": stage, "files_total": 3, "errors": 0}
    assert slow["elapsed_seconds"] >= 0 and slow["last_error"] is None
    broken = json_task(doc, "broken")
    assert broken["state"] == "failed" and broken["speed"] is None and broken["eta"] is None
    assert broken["reason"].startswith("exit code 1: f1: Failed to copy: AccessDenied:")
    assert broken["errors"] == 1 and broken["last_error"] is None  # it runs no more
    refused = json_task(doc, name)
    assert refused["state"] == "checks failed"
    assert refused["reason"].startswith("Invalid acl value, Please check the acl[nope]")
    assert refused["transferred"] is None and refused["elapsed_seconds"] is None


def test_overview_after_the_runner_was_killed(sandbox, s3, tmp_path):
    gate = tmp_path / "gate"
    gate.mkdir()
    fake_rclone_with_stages(sandbox, gate)
    write_batch(sandbox, s3, tmp_path)
    try:
        with runner_running(sandbox) as runner:
            wait_for_overview(sandbox, "slow", "copying")
            runner.kill()
            runner.wait()
            lines = wait_for_overview(sandbox, "slow", "failed")
    finally:
        # Should a worker outlive its killed runner, its copy tool ends and so does it.
        for stage in (1, 2, 3):
            (gate / f"go{stage}").touch()
    assert row(lines, "slow")[1] == "failed: the run ended before the task did"
    assert re.fullmatch(r"batch: 0 done, \d failed, 0 running, 0 waiting \| .* \| "
                        r"runner gone, started \d+s ago", lines[-1]), lines


def test_an_unreadable_task_file(sandbox):
    sandbox.write_tasks("[t1]\nname = t1\n")
    for option in ("--overview", "--watch"):
        result = sandbox.run(CONSOLE, args=(option,))
        assert result.returncode == 2
        assert re.fullmatch(r"ERROR: .*section \[t1\] has no key 'enabled'!!!\n", result.stdout.decode())
    result = sandbox.run(CONSOLE, args=("--overview", "--json"))
    assert result.returncode == 2
    doc = json.loads(result.stdout)
    assert list(doc) == ["failure"] and doc["failure"].endswith("section [t1] has no key 'enabled'")
    assert not (sandbox.log / "pelnix.log").exists()


# --- the live view in a terminal --------------------------------------------------------

def columns(text):
    """The columns a text takes on a terminal."""
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class Pane:
    """A tmux server of this test's own (private socket) with one pane of a given size."""

    def __init__(self, sandbox, command, columns, rows):
        self.socket = f"korvane-{uuid.uuid4().hex[:12]}"
        self.env = dict(sandbox.env(sandbox.bin), LANG="C.UTF-8", LC_ALL="C.UTF-8")
        self.tmux(["new-session", "-d", "-x", str(columns), "-y", str(rows), "-c", str(sandbox.root),
                   command])

    def tmux(self, args, **kwargs):
        return subprocess.run(["tmux", "-u", "-L", self.socket] + args, env=self.env, check=True,
                              stdout=subprocess.PIPE, **kwargs)

    def text(self):
        return self.tmux(["capture-pane", "-p"]).stdout.decode()

    def wait_for(self, test, what):
        def shown():
            text = self.text()
            return text if test(text) else None
        return wait_for(shown, f"the pane to show {what}", interval=0.1, shown=self.text)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def tmux_pane(sandbox):
    skip_on(sandbox, "windows", "the live view is tested in a Linux terminal (tmux)")
    if shutil.which("tmux") is None:
        pytest.fail("tmux is not installed (scripts/setup.sh installs it)")
    panes = []

    def start(command, columns=120, rows=20):
        panes.append(Pane(sandbox, command, columns, rows))
        return panes[-1]
    yield start
    for pane in panes:
        pane.close()


def console_command(sandbox):
    """The console as a shell command: under wine for the Windows build."""
    return " ".join(shlex.quote(part) for part in sandbox.build.command(CONSOLE))


def test_watch_follows_the_run_fits_the_terminal_and_ends_on_q(sandbox, s3, tmp_path, tmux_pane):
    gate = tmp_path / "gate"
    gate.mkdir()
    fake_rclone_with_stages(sandbox, gate)
    write_batch(sandbox, s3, tmp_path)
    # What the terminal showed before the view must be there again after it.
    pane = tmux_pane(f"echo before the view; {CONSOLE} --watch; echo view ended $?; sleep 600")
    pane.wait_for(lambda t: "not started" in t, "the tasks before the run")

    with runner_running(sandbox) as runner:
        (gate / "go1").touch()
        # The checks of the later tasks run while the first one copies: wait for both.
        checks_failed = rf"^{NON_ASCII} +checks failed: "
        text = pane.wait_for(lambda t: "2.000 MiB / 10.000 MiB" in t and re.search(checks_failed, t, re.M),
                             "the second stage and the failed checks")
        lines = text.split("\n")
        assert lines[0] == "pelnix --watch: redrawn every 2 s; q or Ctrl+C ends it"
        assert "before the view" not in text  # a screen of its own
        # At 120 columns the names are whole; the files and errors wait for a wider terminal.
        assert re.search(r"^slow +copying +2\.000 MiB / 10\.000 MiB +20% +1\.000 MiB/s +8s +\d+s$",
                         text, re.M), text
        assert re.search(rf"^{NON_ASCII} +checks failed: Invalid acl", text, re.M), text

        # Narrower: every line fits, the long name is cut at its end, the state stays.
        pane.tmux(["resize-window", "-x", "30", "-y", "12"])
        text = pane.wait_for(lambda t: "…" in t.split("\n")[3], "the cut name")
        assert all(columns(line) <= 30 for line in text.split("\n")), text
        assert re.search(r"^slow +copying", text, re.M), text
        cut = re.split(r"  +", text.split("\n")[3])
        assert cut[0].endswith("…") and NON_ASCII.startswith(cut[0][:-1]) and len(cut[0]) > 4, cut
        assert cut[1].startswith("checks f"), cut

        pane.tmux(["resize-window", "-x", "120", "-y", "20"])
        (gate / "go2").touch()
        (gate / "go3").touch()
        pane.wait_for(lambda t: re.search(r"^slow +done", t, re.M), "the task done")
        pane.wait_for(lambda t: re.search(r"^batch: 1 done, 2 failed, 0 running, 0 waiting .* ran \d+s", t,
                                          re.M), "the run ended")
        answer_final_prompt(runner)

    pane.tmux(["send-keys", "q"])
    text = pane.wait_for(lambda t: "view ended 0" in t, "the end of the view")
    assert text.split("\n")[:2] == ["before the view", "view ended 0"], text


def test_watch_ends_on_ctrl_c(sandbox, tmux_pane):
    sandbox.write_tasks("")
    pane = tmux_pane(f"{CONSOLE} --watch; echo view ended $?; sleep 600")
    pane.wait_for(lambda t: "batch: no run yet" in t, "the view")
    pane.tmux(["send-keys", "C-c"])
    pane.wait_for(lambda t: "view ended 0" in t, "the end of the view")


def test_watch_at_80_columns_draws_each_line_once_from_the_top(sandbox, tmux_pane):
    """At 80 columns the header fills the width: the next row follows it at once (no line
    is wrapped or doubled), and the columns are those of the width before any run."""
    sandbox.write_tasks(S3("http://127.0.0.1:9", "k", "s", "k2", "s2").task("photos", "b", "x"),
                        dedent=False)
    pane = tmux_pane(f"{console_command(sandbox)} --watch; sleep 600", columns=80, rows=12)
    lines = pane.wait_for(lambda t: "batch: no run yet" in t, "the view").split("\n")
    assert lines[0] == "pelnix --watch: redrawn every 2 s; q or Ctrl+C ends it", lines
    assert lines[1].split() == ["TASK", "STATE", "TRANSFERRED", "%", "SPEED"], lines
    assert columns(lines[1]) == 80, lines
    assert lines[2:4] == ["photos  not started", "batch: no run yet"], lines
