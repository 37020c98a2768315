"""The runner's pre-flight check (--check) and the options of both programs: the checks
of every enabled task without a copy, their reports in task-file order, the exit status."""
import http.server
import json
import os
import shutil
import signal
import subprocess
import threading
import time

import pytest

from conftest import CONSOLE, DATA, RUNNER, skip_on, wait_for

PROMPT = "Execute finish. Press any key to exit......"

# A copy tool that answers "rclone version" and reads every end; each listing is recorded in
# calls.jsonl beside it, with the mode and text of the remote definitions file it was given.
FAKE_TOOL = """
import json
if args == ["version"]:
    print("rclone v1.60.1\\n- os/version: fake")
    sys.exit(0)
config = next(a[len("--config="):] for a in args if a.startswith("--config="))
with open(config, encoding="utf-8", newline="") as f:
    record = {"args": args, "mode": os.stat(config).st_mode & 0o777, "config": f.read()}
with open(os.path.join(os.path.dirname(sys.argv[0]), "calls.jsonl"), "a") as f:
    f.write(json.dumps(record) + "\\n")
"""


def run(sandbox, program, *args, input=b""):
    return sandbox.run(program, input=input, timeout=180, args=args)


def files(sandbox):
    """The sandbox's files and the data folder's (a wine prefix holds wine's own besides)."""
    found = {p for p in sandbox.root.rglob("*") if sandbox.prefix not in p.parents}
    found |= set(sandbox.data.rglob("*"))
    return sorted(str(p.relative_to(sandbox.root)) for p in found if p != sandbox.prefix)


def error_messages(sandbox):
    return sorted(m for level, m in sandbox.log_messages() if level == "ERROR")


@pytest.fixture(scope="module")
def bucket(s3):
    return s3.new_bucket()


def mixed_tasks(s3, bucket, src):
    """One task of every kind of check result, and a disabled task that would fail."""
    closed = subprocess.check_output([os.path.join(os.path.dirname(__file__), "../../scripts/free-port")],
                                     text=True).strip()
    cases = [
        ("ok_upload", {}),
        ("no_folder", {"src_path": src + "-missing"}),
        ("ok_download", {"reverse": "true", "src_path": src + "-new"}),
        ("no_endpoint", {"endpoint": f"http://127.0.0.1:{closed}", "acl": "Private"}),
        ("forbidden", {"access_key": s3.other_access_key, "secret_key": s3.other_secret_key}),
        ("no_bucket", {"dest_bucket": bucket + "-missing"}),
        ("bad_prefix", {"dest_prefix": "a/../b"}),
        ("bad_acl", {"acl": "Private"}),
        ("bad_class", {"storage_class": "standard"}),
        ("bad_numbers", {"checkers": "abc"}),
        ("zero_transfers", {"transfers": "-0"}),
        ("bad_mode", {"conflict_mode": ""}),
        ("off", {"enabled": "false", "src_path": src + "-missing"}),
    ]
    return "".join(s3.task(name, bucket, keys.pop("src_path", src), **keys)
                   for name, keys in cases)


