"""How a run ends when its runner does not end it itself: a killed runner takes its worker
processes and their copy tools with it, however it was started, so that a new run finds the
data folder free and nothing of the old run writes into it; an interrupted runner (Ctrl+C,
SIGTERM, its console closed) leaves one record of what it left unfinished, and the run-state
file says how the run ended."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import CONSOLE, RUNNER
from test_runner import FAKE_HEAD, PROMPT, messages, write_tasks

GUARD_SECONDS = 60  # only keeps a broken program from hanging the suite


def hold_copies(sandbox, run):
    """Copy tools for the run-th run: each makes the file started-<run>-<task> and waits for
    the line "release" in events.txt, then makes ended-<run>-<task>. Files of their own, not
    lines of one file: appends of two processes at once may lose one under wine."""
    if sandbox.build.name == "linux":
        # Far longer than the test waits for anything: a copy that outlives its run must not
        # end by itself while the test looks.
        sandbox.fake_rclone(FAKE_HEAD + f"""
open(f"started-{run}-{{name}}", "w").close()
end = time.time() + 600
while "release" not in open(EVENTS).read().splitlines():
    if time.time() > end:
        sys.exit(9)
    time.sleep(0.01)
open(f"ended-{run}-{{name}}", "w").close()
""")
    else:
        sandbox.fake_steps(f"pid started-{run}-{{name}}\nawait release\npid ended-{run}-{{name}}")


def wait_for_start(sandbox, run, name, runner=None):
    """Waits for the copy of a task to start; a runner (when the test has its process) that
    ends meanwhile fails the test with its exit code and console output."""
    deadline = time.monotonic() + GUARD_SECONDS
    while not (sandbox.root / f"started-{run}-{name}").exists():
        ended = runner is not None and runner.poll() is not None
        output = sandbox.root / "runner-output.txt"
        assert not ended and time.monotonic() < deadline, (
            f"no copy of {name}; runner exit code {runner and runner.poll()}, its output "
            f"{output.read_bytes() if output.exists() else b''!r}, log {sandbox.runner_log()!r}")
        time.sleep(0.02)


def release(sandbox):
    with open(sandbox.root / "events.txt", "a") as f:
        f.write("release\n")


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def run_processes(sandbox):
    """The living processes of this sandbox's runs: runners, workers and copy tools (the
    fake, or the Windows stand-in), found by their command line and their working folder
    (Linux) or wine prefix (Windows)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
            if sandbox.build.name == "linux":
                ours = os.readlink(f"/proc/{pid}/cwd") == str(sandbox.root)
                program = RUNNER in command or str(sandbox.bin / "rclone") in command
            else:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    ours = f"WINEPREFIX={sandbox.prefix}".encode() in f.read().split(b"\0")
                program = "korvane_migration.exe" in command or command.startswith("rclone ")
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if ours and program and process_state(pid) not in (None, "Z"):
            found.append((pid, command))
    return found


def wait_until_no_run_process(sandbox):
    deadline = time.monotonic() + GUARD_SECONDS
    while (left := run_processes(sandbox)):
        assert time.monotonic() < deadline, f"processes of the ended run live on: {left}"
        time.sleep(0.01)


def start_runner(sandbox, parent_gone, input=subprocess.DEVNULL):
    """The runner, started by the test or by a shell that ends at once; its process id."""
    output = open(sandbox.root / "runner-output.txt", "wb")
    command = sandbox.build.command(RUNNER)
    if not parent_gone:
        runner = subprocess.Popen(command, cwd=sandbox.root, env=sandbox.env(sandbox.bin),
                                  stdin=input, stdout=output, stderr=output)
        return runner.pid, runner
    shell = subprocess.run(["sh", "-c", '"$@" & echo $! > runner.pid', "sh"] + command,
                           cwd=sandbox.root, env=sandbox.env(sandbox.bin), stdin=input,
                           stdout=output, stderr=output, timeout=GUARD_SECONDS)
    assert shell.returncode == 0
    return int((sandbox.root / "runner.pid").read_text()), None


def end_runner(pid, runner, number):
    os.kill(pid, number)
    if runner is not None:
        runner.wait(timeout=GUARD_SECONDS)


@pytest.mark.parametrize("parent_gone", [False, True],
                         ids=["started by the test", "its starter has ended"])
