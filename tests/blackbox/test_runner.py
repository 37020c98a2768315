"""The batch runner run as a program: dispatch, back-pressure, the copy runner's status file
and reports, top-level failures and the final prompt. The copy tool is a fake (a Python
script first on PATH) where exact output, exit codes or timing matter."""
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import RUNNER, WINDOWS_BUILD, skip_on, wait_for
from test_console import read_until

PROMPT = b"Execute finish. Press any key to exit......"
RECORD_HEAD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - root - (DEBUG|INFO|ERROR) - ")

# Shared head of every fake tool: the task name (from the copy-tool log path), an event
# file in the sandbox, and helpers that watch the shared status file through fd 1.
FAKE_HEAD = """
if "copy" not in args:  # the pre-flight check's calls: the version, a listing
    print("rclone v1.60.1")
    sys.exit(0)
name = os.path.basename(args[args.index("--log-file") + 1])[len("rclone_"):-len(".log")]
EVENTS = os.path.join(os.getcwd(), "events.txt")
def event(text):
    with open(EVENTS, "a") as f:
        f.write(text + "\\n")
def position():
    return os.lseek(1, 0, os.SEEK_CUR)
def size():
    return os.fstat(1).st_size
def wait_until(cond):
    end = time.time() + 60
    while not cond():
        if time.time() > end:
            event(f"timeout {name}")
            sys.exit(9)
        time.sleep(0.01)
event(f"start {name}")
"""


def file_name_refusal(sandbox):
    """The reason given for a task name that cannot be part of a file name; on Windows it
    states the rule."""
    text = "the task name cannot be part of a file name"
    if sandbox.build.name == "windows":
        text += (": a Windows file name holds none of '<', '>', ':', '\"', '/', '\\', '|', '?', "
                 "'*' and no control character, does not end with '.' or a blank, and is no "
                 "device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with or without "
                 "an extension)")
    return text


@pytest.fixture(scope="module")
def bucket(s3):
    return s3.new_bucket()


def write_tasks(sandbox, s3, bucket, names, **overrides):
    src = sandbox.root / "src"
    src.mkdir(exist_ok=True)
    sandbox.write_tasks("".join(s3.task(n, bucket, sandbox.path(src), **overrides) for n in names),
                        dedent=False)
    return src


def events(sandbox):
    p = sandbox.root / "events.txt"
    return p.read_text().splitlines() if p.exists() else []


def messages(sandbox, level=None):
    return [m for lv, m in sandbox.log_messages() if level is None or lv == level]


def test_status_file_holds_each_intervals_output_then_the_last_text(sandbox, s3, bucket):
    # The tool observes its own output file: after each poll (position back at 0) it notes
    # the file's length, so the cuts are seen exactly as they happened.
    sandbox.fake_rclone(FAKE_HEAD + """
os.write(1, b"first interval output\\n")
wait_until(lambda: position() == 0)
event(f"after first poll {size()}")
os.write(1, b"bb\\n")
wait_until(lambda: position() == 0 and size() == 3)
event("second poll cut to 3")
wait_until(lambda: size() == 0)
event("quiet interval empties the file")
os.write(1, b"final line\\r\\nlast\\rend\\n")
""")
    write_tasks(sandbox, s3, bucket, ["t1"], checkers="08", bandwidth="1M")
    r = sandbox.run_runner()
    assert r.returncode == 0
    assert events(sandbox) == ["start t1", "after first poll 22", "second poll cut to 3",
                               "quiet interval empties the file"]
    status = sandbox.status / "t1.log"
    assert status.read_bytes() == b"final line\r\nlast\rend\n"
    info = messages(sandbox, "INFO")
    assert "now start a rclone task:t1" in info
    assert "final line\nlast\nend\n" in info
    assert "[child][t1][ret=0][20] RC has completed!" in info
    conf = "C:/ProgramData/korvane-migration/config/rclone.conf"
    log_file = "C:/ProgramData/korvane-migration/log/rclone/rclone_t1.log"
    assert (f"[t1]command is:rclone --checkers 08 --transfers 4 --progress --stats=2s "
            f"--log-file {log_file} --bwlimit 1M copy {sandbox.path(sandbox.root / 'src')} t1://{bucket}/ "
            f"--config={conf} --local-encoding None") in messages(sandbox, "DEBUG")
    assert r.stdout.endswith(PROMPT)
    assert re.search(r"\[t1\]work Done!\[\d+\.\d+(e-\d+)?\]", "\n".join(messages(sandbox)))