def test_check_reports_like_a_run_and_writes_only_the_log(sandbox, s3, bucket):
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(mixed_tasks(s3, bucket, sandbox.path(src)), dedent=False)
    (sandbox.root / "tmp").mkdir()
    before = files(sandbox)

    env = sandbox.env(sandbox.bin)
    if sandbox.build.name == "linux":  # wine keeps files of its own there
        env["TMPDIR"] = str(sandbox.root / "tmp")
    check = sandbox.run(RUNNER, timeout=180, args=["--check"], env=env)
    assert check.returncode == 1, check.stderr
    out = check.stdout.decode().splitlines()
    log_file = str((sandbox.log / "migration.log").relative_to(sandbox.root))
    assert files(sandbox) == sorted(before + [log_file])
    assert not any(sandbox.root.rglob("korvane-check-*"))  # its temporary folder is gone
    assert out[0].startswith("copy tool: rclone v1.60")
    out = out[1:]
    assert out[-1] == "2 of 12 enabled tasks pass their checks"
    assert [line for line in out if line.startswith("OK task: ")] == ["OK task: ok_upload",
                                                                      "OK task: ok_download"]
    assert out[0] == "OK task: ok_upload"
    assert out[1].startswith("Error MESSAGE: The src_path is not exist. ---task name: no_folder")
    assert out[3] == "OK task: ok_download"
    assert out[4].startswith("ERROR MESSAGE: Could not connect to the endpoint URL")
    assert out[5].startswith("ADVISE: Please check the endpoint[http://127.0.0.1:")
    assert "ERROR MESSAGE: Invalid acl value. ---task name: no_endpoint" not in out
    check_log = sandbox.log_messages()
    check_errors = error_messages(sandbox)
    assert len(check_errors) == 10
    assert ("INFO", "2 of 12 enabled tasks pass their checks") in check_log

    (sandbox.log / "migration.log").unlink()
    sandbox.fake_rclone("open(os.path.join(os.getcwd(), 'rclone-started'), 'w').close()\n")
    ran = run(sandbox, RUNNER, input=b"\n")
    assert ran.returncode == 0
    assert (sandbox.root / "rclone-started").exists()
    report_lines = [line for line in out[:-1] if not line.startswith("OK task: ")]
    assert ran.stdout.decode() == "".join(line + "\n" for line in report_lines) + PROMPT
    assert error_messages(sandbox) == check_errors


@pytest.mark.parametrize("case, tasks, status, last", [
    ("all pass, the disabled one is not checked", "good+off", 0,
     "1 of 1 enabled tasks pass their checks"),
    ("no task file", None, 2, "ERROR: there is no task file at {data}/config/migrations.conf!!!"),
    ("no enabled task", "off", 1, "There is no one task enabled!"),
    ("a section without a key", "good+broken", 2,
     "ERROR: C:/ProgramData/korvane-migration/config/migrations.conf: "
     "section [broken] has no key 'enabled'!!!"),
    ("two enabled tasks of one name: the run would stop at rclone.conf", "good+twin", 2,
     "ERROR: C:/ProgramData/korvane-migration/config/rclone.conf: section [good] added twice: "
     "two enabled tasks bear this name!!!"),
])
def test_exit_status(sandbox, s3, bucket, case, tasks, status, last):
    src = sandbox.root / "src"
    src.mkdir()
    if tasks:
        text = s3.task("off", bucket, "", enabled="false", acl="bad")
        if "good" in tasks:
            text = s3.task("good", bucket, sandbox.path(src)) + text
        if "broken" in tasks:
            text += "[broken]\nname = broken\n"
        if "twin" in tasks:
            text += s3.task("good", bucket, sandbox.path(src)).replace("[good]", "[twin]")
        sandbox.write_tasks(text, dedent=False)
    r = run(sandbox, RUNNER, "--check")
    assert r.returncode == status, case
    out = r.stdout.decode().splitlines()
    data = (DATA if sandbox.build.name == "windows"
            else f"{sandbox.root}/C:/ProgramData/korvane-migration")
    assert out[-1] == last.format(data=data)
    if status != 0:
        assert len(out) == 1, case
    assert not (sandbox.config / "rclone.conf").exists()


@pytest.mark.parametrize("key, value", [("name", "e1\0evil"), ("checkers", "4\0\0")])
def test_a_nul_byte_in_the_task_file_fails_the_reading(sandbox, s3, bucket, key, value):
    src = sandbox.root / "src"
    src.mkdir()
    overrides = {key: value} if key != "name" else {}
    text = s3.task("t0", bucket, sandbox.path(src)) + s3.task(
        value if key == "name" else "e1", bucket, sandbox.path(src), **overrides)
    sandbox.write_tasks(text, dedent=False)
    line = text[:text.index("\0")].count("\n") + 1
    failure = (f"ERROR: C:/ProgramData/korvane-migration/config/migrations.conf, line {line}: "
               "a NUL byte!!!")
    sandbox.fake_rclone("open(os.path.join(os.getcwd(), 'rclone-started'), 'w').close()\n")
    check = run(sandbox, RUNNER, "--check")
    assert check.returncode == 2
    assert check.stdout.decode() == failure + "\n"
    ran = run(sandbox, RUNNER, input=b"\n")
    assert ran.returncode == 0
    assert ran.stdout.decode() == failure + "\n" + PROMPT
    assert not (sandbox.config / "rclone.conf").exists()
    assert not (sandbox.root / "rclone-started").exists()


