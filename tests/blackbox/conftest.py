"""Shared fixtures of the black-box tests.

Every test runs the built programs in a sandbox folder of its own, which holds the data
folder tree C:/ProgramData/korvane-migration/{config,log/status,log/rclone}. The suite runs
once per build (KORVANE_BUILDS, default "linux,windows"):

- linux: the programs run with the sandbox as their working directory, so the (relative)
  data folder is the sandbox's.
- windows: the .exe files run through wine. Each sandbox has a wine prefix of its own (a
  hard-linked copy of one prefix made once per session) with its own wineserver, and the
  data folder is that prefix's real C:\\ProgramData\\korvane-migration. Paths handed to the
  programs are Windows paths (Z:\\...). The copy tool is the stand-in rclone.exe, which
  plays scripted steps or forwards to a Linux program (the fake, or the real rclone).
  Without the Windows build this leg is skipped, except under CI=true.

The S3 server is the one that scripts/test.sh started (S3_ENDPOINT and keys in the
environment); run alone, the session starts its own.

The tests may run in parallel worker processes (pytest-xdist, `-n N`): everything a test
touches is its own (sandbox, wine prefix and server, buckets, proxy ports), and the one
base wine prefix is made once for all workers of a run.
"""
import fcntl
import os
import pathlib
import shutil
import stat
import subprocess
import textwrap
import uuid

import boto3
import botocore.config
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build"))
RUNNER = os.environ.get("KORVANE_RUNNER", str(BUILD / "korvane_migration"))
CONSOLE = os.environ.get("KORVANE_CONSOLE", str(BUILD / "pelnix"))
WINDOWS_BUILD = pathlib.Path(os.environ.get("WINDOWS_BUILD_DIR", ROOT / "build-windows"))
BUILDS = os.environ.get("KORVANE_BUILDS", "linux,windows").split(",")
DATA = "C:/ProgramData/korvane-migration"
WINE_SETTINGS = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree=;mshtml="}


def program_env(extra_path=None):
    """The environment the programs get: ours without AWS_CA_BUNDLE (rclone 1.60 fails
    with it), optionally with a folder put first on PATH."""
    env = dict(os.environ)
    env.pop("AWS_CA_BUNDLE", None)
    if extra_path:
        env["PATH"] = f"{extra_path}{os.pathsep}{env.get('PATH', '')}"
    return env


class LinuxBuild:
    name = "linux"
    # The texts of the system's reasons that some messages end with.
    no_such_file = "No such file or directory"
    no_such_folder = no_such_file
    not_a_folder = "Not a directory"
    killed_worker = "was ended by signal 9"
    # A character that the log's encoding cannot hold, as the log shows it.
    unwritable_in_log = "\ufffd"

    def data_folder(self, root):
        return root / DATA

    def path(self, p):
        return str(p)

    def command(self, program):
        return [program]

    def decode(self, data):
        """Text of a file that the programs write in the platform's encoding."""
        return data.decode("utf-8")

    def prepare(self, sandbox):
        pass

    def env(self, sandbox, env):
        return env

    def close(self, sandbox):
        pass