def test_a_killed_runner_takes_its_whole_run_with_it(sandbox, s3, bucket, parent_gone):
    hold_copies(sandbox, 1)
    write_tasks(sandbox, s3, bucket, ["t1", "t2"])
    pid, runner = start_runner(sandbox, parent_gone)
    try:
        for name in ("t1", "t2"):
            wait_for_start(sandbox, 1, name, runner)
        before = run_processes(sandbox)
        # The runner, the 2 workers with a task (and perhaps idle ones, which end once every
        # task is handed out) and their 2 copy tools.
        workers = [c for _, c in before if "--korvane-worker-process" in c]
        tools = [c for _, c in before if "rclone" in c]
        assert len(before) - len(workers) - len(tools) == 1 and len(workers) >= 2 and \
            len(tools) == 2, "\n".join(f"{p} {c[:100]}" for p, c in before)
        end_runner(pid, runner, signal.SIGKILL)
        log_after_kill = sandbox.runner_log()
        wait_until_no_run_process(sandbox)
        # Nothing of the ended run wrote into the data folder meanwhile.
        assert sandbox.runner_log() == log_after_kill
    finally:
        release(sandbox)
    # Nothing of the ended run is left to hold the data folder: the next run runs at once.
    hold_copies(sandbox, 2)
    second = sandbox.run_runner()
    assert second.returncode == 0
    assert b"another run" not in second.stdout and second.stdout.endswith(PROMPT), second
    for name in ("t1", "t2"):
        assert messages(sandbox, "INFO").count(f"[child][{name}][ret=0][0] RC has completed!") == 1
        # The old copies never went on: each task ended in the second run alone.
        assert not (sandbox.root / f"ended-1-{name}").exists()
        assert (sandbox.root / f"ended-2-{name}").exists()
    assert sandbox.runner_log().startswith(log_after_kill)
    assert [run["how_ended"] for run in history(sandbox)] == ["ended without a word", "completed"]


def history(sandbox):
    """The run history's lines, oldest first."""
    path = sandbox.log / "runs.jsonl"
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def run_state(sandbox):
    text = (sandbox.log / "run.state").read_text()
    return dict(line.split(" = ", 1) for line in text.splitlines())


# A Linux signal reaches a Windows program under wine only as SIGINT (wine makes it the
# console's Ctrl+C); SIGTERM and SIGHUP end it without a word there.
INTERRUPTS = {"linux": [(signal.SIGINT, "Ctrl+C"), (signal.SIGTERM, "SIGTERM"),
                        (signal.SIGHUP, "console closed")],
              "windows": [(signal.SIGINT, "Ctrl+C")]}


@pytest.mark.parametrize("which", [0, 1, 2], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_an_interrupted_run_says_what_it_left(sandbox, s3, bucket, which):
    interrupts = INTERRUPTS[sandbox.build.name]
    if which >= len(interrupts):
        pytest.skip(f"{sandbox.build.name}: the signal gives the program no word")
    number, how = interrupts[which]
    hold_copies(sandbox, 1)
    src = write_tasks(sandbox, s3, bucket, ["t1"])
    # A task that fails its checks has finished; so would one whose copy has ended, but its
    # end reaches the runner a moment after the log shows it.
    sandbox.write_tasks(sandbox.config.joinpath("migrations.conf").read_text()
                        + s3.task("bad", bucket, sandbox.path(src), acl="nope")
                        + s3.task("t3", bucket, sandbox.path(src)), dedent=False)
    pid, runner = start_runner(sandbox, parent_gone=False, input=subprocess.PIPE)
    try:
        for name in ("t1", "t3"):
            wait_for_start(sandbox, 1, name, runner)
        started = float(run_state(sandbox)["started"])
        end_runner(pid, runner, number)
        wait_until_no_run_process(sandbox)
    finally:
        release(sandbox)
        if runner.poll() is None:
            runner.kill()
            runner.wait()
    line = f"the run was interrupted ({how}); tasks not finished: t1, t3"
    log = sandbox.log_messages()
    assert log[-1] == ("ERROR", line), log
    assert log.count(("ERROR", line)) == 1
    assert not any("was not finished" in m or "RC may have been destroyed" in m for _, m in log), log
    run = history(sandbox)[-1]
    assert run["how_ended"] == "interrupted"
    assert {t["name"]: t["outcome"] for t in run["tasks"]} == {
        "t1": "not finished", "bad": "checks failed", "t3": "not finished"}
    state = run_state(sandbox)
    assert state["interrupted"] == how
    assert float(state["ended"]) >= started
    overview = sandbox.run(CONSOLE, args=("--overview",))
    summary = overview.stdout.decode().split("\n")[-2]
    assert re.fullmatch(r"batch: 0 done, 3 failed, 0 running, 0 waiting \| .* \| "
                        rf"interrupted \({re.escape(how)}\), ran \d+s", summary), overview
    # The next run completes what the interrupted one left.
    again = sandbox.run_runner()
    assert again.stdout.endswith(PROMPT) and b"another run" not in again.stdout, again
    for name in ("t1", "t3"):
        assert messages(sandbox, "INFO").count(f"[child][{name}][ret=0][0] RC has completed!") == 1
    assert "interrupted" not in run_state(sandbox)


@pytest.fixture(scope="module")
def bucket(s3):
    return s3.new_bucket()