class HoldingEndpoint(http.server.ThreadingHTTPServer):
    """An S3 stand-in on 127.0.0.1 that answers HeadBucket with 200, but holds every request
    until 16 were held at once (or every request has arrived) and then no new one arrived for
    a while, and counts how many it held at once. The request for the bucket "first" is
    answered only after every other one."""
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, total):
        super().__init__(("127.0.0.1", 0), HoldingHandler)
        self.total = total
        self.lock = threading.Condition()
        self.held = self.most_held = self.arrived = self.answered = 0
        self.last_arrival = time.monotonic()


class HoldingHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_HEAD(self):
        server = self.server
        with server.lock:
            server.held += 1
            server.arrived += 1
            server.most_held = max(server.most_held, server.held)
            server.last_arrival = time.monotonic()
            # Waits for the 16th request however slowly the checks start; the quiet second
            # after it gives a 17th, were one sent at once, the time to arrive.
            server.lock.wait_for(
                lambda: (server.most_held >= 16 or server.arrived == server.total)
                and time.monotonic() - server.last_arrival > 1.0, timeout=60)
            if self.path.startswith("/first"):
                server.lock.wait_for(lambda: server.answered == server.total - 1, timeout=30)
            server.held -= 1
            server.answered += 1
            server.lock.notify_all()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def wake_holders(server, stop):
    while not stop.is_set():
        with server.lock:
            server.lock.notify_all()
        time.sleep(0.05)


def test_sixteen_tasks_are_checked_at_once_and_reported_in_order(sandbox, s3):
    sandbox.fake_rclone(FAKE_TOOL)
    server = HoldingEndpoint(total=20)
    stop = threading.Event()
    threads = [threading.Thread(target=server.serve_forever, daemon=True),
               threading.Thread(target=wake_holders, args=(server, stop), daemon=True)]
    for t in threads:
        t.start()
    try:
        endpoint = f"http://127.0.0.1:{server.server_address[1]}"
        names = [f"t{i:02}" for i in range(1, 21)]
        sandbox.write_tasks("".join(
            s3.task(n, "first" if n == "t01" else f"bucket-{n}", "", endpoint=endpoint,
                    reverse="true")
            for n in names), dedent=False)
        r = run(sandbox, RUNNER, "--check")
    finally:
        stop.set()
        server.shutdown()
        server.server_close()
    assert r.returncode == 0, r.stdout
    assert server.most_held == 16
    out = r.stdout.decode().splitlines()
    assert out[0].startswith("copy tool: rclone v1.60.1 (")
    assert out[1:] == [f"OK task: {n}" for n in names] + [
        "20 of 20 enabled tasks pass their checks"]


@pytest.mark.parametrize("program, name", [(RUNNER, "korvane_migration"), (CONSOLE, "pelnix")])
def test_help_and_version(sandbox, program, name):
    before = files(sandbox)
    version = run(sandbox, program, "--version")
    assert version.returncode == 0
    assert version.stdout.decode().startswith(name + " ")
    usage = run(sandbox, program, "ignored", "--help")
    assert usage.returncode == 0
    assert usage.stdout.decode().startswith("Usage:\n")
    assert f"{name} --version" in usage.stdout.decode()
    assert files(sandbox) == before

# A copy tool that answers "rclone version", then, in every listing, leaves the file
# "listing" beside it and hangs until the process that started it is gone (under wine: the
# stand-in, which the check stops).
HANGING_TOOL = """
if args == ["version"]:
    print("rclone v1.60.1")
    sys.exit(0)
open(os.path.join(os.path.dirname(sys.argv[0]), "listing"), "w").close()
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.1)
"""


def check_lines(sandbox, env=None):
    r = sandbox.run(RUNNER, timeout=180, args=["--check"], env=env)
    return r.returncode, r.stdout.decode().splitlines()


def refusal(out, name):
    """The two lines of the task's failing check."""
    at = [i for i, line in enumerate(out) if line.endswith(f" ---task name: {name}")]
    assert at, "\n".join(out)
    return out[at[0]], out[at[0] + 1]