class WindowsBuild:
    name = "windows"
    # Wine's texts; Windows itself says "The system cannot find the file specified", "The
    # system cannot find the path specified" and "The directory name is invalid".
    no_such_file = "File not found"
    no_such_folder = "Path not found"
    not_a_folder = "Invalid name"
    # ended by TerminateProcess with code 9
    killed_worker = "ended before the task finished (exit code 9)"
    unwritable_in_log = "?"  # the log is in the ANSI code page

    def __init__(self, base_prefix):
        self.base_prefix = base_prefix
        self.programs = {RUNNER: str(WINDOWS_BUILD / "korvane_migration.exe"),
                         CONSOLE: str(WINDOWS_BUILD / "pelnix.exe")}
        self.standin = WINDOWS_BUILD / "tests/tools/rclone.exe"

    def data_folder(self, root):
        return root / "wineprefix/drive_c/ProgramData/korvane-migration"

    def path(self, p):
        return "Z:" + str(p).replace("/", "\\")

    def command(self, program):
        return [shutil.which("wine"), self.programs.get(program, program)]

    def decode(self, data):
        # Wine's ANSI code page is 1252 here (no LC_ALL naming another one).
        return data.decode("cp1252").replace("\r\n", "\n")

    def prepare(self, sandbox):
        subprocess.run(["cp", "-al", str(self.base_prefix), str(sandbox.prefix)], check=True)
        # The wine server rewrites a registry file that has other links in place: a shared
        # one would be truncated and rewritten under every other sandbox's server, which
        # may be reading it as it starts. Each sandbox gets registry files of its own.
        for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
            linked = sandbox.prefix / name
            own = linked.with_name(name + ".own")
            shutil.copy2(linked, own)
            os.replace(own, linked)
        sandbox.winbin.mkdir()
        try:
            os.link(self.standin, sandbox.winbin / "rclone.exe")
        except OSError:  # the build folder on another file system
            shutil.copy(self.standin, sandbox.winbin / "rclone.exe")
        # Without a server of its own that outlives each program, every first wine process
        # hands its output pipe to a new server and the caller waits seconds for it.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=self.env(sandbox, dict(os.environ)))
        sandbox.wineserver = subprocess.Popen(["wineserver", "-f", "-p"], **quiet)
        # The first program of a server starts wine's own services, which keep the standard
        # handles they inherit open: a test reading a program's output to its end would
        # wait for them. Started here, they hold nothing of a test's (wine's own messages go
        # to a file, which they may keep open).
        messages = sandbox.root / "wine-start.txt"
        with open(messages, "wb") as out:
            started = subprocess.run(["wine", "cmd", "/c", "exit"],
                                     **dict(quiet, stdout=out, stderr=out))
        assert started.returncode == 0, (f"wine's first program ended with "
                                         f"{started.returncode}: {messages.read_text()!r}")

    def env(self, sandbox, env):
        env = dict(env, WINEPREFIX=str(sandbox.prefix), **WINE_SETTINGS)
        env["WINEPATH"] = self.path(sandbox.winbin)
        return env

    def close(self, sandbox):
        server = getattr(sandbox, "wineserver", None)
        if server is not None:
            # Ends every process of this sandbox's prefix (wine's services too), then the
            # server itself.
            subprocess.run(["wineserver", "-k"], env=self.env(sandbox, dict(os.environ)),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        remove_wine_prefix(sandbox.prefix)


def remove_wine_prefix(prefix):
    """Removes a prefix whose server has ended, but for its C:\\ProgramData (moved beside
    it, for a look after a failure). A prefix holds about a thousand files: removed by the
    test that made it, not by pytest's clean-up of old temporary folders at the end of a
    later run, which then took minutes."""
    if not prefix.exists():
        return
    kept = prefix / "drive_c/ProgramData"
    if kept.is_dir():
        os.replace(kept, prefix.parent / "ProgramData")
    # rm: faster than shutil.rmtree, and like it leaves the targets of links alone (a
    # prefix's drive letters link to / and to its drive_c).
    subprocess.run(["rm", "-rf", "--", str(prefix)], check=True)


def make_wine_prefix(folder, attempts=3):
    """A fresh prefix in folder. wineboot now and then dies in its loader on a busy machine
    (exit status 53, "could not load kernel32.dll"): a half-made prefix is then removed
    and made again, and the last failure is raised with wine's own words."""
    env = dict(os.environ, WINEPREFIX=str(folder), **WINE_SETTINGS)
    for attempt in range(1, attempts + 1):
        boot = subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # wineboot's server writes the registry when it ends; copies are made after that.
        subprocess.run(["wineserver", "-w"], env=env)
        if boot.returncode == 0:
            return
        if attempt == attempts:
            raise RuntimeError(f"wineboot -i failed {attempts} times in {folder}, last with "
                               f"exit status {boot.returncode}: "
                               f"{boot.stderr.decode(errors='replace').strip()}")
        shutil.rmtree(folder, ignore_errors=True)


def shared_wine_prefix(tmp_path_factory):
    """The base prefix that every sandbox copies: made by the first worker that needs it,
    under a lock in the folder that all workers of this run share."""
    root = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        root = root.parent  # each worker's base folder is a child of the run's
    prefix = root / "wine-prefix"
    with open(root / "wine-prefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (root / "wine-prefix.made").exists():
            shutil.rmtree(prefix, ignore_errors=True)  # a half-made one, if a worker died
            make_wine_prefix(prefix)
            (root / "wine-prefix.made").touch()
    return prefix


_config = None


def pytest_configure(config):
    global _config
    _config = config


def pytest_runtest_logreport(report):
    """A test that failed and is run again (pytest's --reruns, which the Windows build's leg
    uses: see scripts/test.sh) shows why it failed the first time."""
    terminal = _config.pluginmanager.get_plugin("terminalreporter") if _config else None
    if report.outcome == "rerun" and terminal is not None:
        terminal.write_line("")
        terminal.write_sep("-", f"failed, run again: {report.nodeid}")
        terminal.write_line(report.longreprtext)


@pytest.fixture(scope="session", params=BUILDS)
def build(request, tmp_path_factory):
    if request.param == "linux":
        return LinuxBuild()
    missing = [p for p in ("korvane_migration.exe", "pelnix.exe", "tests/tools/rclone.exe")
               if not (WINDOWS_BUILD / p).exists()]
    if missing or shutil.which("wine") is None:
        reason = f"no Windows build in {WINDOWS_BUILD} or no wine ({', '.join(missing)})"
        if os.environ.get("CI") == "true":
            pytest.fail(reason)
        pytest.skip(reason)
    return WindowsBuild(shared_wine_prefix(tmp_path_factory))


def skip_on(sandbox, build_name, reason):
    """Skips the running test on one build, with the reason it cannot show the behaviour."""
    if sandbox.build.name == build_name:
        pytest.skip(f"{build_name}: {reason}")


class Sandbox:
    def __init__(self, root: pathlib.Path, build):
        self.root = root
        self.build = build
        self.prefix = root / "wineprefix"  # the Windows build's own wine prefix
        self.winbin = root / "winbin"      # the Windows build's PATH folder (rclone.exe)
        self.bin = root / "bin"            # folder put first on PATH (fake tools)
        self.bin.mkdir(parents=True)
        build.prepare(self)
        self.data = build.data_folder(root)
        self.config = self.data / "config"
        self.log = self.data / "log"
        self.status = self.log / "status"
        self.rclone_logs = self.log / "rclone"
        for d in (self.config, self.status, self.rclone_logs):
            d.mkdir(parents=True, exist_ok=True)

    def path(self, p):
        """A path of the Linux file system as the programs of this build name it."""
        return self.build.path(p)

    def env(self, extra_path=None):
        """The environment the programs of this build get (see program_env); the copy tool
        is the real rclone unless a fake was put in the sandbox."""
        return self.build.env(self, program_env(extra_path))

    def env_without_copy_tool(self):
        """As env(), but no rclone is found by name."""
        env = self.env()
        if self.build.name == "windows":
            env["WINEPATH"] = self.path(self.bin)
        else:
            env["PATH"] = str(self.bin)
        return env

    def read_text(self, path):
        """A file that the programs write in the platform's encoding, line ends as "\\n"."""
        return self.build.decode(pathlib.Path(path).read_bytes())

    # -- files ---------------------------------------------------------------
    def write_tasks(self, text, dedent=True):
        path = self.config / "migrations.conf"
        data = textwrap.dedent(text) if dedent and isinstance(text, str) else text
        if isinstance(data, str):
            path.write_text(data, encoding="utf-8")
        else:
            path.write_bytes(data)
        return path

    def runner_log(self):
        p = self.log / "migration.log"
        return self.read_text(p) if p.exists() else ""

    def console_log(self):
        p = self.log / "pelnix.log"
        return self.read_text(p) if p.exists() else ""

    def log_messages(self, which="migration.log"):
        """Messages of the log's records as (level, message), multi-line records joined."""
        p = self.log / which
        if not p.exists():
            return []
        records = []
        for line in self.read_text(p).split("\n"):
            parts = line.split(" - ", 3)
            if len(parts) == 4 and parts[1] == "root" and len(parts[0]) == 23:
                records.append([parts[2], parts[3]])
            elif records:
                records[-1][1] += "\n" + line
        if records and records[-1][1].endswith("\n"):
            records[-1][1] = records[-1][1][:-1]
        return [tuple(r) for r in records]

    def fake_rclone(self, body):
        """Puts an executable `rclone` (a Python script with the given body) first on PATH.
        The body sees `args` (the arguments after the program name)."""
        path = self.bin / "rclone"
        path.write_text("#!/usr/bin/env python3\nimport os, sys, time\nargs = sys.argv[1:]\n"
                        + textwrap.dedent(body), encoding="utf-8")
        path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        if self.build.name == "windows":
            # The stand-in forwards to it, with Windows paths turned into Linux paths.
            (self.winbin / "rclone.target").write_text(str(path) + "\n")
        return path

    def fake_steps(self, steps, task=None):
        """Windows build only: the stand-in rclone.exe plays these steps itself (see
        tests/tools/rclone_standin.cc), with no Linux process behind it; for one task, or
        for every task that has no steps of its own."""
        name = f"rclone-{task}.steps" if task else "rclone.steps"
        (self.winbin / name).write_text(textwrap.dedent(steps).lstrip())

    # -- programs ------------------------------------------------------------
    def run(self, program, input="", timeout=120, env=None, args=()):
        return subprocess.run(self.build.command(program) + list(args), cwd=self.root,
                              input=input.encode() if isinstance(input, str) else input,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env or self.env(self.bin), timeout=timeout)

    def run_runner(self, input="\n", timeout=120, env=None):
        return self.run(RUNNER, input, timeout, env)

    def run_console(self, input, timeout=120, env=None):
        return self.run(CONSOLE, input, timeout, env)

    def start(self, program, env=None, **kwargs):
        """Starts a program with piped standard input and output; the caller ends it."""
        options = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        options.update(kwargs)
        return subprocess.Popen(self.build.command(program), cwd=self.root,
                                env=env or self.env(self.bin), **options)


@pytest.fixture
def sandbox(tmp_path, build):
    box = Sandbox(tmp_path / "sandbox", build)
    yield box
    build.close(box)


class S3:
    def __init__(self, endpoint, access_key, secret_key, other_access_key, other_secret_key):
        self.endpoint = endpoint
        self.access_key = access_key
        self.secret_key = secret_key
        self.other_access_key = other_access_key
        self.other_secret_key = other_secret_key
        self.client = self.make_client(access_key, secret_key)

    def make_client(self, access_key, secret_key):
        return boto3.client("s3", endpoint_url=self.endpoint, aws_access_key_id=access_key,
                            aws_secret_access_key=secret_key, region_name="us-east-1",
                            config=botocore.config.Config(s3={"addressing_style": "path"},
                                                          retries={"max_attempts": 1}))

    def new_bucket(self, client=None):
        name = "t-" + uuid.uuid4().hex[:20]
        (client or self.client).create_bucket(Bucket=name)
        return name

    def keys(self, bucket, prefix=""):
        """Every object key in the bucket, listed independently of our client."""
        out = []
        for page in self.client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
            out += [o["Key"] for o in page.get("Contents", [])]
        return out

    def task(self, name, bucket, src_path, **overrides):
        """The text of a task section for this server, with overrides of any key."""
        keys = {
            "enabled": "true", "name": name, "type": "s3", "access_key": self.access_key,
            "secret_key": self.secret_key, "endpoint": self.endpoint, "src_path": src_path,
            "dest_bucket": bucket, "dest_prefix": "", "acl": "default",
            "storage_class": "default", "conflict_mode": "default", "reverse": "false",
            "bandwidth": "0", "checkers": "8", "transfers": "4", "upload_dir": "false",
        }
        keys.update(overrides)
        return f"[{name}]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()) + "\n"


@pytest.fixture(scope="session")
def s3(tmp_path_factory):
    if os.environ.get("S3_ENDPOINT"):
        yield S3(os.environ["S3_ENDPOINT"], os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"],
                 os.environ["S3_OTHER_ACCESS_KEY"], os.environ["S3_OTHER_SECRET_KEY"])
        return
    data = tmp_path_factory.mktemp("rgw")
    port = subprocess.check_output([str(ROOT / "scripts/free-port")], text=True).strip()
    subprocess.run([str(ROOT / "scripts/rgw-server"), str(data), port], check=True,
                   stdout=subprocess.DEVNULL)
    try:
        yield S3(f"http://127.0.0.1:{port}", "testkey", "testsecret", "otherkey", "othersecret")
    finally:
        subprocess.run([str(ROOT / "scripts/rgw-server"), "stop", str(data)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