def test_exit_codes_and_status_texts_are_reported_per_task(sandbox, s3, bucket):
    sandbox.fake_rclone(FAKE_HEAD + """
time.sleep(0.3)
if name == "fails":
    os.write(1, b"some error\\n")
    sys.exit(1)
if name == "latin1":
    os.write(1, b"caf\\xe9 \\xff\\n")
""")
    names = ["fails", "quiet", "latin1", "a/b"]
    write_tasks(sandbox, s3, bucket, names)
    r = sandbox.run_runner()
    out = r.stdout.decode()
    assert r.returncode == 0
    assert "[child][fails][ret=1] RC may have been destroyed!\n" in out
    log = sandbox.log_messages()
    assert ("ERROR", "[child][fails][ret=1] RC may have been destroyed!") in log
    assert not any("[child][fails][ret=1][" in m for _, m in log)
    assert "some error\n" not in [m for _, m in log]
    # Exit 0 with nothing written: an empty record, then length 0.
    quiet = [m for _, m in log].index("[child][quiet][ret=0][0] RC has completed!")
    assert log[quiet - 1] == ("INFO", "")
    # Bytes that are not UTF-8 are shown as replacement characters and still completed; on
    # Windows the log cannot hold those either and shows "?" instead of losing the record.
    shown = sandbox.build.unwritable_in_log
    assert ("INFO", f"caf{shown} {shown}\n") in log
    assert ("INFO", "[child][latin1][ret=0][7] RC has completed!") in log
    # A name that cannot be a file name: no tool, nothing written outside the status folder.
    line = f"[rc_work]Exception with task:a/b error:{file_name_refusal(sandbox)}"
    assert ("ERROR", line) in log
    assert line + "\n" in out
    assert "start a/b" not in events(sandbox)
    assert not (sandbox.status / "a").exists()
    assert sorted(p.name for p in sandbox.status.iterdir()) == ["fails.log", "latin1.log",
                                                                "quiet.log"]


def test_names_the_copy_tool_reads_as_syntax_start_no_tool(sandbox, s3, bucket):
    sandbox.fake_rclone(FAKE_HEAD)
    refused = [":local", "x:y", "x,foo", "a!b", "\u00e9", "a+b", "-a"]
    accepted = ["A.b_c-9", "a b", ".x"]
    write_tasks(sandbox, s3, bucket, refused + accepted)
    r = sandbox.run_runner()
    out = r.stdout.decode()
    log = sandbox.log_messages()
    rule = ("the task name cannot name a remote of the copy tool: a remote name holds only "
            "ASCII letters, digits, '_', '-', '.' and blanks, and does not start with '-' or a "
            "blank or end with a blank")
    for name in refused:
        # No Windows file name holds ":": that rule is the one stated there.
        reason = (file_name_refusal(sandbox) if sandbox.build.name == "windows" and ":" in name
                  else rule)
        line = f"[rc_work]Exception with task:{name} error:{reason}"
        assert ("ERROR", line) in log
        assert line + "\n" in out
    assert sorted(events(sandbox)) == sorted(f"start {n}" for n in accepted)
    assert ("INFO", "[child][a b][ret=0][0] RC has completed!") in log
    # The remote definitions still hold every enabled task.
    remotes = sandbox.read_text(sandbox.config / "rclone.conf")
    assert all(f"[{n}]\n" in remotes for n in refused + accepted)


def test_names_windows_keeps_for_devices_or_cannot_end_a_file_name_with(sandbox, s3, bucket):
    sandbox.fake_rclone(FAKE_HEAD)
    windows_only = ["CON", "nul.txt", "Com1", "lpt9.tar.gz", "trail."]
    everywhere = ["CONSOLE", "COM0", "xNUL", "a.b"]
    write_tasks(sandbox, s3, bucket, windows_only + everywhere)
    r = sandbox.run_runner()
    log = sandbox.log_messages()
    refused = windows_only if sandbox.build.name == "windows" else []
    for name in refused:
        line = f"[rc_work]Exception with task:{name} error:{file_name_refusal(sandbox)}"
        assert ("ERROR", line) in log
        assert line + "\n" in r.stdout.decode()
    started = [n for n in windows_only + everywhere if n not in refused]
    assert sorted(events(sandbox)) == sorted(f"start {n}" for n in started)
    # Nothing was written for a refused name, not even to a device.
    assert sorted(p.name for p in sandbox.status.iterdir()) == sorted(f"{n}.log" for n in started)