def test_the_copy_tool_reads_both_ends_as_the_run_passes_them(sandbox, s3, bucket):
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(
        s3.task("up", bucket, sandbox.path(src), dest_prefix="/a//b/", acl="private",
                conflict_mode="overwrite", bandwidth="10M")
        + s3.task("down", bucket, sandbox.path(sandbox.root / "new"), reverse="true",
                  storage_class="GLACIER"), dedent=False)
    sandbox.fake_rclone(FAKE_TOOL)
    status, out = check_lines(sandbox)
    assert status == 0, out
    found = sandbox.winbin / "rclone.exe" if sandbox.build.name == "windows" else sandbox.bin / "rclone"
    assert out[0] == f"copy tool: rclone v1.60.1 ({sandbox.path(found)})"

    calls = [json.loads(line) for line in (sandbox.bin / "calls.jsonl").read_text().splitlines()]
    counts = ["--checkers", "8", "--transfers", "4"]
    rest = ["--local-encoding", "None", "--contimeout", "5s", "--timeout", "5s",
            "--low-level-retries", "1"]
    up = counts + ["--bwlimit", "10M", "lsf", "--max-depth", "1"]
    up_options = ["--s3-acl=private", "--no-check-dest", "--config=*"] + rest
    down = counts + ["lsf", "--max-depth", "1"]
    # (the stand-in of the Windows build hands the Linux program Linux paths)
    assert sorted(["--config=*" if a.startswith("--config=") else a for a in call["args"]]
                  for call in calls) == sorted([
        up + [str(src)] + up_options,
        up + [f"up://{bucket}/a/b"] + up_options,
        down + [f"down://{bucket}/", "--config=*"] + rest,
        down + [str(sandbox.root / "new"), "--config=*"] + rest,
    ])
    for call in calls:
        assert "[up]\n" in call["config"].replace("\r\n", "\n")
        assert f"secret_access_key = {s3.secret_key}" in call["config"]
        if sandbox.build.name == "linux":
            assert call["mode"] == 0o600
    assert not (sandbox.config / "rclone.conf").exists()
    assert not any(os.path.exists(a[len("--config="):]) for call in calls for a in call["args"]
                   if a.startswith("--config="))


def run_reason(sandbox, name, env=None):
    """The reason with which a run's copy runner refuses the task."""
    r = sandbox.run_runner(env=env)
    head = f"[rc_work]Exception with task:{name} error:"
    lines = [line for line in r.stdout.decode().splitlines() if line.startswith(head)]
    assert len(lines) == 1, r.stdout
    return lines[0][len(head):]


def test_a_copy_tool_that_cannot_be_found_fails_every_task_with_what_to_do(sandbox, s3, bucket):
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src))
                        + s3.task("t2", bucket, sandbox.path(src), reverse="true"), dedent=False)
    env = sandbox.env_without_copy_tool()
    status, out = check_lines(sandbox, env)
    assert status == 1, out
    reason = run_reason(sandbox, "t1", env)  # the reason a run meets
    assert out[0] == f"copy tool: cannot be started: {reason}"
    for name in ("t1", "t2"):
        assert refusal(out, name) == (
            f"ERROR MESSAGE: The copy tool cannot be started: {reason} ---task name: {name}",
            "ADVISE: Please install rclone and put it on PATH (on Windows: on PATH or beside "
            f"korvane_migration.exe) of task: {name}")
    assert out[-1] == "0 of 2 enabled tasks pass their checks"


