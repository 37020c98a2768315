"""The run history, log/runs.jsonl: one JSON line per run of the runner, read back with a JSON
reader after real runs (a fake copy tool where exact figures and exit codes matter), after a
runner that was killed, an interrupted run, and a run that stopped at a top-level failure."""
import datetime
import json
import signal

import pytest

from conftest import ROOT, RUNNER, wait_for
from test_runner import FAKE_HEAD, PROMPT, events, release, wait_for_event
from test_console import read_until

# Task "good" copies 3 files (2.5 MiB) and ends with 0; "bad" writes an error line that
# quotes the secret key LEAK twice and a URL with user info to its copy-tool log and ends
# with 3; "held" waits for the line "release" in events.txt, then copies as "good" does.
FAKE_TOOL = FAKE_HEAD + """
log_file = args[args.index("--log-file") + 1]
if name == "bad":
    with open(log_file, "a") as f:
        f.write("2026/12/25 06:01:00 ERROR : f1: Failed to copy: " + LEAK
                + " at http://user:pw@127.0.0.1:9/b (key " + LEAK + ")\\n")
    sys.stdout.write("Transferred:   \\t   512 B / 1 KiB, 50%, 0 B/s, ETA -\\n"
                     "Errors:                 1 (retrying may help)\\n"
                     "Transferred:            0 / 1, 0%\\nElapsed time:         0.5s\\n")
    sys.exit(3)
if name == "held":
    wait_until(lambda: "release" in open(EVENTS).read().splitlines())
sys.stdout.write("Transferred:   \\t    2.500 MiB / 2.500 MiB, 100%, 1.250 MiB/s, ETA 0s\\n"
                 "Transferred:            3 / 3, 100%\\nElapsed time:         2.0s\\n")
"""


def fake_tool(sandbox, s3):
    sandbox.fake_rclone(f"LEAK = {s3.secret_key!r}\n" + FAKE_TOOL)


def wait_for_count(sandbox, text, count, process):
    wait_for(lambda: events(sandbox).count(text) >= count, f"{count} events {text!r}",
             process=process, shown=lambda: events(sandbox))


def history(sandbox):
    """The history file's lines, each read with a JSON reader."""
    path = sandbox.log / "runs.jsonl"
    data = path.read_bytes()
    assert data.endswith(b"\n"), data[-200:]
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


def when(text):
    moment = datetime.datetime.fromisoformat(text)
    assert moment.tzinfo is not None, text
    return moment


def write_tasks(sandbox, s3, bucket, names, **overrides):
    src = sandbox.root / "src"
    src.mkdir(exist_ok=True)
    sandbox.write_tasks("".join(s3.task(n, bucket, sandbox.path(src), **overrides.get(n, {}))
                                for n in names), dedent=False)


@pytest.fixture(scope="module")
def bucket(s3):
    return s3.new_bucket()


def test_three_runs_give_three_lines_with_each_tasks_outcome(sandbox, s3, bucket):
    fake_tool(sandbox, s3)
    write_tasks(sandbox, s3, bucket, ["good", "bad", "refused", "off"],
                refused={"acl": "nope"}, off={"enabled": "false"})
    for _ in range(3):
        result = sandbox.run_runner()
        assert result.stdout.endswith(PROMPT), result

    runs = history(sandbox)
    assert len(runs) == 3
    raw = (sandbox.log / "runs.jsonl").read_text(encoding="utf-8")
    assert s3.secret_key not in raw and s3.access_key not in raw and "user:pw" not in raw
    assert s3.endpoint not in raw
    for earlier, later in zip(runs, runs[1:]):
        assert when(earlier["ended"]) <= when(later["started"])
    for run in runs:
        assert run["how_ended"] == "completed" and run["failure"] is None
        assert when(run["started"]) <= when(run["ended"])
        assert [t["name"] for t in run["tasks"]] == ["good", "bad", "refused"]
        good, bad, refused = run["tasks"]

        assert good["outcome"] == "copied" and good["exit_code"] == 0
        assert (good["files"], good["bytes"]) == (3, 2621440)
        assert good["direction"] == "upload" and good["reason"] is None
        assert when(run["started"]) <= when(good["started"]) <= when(good["ended"])
        assert when(good["ended"]) <= when(run["ended"])
        assert good["duration_seconds"] >= 0 and good["slot"] in (1, 2)
        if good["duration_seconds"] > 0:
            assert good["bytes_per_second"] == round(2621440 / good["duration_seconds"])
        assert good["markers_made"] is None and good["tool_error"] is None

        assert bad["outcome"] == "copy failed" and bad["exit_code"] == 3
        assert bad["reason"] == "exit code 3"
        assert bad["tool_error"] == "f1: Failed to copy: *** at http://***@127.0.0.1:9/b (key ***)"
        assert (bad["files"], bad["bytes"]) == (0, 512)

        assert refused["outcome"] == "checks failed"
        assert refused["reason"].startswith("Invalid acl value")
        assert refused["slot"] is None and refused["files"] is None