def test_missing_status_folder_is_reported_and_the_tool_not_started(sandbox, s3, bucket):
    sandbox.fake_rclone(FAKE_HEAD)
    sandbox.status.rmdir()
    write_tasks(sandbox, s3, bucket, ["t1"])
    r = sandbox.run_runner()
    line = ("[rc_work]Exception with task:t1 error:cannot open "
            f"C:/ProgramData/korvane-migration/log/status/t1.log: {sandbox.build.no_such_folder}")
    assert line + "\n" in r.stdout.decode()
    assert ("ERROR", line) in sandbox.log_messages()
    assert events(sandbox) == []
    assert r.stdout.endswith(PROMPT)


def test_copy_tool_that_cannot_be_started_is_reported(sandbox, s3, bucket):
    write_tasks(sandbox, s3, bucket, ["t1"])
    r = sandbox.run_runner(env=sandbox.env_without_copy_tool())
    reason = ("not found on PATH" if sandbox.build.name == "linux" else
              f"not found in {sandbox.path(WINDOWS_BUILD)} or on PATH")
    line = f"[rc_work]Exception with task:t1 error:cannot start rclone: {reason}"
    assert line + "\n" in r.stdout.decode()
    assert ("ERROR", line) in sandbox.log_messages()


def test_windows_copy_tool_is_looked_for_beside_the_runner_then_on_path(sandbox, s3, bucket):
    skip_on(sandbox, "linux", "a program's own folder is searched on Windows only")
    # A runner in a folder of its own, each rclone.exe telling where it is; the working
    # folder (the sandbox) holds a planted one that must never run.
    programs = sandbox.root / "programs"
    programs.mkdir()
    runner = programs / "korvane_migration.exe"
    shutil.copy(WINDOWS_BUILD / "korvane_migration.exe", runner)
    for folder, where in ((programs, "beside"), (sandbox.winbin, "path"), (sandbox.root, "planted")):
        if folder != sandbox.winbin:
            shutil.copy(sandbox.build.standin, folder / "rclone.exe")
        (folder / "rclone.steps").write_text(f"event {where}\n")
    write_tasks(sandbox, s3, bucket, ["t1"])
    env = sandbox.env()
    env["WINEPATH"] = ".;" + env["WINEPATH"]  # "." is the working folder: never searched
    assert sandbox.run(str(runner), "\n", env=env).returncode == 0
    (programs / "rclone.exe").unlink()
    assert sandbox.run(str(runner), "\n", env=env).returncode == 0
    assert events(sandbox) == ["beside", "path"]
    r = sandbox.run(str(runner), "\n", env=dict(env, WINEPATH="."))
    assert (f"[rc_work]Exception with task:t1 error:cannot start rclone: not found in "
            f"{sandbox.path(programs)} or on PATH\n") in r.stdout.decode()
    assert events(sandbox) == ["beside", "path"]


def test_fifth_task_waits_for_the_fourth_alone(sandbox, s3, bucket):
    # t1-t3 stay unfinished until t4's copy has started, so four dispatches are unfinished
    # when t4 is handed out, however slowly the checks run; then they end before t4. The
    # driver must still wait for t4, its last dispatch. The second t4 lingers after them is
    # the time a driver that did not wait would start t5 in.
    sandbox.fake_rclone(FAKE_HEAD + """
def seen(names):
    with open(EVENTS) as f:
        return set(names) <= set(f.read().splitlines())
if name in ("t1", "t2", "t3"):
    wait_until(lambda: seen(["start t4"]))
elif name == "t4":
    wait_until(lambda: seen(["end t1", "end t2", "end t3"]))
    time.sleep(1)
event(f"end {name}")
""")
    write_tasks(sandbox, s3, bucket, ["t1", "t2", "t3", "t4", "t5"])
    r = sandbox.run_runner()
    assert r.returncode == 0
    ev = events(sandbox)
    assert sorted(ev) == sorted([f"{w} t{i}" for i in range(1, 6) for w in ("start", "end")])
    assert max(ev.index(f"end t{i}") for i in (1, 2, 3)) < ev.index("end t4")
    assert ev.index("end t4") < ev.index("start t5")
    main = [m for m in messages(sandbox, "INFO") if m.startswith("[Main]")]
    assert main == [f"[Main]task:t{i} is enabled, now start work!" for i in (1, 2, 3, 4)] + [
        "[Main]waiting for cache to clear...", "[Main]task:t5 is enabled, now start work!"]