@pytest.mark.parametrize("case, keys, env, reason, advice", [
    ("AWS_CA_BUNDLE set", {}, {"AWS_CA_BUNDLE": "ca.pem"},
     'Failed to create file system for "t1://{bucket}/": NewSession: LoadCustomCABundleError: '
     "failed to load custom CA bundle PEM file",
     "ADVISE: Please remove the variable AWS_CA_BUNDLE from the environment the runner starts "
     "in: rclone cannot load the CA bundle it names, so the copy would fail the same for the "
     "{role}[{end}] of task: t1"),
    ("checkers the tool cannot read", {"checkers": "008"}, {},
     'Fatal error: invalid argument "008" for "--checkers" flag: strconv.ParseInt: parsing '
     '"008": invalid syntax',
     "ADVISE: Please check what rclone reports for the {role}[{end}]: the copy would meet "
     "the same of task: t1"),
])
def test_what_the_copy_tool_itself_refuses_fails_the_task(sandbox, s3, bucket, case, keys, env,
                                                           reason, advice):
    src = sandbox.root / "src"
    src.mkdir()
    (sandbox.root / "ca.pem").write_text("no certificate\n")
    end = f"t1://{bucket}/" if env else sandbox.path(src)
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src), **keys), dedent=False)
    env = dict(sandbox.env(sandbox.bin), **{k: str(sandbox.root / v) for k, v in env.items()})
    status, out = check_lines(sandbox, env)
    assert status == 1, case
    role = "destination" if "://" in end else "source"
    assert refusal(out, "t1") == (
        f"ERROR MESSAGE: rclone cannot read the {role}[{end}]: {reason.format(bucket=bucket)} "
        "---task name: t1",
        advice.format(role=role, end=end))
    assert ("ERROR", f"task: t1, error: rclone cannot read the {role}[{end}]: "
            f"{reason.format(bucket=bucket)}.") in sandbox.log_messages()


def test_a_name_that_the_run_refuses_fails_the_check_with_its_reason(sandbox, s3, bucket):
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(s3.task("photos:2024", bucket, sandbox.path(src)), dedent=False)
    status, out = check_lines(sandbox)
    assert status == 1
    reason = run_reason(sandbox, "photos:2024")
    # Linux: the remote-name rule; Windows: the file-name rule, which comes first.
    assert ("cannot be part of a file name" if sandbox.build.name == "windows"
            else "cannot name a remote of the copy tool") in reason
    assert refusal(out, "photos:2024") == (
        f"ERROR MESSAGE: {reason} ---task name: photos:2024",
        "ADVISE: Please check the name[photos:2024] of task: photos:2024")


def test_misspelt_keys_fail_their_task_and_other_unknown_keys_are_noted(sandbox, s3, bucket):
    src = sandbox.root / "src"
    src.mkdir()
    path = sandbox.path(src)

    def section(name, *lines):
        return f"[{name}]\nname = {name}\nsrc_path = {path}\n" + "".join(l + "\n" for l in lines)

    keys = s3.task("x", bucket, path)
    defaults = "".join(line + "\n" for line in keys.splitlines()[1:]
                       if not line.startswith(("name ", "src_path ")))
    sandbox.write_tasks(
        "[DEFAULT]\n" + defaults + "colour = blue\n"
        + section("stopped", "enabeld = false")
        + section("bucket", "dest_bukcet = other")
        + section("markers", "upload-dir = true")
        + section("noted", "note = moved 100%% of it"), dedent=False)
    status, out = check_lines(sandbox)
    assert status == 1, out
    assert out[1] == "NOTE: key 'colour' of section [DEFAULT] is no task-file key and is ignored"
    for name, key, meant in (("stopped", "enabeld", "enabled"), ("bucket", "dest_bukcet", "dest_bucket"),
                             ("markers", "upload-dir", "upload_dir")):
        message = f"Unknown key '{key}' in section [{name}]: did you mean '{meant}'?"
        assert refusal(out, name) == (
            f"ERROR MESSAGE: {message} ---task name: {name}",
            f"ADVISE: Please correct the key '{key}' in section [{name}] of task: {name}")
        assert ("ERROR", f"task: {name}, error: {message}") in sandbox.log_messages()
    at = out.index("OK task: noted")
    assert out[at - 1] == "NOTE: key 'note' of section [noted] is no task-file key and is ignored"
    assert out[-1] == "1 of 4 enabled tasks pass their checks"


