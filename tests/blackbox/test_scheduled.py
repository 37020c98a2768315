"""Scheduled runs as the operator's guide gives them: its Windows command through `cmd /c`
(under wine) and its cron line through `sh -c` with cron's PATH. Nobody types: the scheduled
run checks every task, copies those that pass, verifies what it copied and ends by itself,
exit status 0 only when every task is copied and verified, with its output and its dated
lines in log/scheduled.log."""
import os
import pathlib
import re
import subprocess

import pytest

from conftest import RUNNER, WINDOWS_BUILD
from test_guide import example

DATED = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d scheduled run "


def scheduled_command(sandbox):
    """The guide's scheduled command for this build, as an argument vector, and its env."""
    if sandbox.build.name == "windows":
        line = example("scheduled cmd").strip()
        inner = re.fullmatch(r'cmd /c "(.*)"', line).group(1)
        env = sandbox.env()
        # The programs found by name, as the MSI puts their folder on PATH.
        env["WINEPATH"] += ";" + sandbox.path(WINDOWS_BUILD)
        return sandbox.build.command("cmd") + ["/c", inner], env
    line = example("scheduled cron").strip()
    command = line.split(None, 5)[5].replace("/srv/korvane", str(sandbox.root))
    bin_folder = pathlib.Path(RUNNER).parent
    env = {"PATH": f"{bin_folder}:/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root"),
           "SHELL": "/bin/sh"}
    return ["/bin/sh", "-c", command], env


@pytest.mark.parametrize("failing", [False, True], ids=["all pass", "one fails among passing"])
def test_scheduled_command_of_the_guide_copies_every_task_that_passes(sandbox, s3, failing):
    buckets = {name: s3.new_bucket() for name in ("t1", "t3")}
    src = sandbox.root / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub/a.txt").write_text("scheduled")
    tasks = s3.task("t1", buckets["t1"], sandbox.path(src))
    if failing:  # its bucket is missing
        tasks += s3.task("bad", buckets["t1"] + "-missing", sandbox.path(src))
    tasks += s3.task("t3", buckets["t3"], sandbox.path(src), upload_dir="true")
    sandbox.write_tasks(tasks, dedent=False)
    argv, env = scheduled_command(sandbox)
    # Started elsewhere: the command goes to the data folder's place itself.
    r = subprocess.run(argv, cwd=sandbox.root / "bin", env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
    assert (r.stdout, r.stderr) == (b"", b"")
    log = sandbox.read_text(sandbox.log / "scheduled.log").splitlines()
    assert re.fullmatch(DATED + "started", log[0]), log
    assert log[1].startswith("copy tool: "), log
    assert f"2 of {3 if failing else 2} enabled tasks pass their checks" in log, log
    assert "2 of 2 enabled tasks verified" in log, log
    assert "VERIFIED task: t1: 1 files, 9 bytes, 0 markers" in log, log
    assert "VERIFIED task: t3: 1 files, 9 bytes, 2 markers" in log, log
    if failing:
        assert r.returncode == 1, log
        assert "ADVISE: Please check whether dest_bucket[" + buckets["t1"] + "-missing] exists " \
               "of task: bad" in log, log
        end = "ended: 2 of 3 tasks copied and verified; not: bad (checks failed); exit status 1"
    else:
        assert r.returncode == 0, log
        end = "ended: 2 of 2 tasks copied and verified; exit status 0"
    assert re.fullmatch(DATED + re.escape(end), log[-1]), log
    assert s3.keys(buckets["t1"]) == ["sub/a.txt"]
    assert s3.keys(buckets["t3"]) == ["/", "sub/", "sub/a.txt"]
    # The failing task never reached the run; the dated lines are in the runner log too.
    messages = [m for _, m in sandbox.log_messages()]
    assert "[Main]task:bad is enabled, now start work!" not in messages
    assert any(re.fullmatch(DATED + re.escape(end), m) for m in messages)
    assert not any("Press any key" in line for line in log)


def test_a_copy_that_fails_is_not_verified_and_fails_the_night(sandbox, s3):
    bucket = s3.new_bucket()
    src = sandbox.root / "src"
    src.mkdir()  # empty: a copy that did nothing is complete
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src))
                        + s3.task("t2", bucket, sandbox.path(src)), dedent=False)
    # Answers the version and the check's listings; the copy of t2 fails.
    sandbox.fake_rclone("""
if args == ["version"]:
    print("rclone v1.60.1")
elif "copy" in args and any(a.startswith("t2:") for a in args):
    sys.exit(3)
""")
    r = sandbox.run(RUNNER, args=["--scheduled"], timeout=300)
    out = r.stdout.decode().splitlines()
    assert r.returncode == 1, out
    assert "2 of 2 enabled tasks pass their checks" in out
    assert "[child][t2][ret=3] RC may have been destroyed!" in out
    # Only the copy that ended well is verified.
    assert "1 of 1 enabled tasks verified" in out and not any("task: t2:" in l for l in out)
    end = "ended: 1 of 2 tasks copied and verified; not: t2 (copy failed); exit status 1"
    assert re.fullmatch(DATED + re.escape(end), out[-1]), out