def test_killed_worker_counts_as_finished_and_the_run_goes_on(sandbox, s3, bucket):
    if sandbox.build.name == "linux":
        sandbox.fake_rclone(FAKE_HEAD + """
if name == "t4":
    with open("tool.pid", "w") as f:
        f.write(str(os.getpid()))
    with open("worker.pid", "w") as f:
        f.write(str(os.getppid()))
    time.sleep(60)  # ends only when it is ended
else:
    time.sleep(1)
""")
    else:
        # A Linux tool behind the stand-in would outlive it: the stand-in itself is the tool
        # here, and it ends its worker as the task manager would.
        sandbox.fake_steps("event start {name}\nsleep 1000")
        sandbox.fake_steps("pid tool.pid\nsleep 500\nend-parent 9\nsleep 60000", task="t4")
    write_tasks(sandbox, s3, bucket, ["t1", "t2", "t3", "t4", "t5"])
    p = sandbox.start(RUNNER)
    if sandbox.build.name == "linux":
        pid_file = sandbox.root / "worker.pid"
        wait_for(lambda: pid_file.exists() and pid_file.read_text(), "the worker's process id",
                 process=p)
        os.kill(int(pid_file.read_text()), signal.SIGKILL)
    try:
        out = read_until(p.stdout, PROMPT.decode(), guard_seconds=120).encode()
        assert out.endswith(PROMPT), out
        # The killed worker's copy tool does not go on rewriting its status file: it ends
        # with its worker, while the runner still waits for its key (the runner's own end
        # would end it too, and hide that it outlived the worker).
        tool = int((sandbox.root / "tool.pid").read_text())
        wait_for(lambda: not process_runs(tool), "the copy tool to end with its killed worker",
                 timeout=30)
        assert p.poll() is None, "the runner ended before its key"
        rest, _ = p.communicate(b"\n", timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0 and rest == b""
    info = messages(sandbox, "INFO")
    assert "[child][t5][ret=0][0] RC has completed!" in info
    assert "[child][t4][ret=0][0] RC has completed!" not in info
    assert "start t5" in events(sandbox)
    line = f"[Main]task:t4 was not finished: its worker process {sandbox.build.killed_worker}"
    assert line + "\n" in out.decode()
    assert ("ERROR", line) in sandbox.log_messages()


# Workers lost after the last dispatch, while the runner drains its pool. Each killed task's
# copy tool waits for the events named, then ends its own worker as a kill would.
@pytest.mark.parametrize("names, kills", [
    (["k1"], {"k1": []}),                                         # the last task, alone
    (["t1", "k2", "t3", "t4", "t5"], {"k2": ["start t5"]}),       # one of the last four
    (["k1", "k2", "t3"], {"k1": ["start k2"], "k2": ["start k1"]}),  # two at once
], ids=["last task", "among the last four", "two at once"])
def test_worker_lost_after_the_last_dispatch_is_reported(sandbox, s3, bucket, names, kills):
    if sandbox.build.name == "linux":
        sandbox.fake_rclone(FAKE_HEAD + f"""
import signal
awaited = {kills!r}
if name in awaited:
    for text in awaited[name]:
        wait_until(lambda: text in open(EVENTS).read().splitlines())
    os.kill(os.getppid(), signal.SIGKILL)
    time.sleep(60)
""")
    else:
        sandbox.fake_steps("event start {name}")
        for name, awaited in kills.items():
            sandbox.fake_steps("event start {name}\n" + "".join(f"await {t}\n" for t in awaited)
                               + "end-parent 9\nsleep 60000", task=name)
    write_tasks(sandbox, s3, bucket, names)
    r = sandbox.run_runner()
    out = r.stdout.decode()
    assert r.returncode == 0
    assert r.stdout.endswith(PROMPT)
    log = sandbox.log_messages()
    # Every dispatched task ends in exactly one of: its completion, or the line naming it.
    for name in names:
        lost = f"[Main]task:{name} was not finished: its worker process {sandbox.build.killed_worker}"
        completed = f"[child][{name}][ret=0][0] RC has completed!"
        if name in kills:
            assert out.count(lost + "\n") == 1, out
            assert log.count(("ERROR", lost)) == 1
            assert ("INFO", completed) not in log
        else:
            assert log.count(("INFO", completed)) == 1
            assert f"task:{name} was not finished" not in out + sandbox.runner_log()
    assert sorted(events(sandbox)) == sorted(f"start {n}" for n in names)


LOCKED = ("ERROR: another run is in progress on this data folder "
          "(C:/ProgramData/korvane-migration/log/migration.lock)!!!\n")


def hold_copies_until_released(sandbox):
    """Fake tools that say they started, then wait for the line "release" in events.txt."""
    if sandbox.build.name == "linux":
        sandbox.fake_rclone(FAKE_HEAD + """
wait_until(lambda: "release" in open(EVENTS).read().splitlines())
""")
    else:
        sandbox.fake_steps("event start {name}\nawait release")


def wait_for_event(sandbox, text, process):
    wait_for(lambda: text in events(sandbox), f"the event {text!r}", process=process,
             shown=lambda: events(sandbox))


def release(sandbox):
    with open(sandbox.root / "events.txt", "a") as f:
        f.write("release\n")


def data_files(sandbox):
    return {str(p): p.read_bytes() for p in sandbox.data.rglob("*") if p.is_file()}


def test_a_second_run_on_the_data_folder_writes_nothing_and_says_why(sandbox, s3, bucket):
    hold_copies_until_released(sandbox)
    write_tasks(sandbox, s3, bucket, ["t1"])
    first = sandbox.start(RUNNER)
    try:
        wait_for_event(sandbox, "start t1", first)
        before = data_files(sandbox)
        second = sandbox.run_runner()
        assert second.returncode == 0
        assert second.stdout == LOCKED.encode() + PROMPT
        assert data_files(sandbox) == before
        # Neither the check nor the console takes the lock.
        check = sandbox.run(RUNNER, args=["--check"])
        assert check.returncode == 0
        assert check.stdout.decode().endswith("1 of 1 enabled tasks pass their checks\n")
        console = sandbox.run_console("status\nt1\nexit\n")
        assert console.returncode == 0
        assert "get status!" in console.stdout.decode()
        # A scheduled run checks, then finds the run taken: it copies nothing and says so.
        scheduled = sandbox.run(RUNNER, args=["--scheduled"])
        lines = scheduled.stdout.decode().splitlines()
        assert scheduled.returncode == 2, lines
        assert LOCKED.strip() in lines
        assert lines[-1].endswith(" scheduled run ended: the run could not start; exit status 2")
    finally:
        release(sandbox)
    out, _ = first.communicate(b"\n", timeout=120)
    assert first.returncode == 0
    assert out.endswith(PROMPT) and b"another run" not in out
    assert messages(sandbox, "INFO").count("[child][t1][ret=0][0] RC has completed!") == 1
    # Once the run has ended, the next one runs.
    third = sandbox.run_runner()
    assert b"another run" not in third.stdout
    assert messages(sandbox, "INFO").count("[child][t1][ret=0][0] RC has completed!") == 2


def test_a_killed_run_leaves_no_lock_behind(sandbox, s3, bucket):
    hold_copies_until_released(sandbox)
    write_tasks(sandbox, s3, bucket, ["t1"])
    first = sandbox.start(RUNNER)
    wait_for_event(sandbox, "start t1", first)
    first.kill()
    first.wait()
    release(sandbox)
    second = sandbox.run_runner()
    assert second.returncode == 0
    assert b"another run" not in second.stdout
    assert second.stdout.endswith(PROMPT)
    assert events(sandbox).count("start t1") == 2


def process_runs(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("case", ["no task file", "enabled True", "empty input"])
def test_no_enabled_task_is_reported_after_the_pool_ran(sandbox, s3, bucket, case):
    sandbox.fake_rclone(FAKE_HEAD)
    if case != "no task file":
        write_tasks(sandbox, s3, bucket, ["t1"], enabled="True")
    r = sandbox.run_runner(input="" if case == "empty input" else "\n")
    assert r.returncode == 0
    assert r.stdout == b"There is no one task enabled!\n" + PROMPT
    assert messages(sandbox) == ["C:/ProgramData/korvane-migration/config/migrations.conf",
                                 "There is no one task enabled!"]
    assert (sandbox.config / "rclone.conf").exists()
    assert events(sandbox) == []


def test_every_enabled_task_failing_a_check_is_no_missing_task(sandbox, s3, bucket):
    sandbox.fake_rclone(FAKE_HEAD)
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(sandbox.root / "missing")), dedent=False)
    r = sandbox.run_runner()
    assert b"There is no one task enabled!" not in r.stdout
    assert r.stdout.startswith(b"Error MESSAGE: ")
    assert events(sandbox) == []
    assert messages(sandbox, "INFO")[-1] == "[Main]task:t1 is enabled, now start work!"


