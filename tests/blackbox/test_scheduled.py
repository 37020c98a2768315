"""Scheduled runs as the operator's guide gives them: its Windows command through `cmd /c`
(under wine) and its cron line through `sh -c` with cron's PATH. Nobody types: each must end
by itself after the run, exit status 0 when the check passes, 1 and no run when it fails,
with both programs' console output in log/scheduled.log."""
import os
import pathlib
import re
import subprocess

import pytest

from conftest import RUNNER, WINDOWS_BUILD
from test_guide import example

PROMPT = "Execute finish. Press any key to exit......"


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


@pytest.mark.parametrize("passes", [True, False], ids=["check passes", "check fails"])
def test_scheduled_command_of_the_guide_ends_by_itself(sandbox, s3, passes):
    bucket = s3.new_bucket()
    src = sandbox.root / "src"
    (src / "sub").mkdir(parents=True)
    (src / "sub/a.txt").write_text("scheduled")
    missing = sandbox.root / "missing"
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src if passes else missing)),
                        dedent=False)
    argv, env = scheduled_command(sandbox)
    # Started elsewhere: the command goes to the data folder's place itself.
    r = subprocess.run(argv, cwd=sandbox.root / "bin", env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
    log = sandbox.read_text(sandbox.log / "scheduled.log")
    # The check names the copy tool first.
    assert log.startswith("copy tool: "), log
    log = log.split("\n", 1)[1]
    if passes:
        assert r.returncode == 0, (r, log)
        assert log.startswith("OK task: t1\n1 of 1 enabled tasks pass their checks\n"), log
        assert log.endswith(PROMPT) and "RC may have been destroyed" not in log, log
        assert s3.keys(bucket) == ["sub/a.txt"]
    else:
        assert r.returncode == 1, (r, log)
        assert log.startswith("Error MESSAGE: The src_path is not exist. ---task name: t1\n"), log
        assert PROMPT not in log
        assert s3.keys(bucket) == []
    assert (r.stdout, r.stderr) == (b"", b"")
