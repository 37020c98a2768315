"""The console beside a running copy: "status" shows the copy tool's latest progress while
the runner copies the same task, and the last progress once the copy has ended."""

from conftest import RUNNER, wait_for
from test_console import NAME_PROMPT, PROMPT, read_until

GUARD_SECONDS = 60   # only keeps a broken program from hanging the suite


def fake_rclone_with_stages(sandbox, gate):
    """A copy tool that repeats its current stage's progress line until the test opens the
    next stage by creating gate/go1, go2, go3; it ends with a last line after go3."""
    sandbox.fake_rclone(f"""
        import pathlib
        gate = pathlib.Path({str(gate)!r})
        log_file = args[args.index("--log-file") + 1]
        with open(log_file, "a") as f:
            f.write("NOTICE: copy started\\n")
        stage = 0
        while stage < 3:
            print(f"Transferred: stage {{stage}}", flush=True)
            time.sleep(0.05)
            stage = sum(1 for i in (1, 2, 3) if (gate / f"go{{i}}").exists())
        print("Transferred: all done", flush=True)
    """)


def shown_status(sandbox, name):
    """The lines that "status" showed, once it showed any (the status file is briefly empty
    right after each poll of the runner)."""
    def lines():
        result = sandbox.run_console(f"status\n{name}\nexit\n")
        text = result.stdout.decode()
        head = PROMPT + NAME_PROMPT + "get status!\n"
        assert text.startswith(head) and text.endswith("\n\n" + PROMPT), text
        return [line for line in text[len(head):-len("\n\n" + PROMPT)].split("\n") if line]
    return wait_for(lines, "status to show lines of the status file", interval=0.1)


def wait_for_status_file(sandbox, name, only_line):
    """Waits until the status file holds nothing but only_line, repeated."""
    path = sandbox.status / f"{name}.log"

    def lines():
        return set(path.read_text().split("\n")) - {""} if path.exists() else set()
    wait_for(lambda: lines() == {only_line}, f"the status file to hold only {only_line!r}",
             interval=0.1, shown=lines)


def test_status_follows_the_copy_of_a_running_task(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    src.mkdir()
    gate = tmp_path / "gate"
    gate.mkdir()
    fake_rclone_with_stages(sandbox, gate)
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src)))

    runner = sandbox.start(RUNNER)
    try:
        for stage in (0, 1, 2):
            wait_for_status_file(sandbox, "t1", f"Transferred: stage {stage}")
            assert set(shown_status(sandbox, "t1")) == {f"Transferred: stage {stage}"}
            (gate / f"go{stage + 1}").touch()
        assert read_until(runner.stdout, "Press any key to exit......").endswith("Press any key to exit......")
        runner.stdin.write(b"\n")
        runner.stdin.flush()
        assert runner.wait(timeout=GUARD_SECONDS) == 0
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()

    assert "Transferred: all done" in shown_status(sandbox, "t1")
    result = sandbox.run_console("errout\nt1\nexit\n")
    assert result.stdout.decode() == (PROMPT + NAME_PROMPT + "get errlog!\nNOTICE: copy started\n\n\n"
                                      + PROMPT)