@pytest.mark.parametrize("locale", ["default", "zh_CN.UTF-8"])
def test_remote_definitions_hold_only_what_their_encoding_can(sandbox, s3, bucket, locale):
    # Wine takes the ANSI code page from the locale: 1252 by default, 936 for zh_CN.
    if locale != "default":
        skip_on(sandbox, "linux", "the file is UTF-8 whatever the locale")
    sandbox.fake_rclone(FAKE_HEAD)
    old = sandbox.config / "rclone.conf"
    old.write_bytes(b"[kept]\r\ntype = s3\r\n\r\n")
    write_tasks(sandbox, s3, bucket, ["t1"], access_key="\u952e")
    env = sandbox.env(sandbox.bin)
    env["LC_ALL"] = "en_US.UTF-8" if locale == "default" else locale
    if sandbox.build.name == "linux":
        env.pop("LC_ALL")
    r = sandbox.run_runner(env=env)
    assert r.returncode == 0
    out = r.stdout.decode()
    if sandbox.build.name == "windows" and locale == "default":
        # The key cannot be written in 1252: the run ends before any check, the file whole.
        assert re.fullmatch(r"ERROR: [^\n]*1252[^\n]*!!!\n" + re.escape(PROMPT.decode()), out), out
        assert old.read_bytes() == b"[kept]\r\ntype = s3\r\n\r\n"
        return
    encoding, end = {"linux": ("utf-8", "\n"), "windows": ("gbk", "\r\n")}[sandbox.build.name]
    expected = ["[kept]", "type = s3", "", "[t1]", "type = s3", "provider = Ceph",
                "access_key_id = \u952e", f"secret_access_key = {s3.secret_key}",
                f"endpoint = {s3.endpoint}", "", ""]
    assert old.read_bytes().decode(encoding) == end.join(expected)
    assert "[Main]task:t1 is enabled, now start work!" in messages(sandbox, "INFO")


