"""The runner's pre-flight check (--check) and the options of both programs: the checks
of every enabled task without a copy, their reports in task-file order, the exit status."""
import http.server
import os
import subprocess
import threading
import time

import pytest

from conftest import CONSOLE, RUNNER

PROMPT = "Execute finish. Press any key to exit......"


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
        ("off", {"enabled": "True", "src_path": src + "-missing"}),
    ]
    return "".join(s3.task(name, bucket, keys.pop("src_path", src), **keys)
                   for name, keys in cases)


def test_check_reports_like_a_run_and_writes_only_the_log(sandbox, s3, bucket):
    src = sandbox.root / "src"
    src.mkdir()
    sandbox.write_tasks(mixed_tasks(s3, bucket, sandbox.path(src)), dedent=False)
    sandbox.fake_rclone("open(os.path.join(os.getcwd(), 'rclone-started'), 'w').close()\n")
    before = files(sandbox)

    check = run(sandbox, RUNNER, "--check")
    assert check.returncode == 1, check.stderr
    out = check.stdout.decode().splitlines()
    log_file = str((sandbox.log / "migration.log").relative_to(sandbox.root))
    assert files(sandbox) == sorted(before + [log_file])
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
    ran = run(sandbox, RUNNER, input=b"\n")
    assert ran.returncode == 0
    assert (sandbox.root / "rclone-started").exists()
    report_lines = [line for line in out[:-1] if not line.startswith("OK task: ")]
    assert ran.stdout.decode() == "".join(line + "\n" for line in report_lines) + PROMPT
    assert error_messages(sandbox) == check_errors


@pytest.mark.parametrize("case, tasks, status, last", [
    ("all pass, the disabled one is not checked", "good+off", 0,
     "1 of 1 enabled tasks pass their checks"),
    ("no task file", None, 0, "0 of 0 enabled tasks pass their checks"),
    ("a section without a key", "good+broken", 2, None),
])
def test_exit_status(sandbox, s3, bucket, case, tasks, status, last):
    src = sandbox.root / "src"
    src.mkdir()
    if tasks:
        text = (s3.task("good", bucket, sandbox.path(src))
                + s3.task("off", bucket, "", enabled="false", acl="bad"))
        if "broken" in tasks:
            text += "[broken]\nname = broken\n"
        sandbox.write_tasks(text, dedent=False)
    r = run(sandbox, RUNNER, "--check")
    assert r.returncode == status, case
    out = r.stdout.decode().splitlines()
    if last:
        assert out[-1] == last
    else:
        assert out == ["ERROR: C:/ProgramData/korvane-migration/config/migrations.conf: "
                       "section [broken] has no key 'enabled'!!!"]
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
    until no new one has arrived for a while, and counts how many it held at once. The
    request for the bucket "first" is answered only after every other one."""
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, total):
        super().__init__(("127.0.0.1", 0), HoldingHandler)
        self.total = total
        self.lock = threading.Condition()
        self.held = self.most_held = self.answered = 0
        self.last_arrival = time.monotonic()


class HoldingHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_HEAD(self):
        server = self.server
        with server.lock:
            server.held += 1
            server.most_held = max(server.most_held, server.held)
            server.last_arrival = time.monotonic()
            server.lock.wait_for(lambda: time.monotonic() - server.last_arrival > 1.0, timeout=30)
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
    assert r.stdout.decode().splitlines() == [f"OK task: {n}" for n in names] + [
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