def test_a_killed_runner_is_recorded_by_the_next_run(sandbox, s3, bucket):
    fake_tool(sandbox, s3)
    write_tasks(sandbox, s3, bucket, ["refused", "held", "later"], refused={"acl": "nope"})
    first = sandbox.start(RUNNER)
    wait_for_event(sandbox, "start held", first)
    first.kill()
    first.wait()
    assert not (sandbox.log / "runs.jsonl").exists()

    second = sandbox.start(RUNNER)
    try:
        # The first run's copy of "held" may still run: released once the second run's has
        # started, so that its end is no record of the first run either way.
        wait_for_count(sandbox, "start held", 2, second)
        release(sandbox)
        assert read_until(second.stdout, PROMPT.decode(), guard_seconds=120).endswith(PROMPT.decode())
        second.communicate(b"\n", timeout=60)
    finally:
        if second.poll() is None:
            second.kill()
            second.wait()

    killed, completed = history(sandbox)
    assert killed["how_ended"] == "ended without a word"
    assert killed["ended"] is not None and when(killed["started"]) <= when(killed["ended"])
    assert when(killed["ended"]) <= when(completed["started"])
    refused, held, later = killed["tasks"]
    assert refused["outcome"] == "checks failed"
    assert held["outcome"] == "not finished" and held["started"] is not None
    # Its worker may have started its copy after "later"'s had started in another worker, so
    # it holds the first or the second lane.
    assert held["ended"] is None and held["slot"] in (1, 2)
    assert later["outcome"] in ("copied", "not finished")  # it may have run before the kill
    assert completed["how_ended"] == "completed"
    assert [t["outcome"] for t in completed["tasks"]] == ["checks failed", "copied", "copied"]


def test_a_run_stopped_by_a_top_level_failure_says_why(sandbox, s3, bucket):
    sandbox.write_tasks("no section here\n")
    result = sandbox.run_runner()
    assert result.stdout.endswith(PROMPT)
    (run,) = history(sandbox)
    assert run["how_ended"] == "completed"
    assert "text before the first section" in run["failure"]
    assert run["tasks"] == []


def test_the_guides_example_line_has_the_fields_of_a_real_one(sandbox, s3, bucket):
    from test_guide import example
    fake_tool(sandbox, s3)
    write_tasks(sandbox, s3, bucket, ["good", "refused"], refused={"acl": "nope"})
    assert sandbox.run_runner().stdout.endswith(PROMPT)
    (real,) = history(sandbox)
    documented = json.loads(example("run history line"))
    assert list(documented) == list(real)
    for task in documented["tasks"]:
        assert list(task) == list(real["tasks"][0])
    guide = (ROOT / "docs/operators-guide.md").read_text(encoding="utf-8")
    for field in list(real) + list(real["tasks"][0]):
        assert f"`{field}`" in guide, field


def test_user_info_of_an_endpoint_in_a_checks_reason_is_masked(sandbox, s3, bucket):
    port = s3.endpoint.rsplit(":", 1)[1]
    write_tasks(sandbox, s3, bucket, ["unreachable"],
                unreachable={"endpoint": "http://user:pa55word@127.0.0.1:1"})
    assert sandbox.run_runner().stdout.endswith(PROMPT)
    raw = (sandbox.log / "runs.jsonl").read_text(encoding="utf-8")
    assert "pa55word" not in raw and "user:" not in raw
    (task,) = history(sandbox)[0]["tasks"]
    assert task["outcome"] == "checks failed"
    assert "***@127.0.0.1:1" in task["reason"], task["reason"]
    assert port


def test_an_interrupted_run_writes_its_line_itself(sandbox, s3, bucket):
    """Ctrl+C (SIGINT, which also reaches a Windows program under wine as Ctrl+C) ends the
    run where it stands; its line says so, with what it left not finished."""
    fake_tool(sandbox, s3)
    write_tasks(sandbox, s3, bucket, ["good", "held", "refused"], refused={"acl": "nope"})
    runner = sandbox.start(RUNNER)
    try:
        wait_for_event(sandbox, "start held", runner)
        for record in ("[child][good][ret=0]", "task: refused, error:"):
            wait_for(lambda: any(m.startswith(record) for _, m in sandbox.log_messages()),
                     f"the record {record!r}", process=runner, shown=sandbox.runner_log)
        runner.send_signal(signal.SIGINT)
        runner.wait(timeout=60)
    finally:
        release(sandbox)
        if runner.poll() is None:
            runner.kill()
            runner.wait()
    (run,) = history(sandbox)
    assert run["how_ended"] == "interrupted"
    assert when(run["started"]) <= when(run["ended"])
    good, held, refused = run["tasks"]
    assert good["outcome"] == "copied" and good["files"] == 3
    assert held["outcome"] == "not finished" and held["ended"] is None and held["slot"] is not None
    assert refused["outcome"] == "checks failed"
    # The next run finds the interrupted one recorded and writes only its own line.
    assert sandbox.run_runner().stdout.endswith(PROMPT)
    assert [r["how_ended"] for r in history(sandbox)] == ["interrupted", "completed"]