@pytest.mark.parametrize("case", ["bad task file", "missing config folder", "missing log folder"])
def test_top_level_failure_line_then_prompt(sandbox, s3, bucket, case):
    sandbox.fake_rclone(FAKE_HEAD)
    write_tasks(sandbox, s3, bucket, ["t1"])
    if case == "bad task file":
        with open(sandbox.config / "migrations.conf", "a") as f:
            f.write("a line that is no entry\n")
    elif case == "missing config folder":
        # The task file is gone with its folder; the remote definitions cannot be written.
        for p in sandbox.config.iterdir():
            p.unlink()
        sandbox.config.rmdir()
    else:
        for d in (sandbox.status, sandbox.rclone_logs):
            d.rmdir()
        sandbox.log.rmdir()
    r = sandbox.run_runner()
    assert r.returncode == 0
    out = r.stdout.decode()
    assert re.fullmatch(r"ERROR: [^\n]+!!!\n" + re.escape(PROMPT.decode()), out), out
    assert events(sandbox) == []
    assert not any(lv == "ERROR" for lv, _ in sandbox.log_messages())
    if case == "missing config folder":
        assert "rclone.conf" in out


def test_log_stays_whole_with_four_workers_writing_long_records(sandbox, s3, bucket):
    # Each tool writes its whole output at once after the first poll, so the logged text
    # of each task is exactly its lines; four processes log such records at the same time.
    sandbox.fake_rclone(FAKE_HEAD + """
time.sleep(0.5)
os.write(1, "".join(f"{name} line {i} \u00e9\\n" for i in range(3000)).encode())
""")
    names = ["w1", "w2", "w3", "w4"]
    # With a folder tree to mark, the directory phases write their records meanwhile.
    src = sandbox.root / "src"
    for i in range(40):
        for j in range(50):
            (src / f"d{i}" / f"e{j}").mkdir(parents=True)
    write_tasks(sandbox, s3, bucket, names, upload_dir="true")
    r = sandbox.run_runner()
    assert r.returncode == 0
    text = sandbox.runner_log()
    body = re.compile(r"^w[1-4] line \d+ \u00e9$")
    bad = [ln for ln in text.split("\n")[:-1] if not (RECORD_HEAD.match(ln) or body.match(ln)
                                                     or ln == "")]
    assert bad == []
    log = messages(sandbox, "INFO")
    for n in names:
        expected = "".join(f"{n} line {i} \u00e9\n" for i in range(3000))
        assert expected in log, n
        assert f"[child][{n}][ret=0][{len(expected)}] RC has completed!" in log