@pytest.mark.parametrize("program, args, refusal", [
    (RUNNER, ["--chek"], "Unknown option: --chek"),
    (RUNNER, ["x", "-", "--check"], "Unknown option: -"),
    (CONSOLE, ["--versoin"], "Unknown option: --versoin"),
    (CONSOLE, ["-h"], "Unknown option: -h"),
    # One mode at a time: two are a usage fault, whichever they are.
    (RUNNER, ["--check", "--verify"],
     "Options --check and --verify cannot be given together: give one of them"),
    (RUNNER, ["--scheduled", "x", "--check"],
     "Options --scheduled and --check cannot be given together: give one of them"),
    (RUNNER, ["--verify", "--help"],
     "Options --verify and --help cannot be given together: give one of them"),
    (CONSOLE, ["--watch", "--overview"],
     "Options --watch and --overview cannot be given together: give one of them"),
    (CONSOLE, ["--version", "--help"],
     "Options --version and --help cannot be given together: give one of them"),
    # A task is named after --task, and only for a mode that takes tasks up.
    (RUNNER, ["--check", "--task"], "Option --task needs a task name after it"),
    (RUNNER, ["--version", "--task", "t1"],
     "Option --task goes with a run, --check, --verify or --scheduled, not with --version"),
    (CONSOLE, ["--task", "t1"], "Unknown option: --task"),
])
def test_an_unknown_option_or_two_modes_are_refused_before_anything_is_done(sandbox, program,
                                                                            args, refusal):
    sandbox.fake_rclone("open(os.path.join(os.getcwd(), 'rclone-started'), 'w').close()\n")
    before = files(sandbox)
    r = sandbox.run(program, input=b"status\nt1\n\n", args=args)
    assert r.returncode == 2
    assert r.stdout == b""
    usage = run(sandbox, program, "--help").stdout
    assert r.stderr.replace(b"\r\n", b"\n") == f"{refusal}\n".encode() + usage
    assert files(sandbox) == before  # no log, no copy


@pytest.mark.parametrize("program, args", [
    (RUNNER, ["--check"]), (RUNNER, ["--verify"]), (RUNNER, ["--scheduled"]),
    (CONSOLE, ["--overview"]), (CONSOLE, ["--watch"]),
])
def test_a_missing_data_folder_is_named_with_the_working_folder(sandbox, program, args):
    shutil.rmtree(sandbox.data)
    r = sandbox.run(program, args=args, timeout=120)
    out = r.stdout.decode().replace("\r\n", "\n").splitlines()
    if sandbox.build.name == "windows":
        where = f"C:/ProgramData/korvane-migration (working folder: {sandbox.path(sandbox.root)})"
    else:
        where = f"{sandbox.root}/C:/ProgramData/korvane-migration (working folder: {sandbox.root})"
    failure = f"ERROR: there is no data folder at {where}!!!"
    assert r.returncode == 2, out
    # The scheduled run dates its start and end around the check's line.
    assert (out[1:2] if "--scheduled" in args else out) == [failure], out
    assert not sandbox.data.exists()


def slip_tasks(s3, bucket, src):
    """A task of each slip that turns a task around, and one without a slip; the misspelt key
    leaves its task to DEFAULT's upload_dir."""
    return "".join([
        "[DEFAULT]\nupload_dir = false\n",
        s3.task("ok", bucket, src),
        s3.task("revcase", bucket, src, reverse="True"),
        s3.task("dircase", bucket, src, upload_dir="yes"),
        s3.task("offcase", bucket, src, enabled="True"),
        s3.task("zero", bucket, src, reverse="0"),
        s3.task("keycase", bucket, src).replace("upload_dir = false", "upload-dir = true"),
    ])


SLIP_REPORTS = {
    "revcase": ("ERROR MESSAGE: reverse = 'True' is read as false: only 'true' is true "
                "---task name: revcase",
                "ADVISE: Please write true or false for reverse of task: revcase"),
    "dircase": ("ERROR MESSAGE: upload_dir = 'yes' is read as false: only 'true' is true "
                "---task name: dircase",
                "ADVISE: Please write true or false for upload_dir of task: dircase"),
    "offcase": ("ERROR MESSAGE: enabled = 'True' is read as false: only 'true' is true "
                "---task name: offcase",
                "ADVISE: Please write true or false for enabled of task: offcase"),
    "zero": ("ERROR MESSAGE: reverse = '0' is read as false: only 'true' is true "
             "---task name: zero",
             "ADVISE: Please write true or false for reverse of task: zero"),
    "keycase": ("ERROR MESSAGE: Unknown key 'upload-dir' in section [keycase]: did you mean "
                "'upload_dir'? ---task name: keycase",
                "ADVISE: Please correct the key 'upload-dir' in section [keycase] of task: "
                "keycase"),
}