def test_real_copy_tool_uploads_a_tree_and_downloads_a_prefix(sandbox, s3):
    bucket = s3.new_bucket()
    for key in ("down/x.txt", "down/y/z.txt"):
        s3.client.put_object(Bucket=bucket, Key=key, Body=key.encode())
    src = sandbox.root / "my src"
    for rel in ("a.txt", "sub/b.txt", "sub/deeper/c.txt", "with space.txt"):
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(rel)
    target = sandbox.root / "dl"
    (src / "empty folder").mkdir()
    sandbox.write_tasks(s3.task("up", bucket, sandbox.path(src), dest_prefix="/up//p/", upload_dir="true")
                        + s3.task("down", bucket, sandbox.path(target), dest_prefix="down",
                                  reverse="true"), dedent=False)
    r = sandbox.run_runner()  # the real rclone, no fake in the sandbox
    assert r.returncode == 0, r.stdout
    # The prefix reaches the copy tool in normal form; the markers are the local folders.
    assert sorted(s3.keys(bucket, "up/")) == [
        "up/p/", "up/p/a.txt", "up/p/empty folder/", "up/p/sub/", "up/p/sub/b.txt",
        "up/p/sub/deeper/", "up/p/sub/deeper/c.txt", "up/p/with space.txt"]
    assert (target / "x.txt").read_text() == "down/x.txt"
    assert (target / "y/z.txt").read_text() == "down/y/z.txt"
    info = messages(sandbox, "INFO")
    assert any(re.fullmatch(r"\[child\]\[up\]\[ret=0\]\[\d+\] RC has completed!", m) for m in info)
    assert any(re.fullmatch(r"\[child\]\[down\]\[ret=0\]\[\d+\] RC has completed!", m)
               for m in info)
    assert (sandbox.rclone_logs / "rclone_up.log").exists()
    assert any(re.fullmatch(r"\[up\]\[[0-9.e-]+\]Dircopy Done!T2:[0-9.e-]+ T3:[0-9.e-]+", m)
               for m in info)
    assert any(re.fullmatch(r"\[task:up\]\[[0-9.e-]+\]num of dirs is:4", m) for m in info)


def test_dot_pieces_of_the_prefix_name_the_same_folders_for_markers_and_files(sandbox, s3):
    bucket = s3.new_bucket()
    src = sandbox.root / "src"
    (src / "sub").mkdir(parents=True)
    (src / "empty").mkdir()
    (src / "x.txt").write_text("x")
    (src / "sub" / "y.txt").write_text("y")
    sandbox.write_tasks(s3.task("dots", bucket, sandbox.path(src), dest_prefix="./a/./b/.",
                                upload_dir="true"), dedent=False)
    r = sandbox.run_runner()  # the real rclone, no fake in the sandbox
    assert r.returncode == 0, r.stdout
    assert sorted(s3.keys(bucket)) == ["a/b/", "a/b/empty/", "a/b/sub/", "a/b/sub/y.txt",
                                       "a/b/x.txt"]


def test_directory_phase_only_for_uploads_asking_for_it(sandbox, s3, bucket):
    sandbox.fake_rclone(FAKE_HEAD)
    src = sandbox.root / "src"
    (src / "sub").mkdir(parents=True)
    # A file passes the local check, but the scan cannot list it.
    (src / "file.txt").write_text("x")
    sandbox.write_tasks(s3.task("up", bucket, sandbox.path(src), upload_dir="true")
                        + s3.task("down", bucket, sandbox.path(src), upload_dir="true", reverse="true")
                        + s3.task("up-capital", bucket, sandbox.path(src), upload_dir="True")
                        + s3.task("up-file", bucket, sandbox.path(src / "file.txt"), upload_dir="true"),
                        dedent=False)
    r = sandbox.run_runner()
    assert r.returncode == 0
    log = messages(sandbox)

    def phase_lines(name):
        return [m for m in log if m.startswith(f"[task:{name}]get filepath error:")
                or m.startswith(f"[task:{name}][") and "num of dirs is:" in m]

    assert len(phase_lines("up")) == 1
    assert phase_lines("down") == [] and phase_lines("up-capital") == []
    for name in ("down", "up-capital"):
        assert any(m.startswith(f"[{name}]work Done![") for m in log)
        assert f"[child][{name}][ret=0][0] RC has completed!" in log
    # A failed scan: its ERROR line alone, no markers, no done line, and the copy still ends.
    assert phase_lines("up-file") == [
        f"[task:up-file]get filepath error:Cannot list folder {sandbox.path(src / 'file.txt')}: "
        f"{sandbox.build.not_a_folder}"]
    assert ("ERROR", phase_lines("up-file")[0]) in sandbox.log_messages()
    assert not any(m.startswith(("[up-file]work Done!", "[up-file][")) for m in log)
    assert "[child][up-file][ret=0][0] RC has completed!" in log


def test_line_break_in_a_remote_value_stops_the_run_and_keeps_the_remotes(sandbox, s3, bucket):
    sandbox.fake_rclone(FAKE_HEAD)
    old = "[kept]\ntype = local\n\n"
    (sandbox.config / "rclone.conf").write_text(old, encoding="utf-8")
    src = sandbox.root / "src"
    src.mkdir()
    # The continuation line would become a section of the copy tool's own.
    sandbox.write_tasks(s3.task("t1", bucket, str(src),
                                secret_key="SECRETPART\n\t[injected]\n\ttype = local"),
                        dedent=False)
    r = sandbox.run_runner()
    out = r.stdout.decode()
    assert re.fullmatch(r"ERROR: [^\n]+!!!\n" + re.escape(PROMPT.decode()), out), out
    assert "t1" in out and "secret_key" in out
    assert "SECRETPART" not in out and "injected" not in out
    assert (sandbox.config / "rclone.conf").read_text(encoding="utf-8") == old
    assert events(sandbox) == []


# A password may hold "/", "?", "#" and "@": all of it up to the last "@" is hidden.
@pytest.mark.parametrize("endpoint", ["http://UIUSER:PWSECRET@127.0.0.1:1",
                                      "http://UIUSER:PWCCC3/X@127.0.0.1:1",
                                      "http://UIUSER:PW?A#B@PW@127.0.0.1:1"])
def test_user_info_of_an_endpoint_is_never_shown(sandbox, s3, bucket, endpoint):
    sandbox.fake_rclone(FAKE_HEAD)
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(s3.task("t1", bucket, str(src), endpoint=endpoint), dedent=False)
    r = sandbox.run_runner()
    out = r.stdout.decode()
    assert "ERROR MESSAGE: Invalid endpoint: http://***@127.0.0.1:1  ---task name: t1\n" in out, out
    for part in ("UIUSER", "PW"):
        assert part not in out
        assert part not in sandbox.runner_log()
    assert events(sandbox) == []


def test_full_log_disk_loses_records_aloud_and_never_glues_the_next_run_on(sandbox, s3, bucket):
    sandbox.fake_rclone(FAKE_HEAD)
    src = write_tasks(sandbox, s3, bucket, ["t1", "t2", "t3", "t4", "t5", "t6"])
    for d in (sandbox.status, sandbox.rclone_logs):
        d.rmdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(sandbox.log)],
                       stderr=subprocess.PIPE)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs (needs root): {r.stderr.decode().strip()}")
    try:
        for d in (sandbox.status, sandbox.rclone_logs):
            d.mkdir()
        (sandbox.log / "migration.log").write_text("head\n")
        fd = os.open(sandbox.log / "filler", os.O_WRONLY | os.O_CREAT)
        try:  # takes every free byte but what is left of the log's last page
            while os.write(fd, b"f" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        r = sandbox.run_runner()
        assert r.returncode == 0
        err = r.stderr.decode()
        # Once per process at most: the driver and its four workers.
        reports = err.splitlines()
        assert 1 <= len(reports) <= 5, err
        assert all(line.startswith("The log lost a record") for line in reports), err
        assert ("Disk full" if sandbox.build.name == "windows" else "No space left on device") in err
        (sandbox.log / "filler").unlink()
        sandbox.run_runner()
        lines = (sandbox.log / "migration.log").read_text(errors="replace").split("\n")
        # The first run's records were cut; the second run's records each stand on a line
        # of their own.
        assert lines[0] == "head"
        starts = [i for i, line in enumerate(lines)
                  if "C:/ProgramData/korvane-migration/config/migrations.conf" in line]
        assert starts, lines[:5]
        assert RECORD_HEAD.match(lines[starts[-1]]), lines[starts[-1] - 1:starts[-1] + 1]
        assert "[child][t6][ret=0][0] RC has completed!" in messages(sandbox, "INFO")
    finally:
        subprocess.run(["umount", str(sandbox.log)])