@pytest.mark.parametrize("mode, last", [
    ("--check", "1 of 5 enabled tasks pass their checks; "
                "1 more with enabled neither 'true' nor 'false'"),
    ("--verify", "1 of 5 enabled tasks verified; 1 more with enabled neither 'true' nor 'false'"),
])
def test_check_and_verify_report_the_slips_that_turn_a_task_around(sandbox, s3, bucket, mode,
                                                                   last):
    src = sandbox.root / "src"
    src.mkdir()  # empty: the task without a slip verifies before any run
    sandbox.write_tasks(slip_tasks(s3, bucket, sandbox.path(src)), dedent=False)
    r = run(sandbox, RUNNER, mode)
    out = r.stdout.decode().splitlines()
    assert r.returncode == 1, out
    assert out[-1] == last
    for name, lines in SLIP_REPORTS.items():
        assert refusal(out, name) == lines
        message = lines[0][len("ERROR MESSAGE: "):-len(f" ---task name: {name}")]
        assert ("ERROR", f"task: {name}, error: {message}") in sandbox.log_messages()
    # Each slip stands alone, in task-file order; the task without one is checked or verified.
    body = [line for line in out if not line.startswith("copy tool: ")][:-1]
    ok = "OK task: ok" if mode == "--check" else "VERIFIED task: ok: 0 files, 0 bytes, 0 markers"
    assert body == [ok] + [line for name in ("revcase", "dircase", "offcase", "zero", "keycase")
                           for line in SLIP_REPORTS[name]]


@pytest.mark.parametrize("mode", ["--check", "--verify"])
@pytest.mark.parametrize("key, meant", [("upload_dri", "upload_dir"), ("dst_buckt", "dest_bucket")],
                         ids=["letters swapped", "two edits away"])
def test_a_key_misspelt_in_default_fails_the_task(sandbox, s3, bucket, mode, key, meant):
    src = sandbox.root / "src"
    src.mkdir()
    # Every key is in the task's own section; DEFAULT holds the misspelt one alone.
    sandbox.write_tasks(f"[DEFAULT]\n{key} = x\n" + s3.task("t1", bucket, sandbox.path(src)),
                        dedent=False)
    status = run(sandbox, RUNNER, mode)
    out = status.stdout.decode().splitlines()
    assert status.returncode == 1, out
    assert refusal(out, "t1") == (
        f"ERROR MESSAGE: Unknown key '{key}' in section [DEFAULT]: did you mean '{meant}'? "
        "---task name: t1",
        f"ADVISE: Please correct the key '{key}' in section [DEFAULT] of task: t1")
    assert "OK task: t1" not in out and not any(l.startswith("VERIFIED") for l in out)


def test_a_copy_tool_whose_version_fails_is_not_usable(sandbox, s3, bucket):
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src)), dedent=False)
    sandbox.fake_rclone("""
if args == ["version"]:
    print("2024/05/02 14:03:07 Fatal error: unknown command \\"version\\" for \\"rclone\\"")
    sys.exit(1)
""")  # every listing reads
    status, out = check_lines(sandbox)
    assert status == 1, out
    reason = 'rclone version: Fatal error: unknown command "version" for "rclone"'
    assert out[0] == f"copy tool: cannot be started: {reason}"
    assert refusal(out, "t1")[0] == (
        f"ERROR MESSAGE: The copy tool cannot be started: {reason} ---task name: t1")
    assert out[-1] == "0 of 1 enabled tasks pass their checks"


def test_a_copy_tool_that_does_not_end_is_stopped_in_time(sandbox, s3, bucket):
    sandbox.fake_rclone(HANGING_TOOL)
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src)), dedent=False)
    started = time.monotonic()
    status, out = check_lines(sandbox)
    elapsed = time.monotonic() - started
    assert status == 1
    assert refusal(out, "t1")[0] == (f"ERROR MESSAGE: rclone cannot read the source[{sandbox.path(src)}]: "
                                     "no end within 30.0 s (stopped) ---task name: t1")
    assert 30 <= elapsed < 90


def test_the_copy_tools_line_shows_no_secret_key(sandbox, s3, bucket):
    sandbox.fake_rclone("""
if args == ["version"]:
    print("rclone v1.60.1")
    sys.exit(0)
config = next(a[len("--config="):] for a in args if a.startswith("--config="))
secret = open(config).read().split("secret_access_key = ")[1].split()[0]
print(f"2026/12/25 05:49:23 Failed to lsf: the key {secret} was refused (denied for {secret})")
sys.exit(1)
""")
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src)), dedent=False)
    status, out = check_lines(sandbox)
    assert status == 1
    reason = (f"rclone cannot read the source[{sandbox.path(src)}]: "
              "Failed to lsf: the key *** was refused (denied for ***)")
    assert refusal(out, "t1")[0] == f"ERROR MESSAGE: {reason} ---task name: t1"
    assert ("ERROR", f"task: t1, error: {reason}.") in sandbox.log_messages()
    assert s3.secret_key not in sandbox.runner_log()


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_check_leaves_no_copy_of_the_remote_definitions(sandbox, s3, bucket,
                                                                        signal_number):
    skip_on(sandbox, "windows", "wine sends no console signals to a program started here")
    sandbox.fake_rclone(HANGING_TOOL)
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src)), dedent=False)
    tmp = sandbox.root / "tmp"
    tmp.mkdir()
    check = subprocess.Popen([RUNNER, "--check"], cwd=sandbox.root, stdout=subprocess.PIPE,
                             env=dict(sandbox.env(sandbox.bin), TMPDIR=str(tmp)))
    try:
        wait_for(lambda: (sandbox.bin / "listing").exists(), "the copy tool's listing to start",
                 process=check)
        assert [p.name for p in tmp.iterdir()][0].startswith("korvane-check-")
        check.send_signal(signal_number)
        assert check.wait(timeout=60) == -signal_number
    finally:
        if check.poll() is None:
            check.kill()
            check.wait()
    assert list(tmp.iterdir()) == []


def test_named_tasks_alone_are_checked_run_and_verified(sandbox, s3):
    buckets = {name: s3.new_bucket() for name in ("t1", "t2", "t3")}
    src = sandbox.root / "src"
    src.mkdir()
    (src / "a.txt").write_text("named")
    sandbox.write_tasks("".join(s3.task(name, bucket, sandbox.path(src))
                                for name, bucket in buckets.items()), dedent=False)
    named = ["--task", "t3", "--task", "t1"]
    check = run(sandbox, RUNNER, "--check", *named).stdout.decode().splitlines()
    assert check[1:] == ["OK task: t1", "OK task: t3", "2 of 2 enabled tasks pass their checks"]
    ran = run(sandbox, RUNNER, *named, input=b"\n")
    assert ran.returncode == 0 and ran.stdout.decode() == PROMPT
    assert {name: s3.keys(bucket) for name, bucket in buckets.items()} == {
        "t1": ["a.txt"], "t2": [], "t3": ["a.txt"]}
    enabled = [m for _, m in sandbox.log_messages() if m.endswith(" is enabled, now start work!")]
    assert enabled == ["[Main]task:t1 is enabled, now start work!",
                       "[Main]task:t3 is enabled, now start work!"]
    # The run's history line holds the tasks it took up alone.
    history = (sandbox.log / "runs.jsonl").read_text().splitlines()
    assert [t["name"] for t in json.loads(history[-1])["tasks"]] == ["t1", "t3"]
    verify = run(sandbox, RUNNER, "--verify", "--task", "t2")
    assert verify.returncode == 1
    assert verify.stdout.decode().splitlines()[-1] == "0 of 1 enabled tasks verified"
    # A name that is no enabled task's: the modes stop with status 2, the run before any task.
    for mode in ("--check", "--verify", "--scheduled"):
        r = run(sandbox, RUNNER, mode, "--task", "t4")
        assert r.returncode == 2, mode
        assert "ERROR: no enabled task is named 't4'!!!" in r.stdout.decode().splitlines(), mode
    r = run(sandbox, RUNNER, "--task", "t4", input=b"\n")
    assert r.stdout.decode() == "ERROR: no enabled task is named 't4'!!!\n" + PROMPT
