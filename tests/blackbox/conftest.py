"""Shared fixtures of the black-box tests.

Every test runs the built programs in a sandbox folder of its own, which holds the data
folder tree C:/ProgramData/korvane-migration/{config,log/status,log/rclone} and is the
programs' working directory. The S3 server is the one that scripts/test.sh started
(S3_ENDPOINT and keys in the environment); run alone, the session starts its own.
"""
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
DATA = "C:/ProgramData/korvane-migration"


def program_env(extra_path=None):
    """The environment the programs get: ours without AWS_CA_BUNDLE (rclone 1.60 fails
    with it), optionally with a folder put first on PATH."""
    env = dict(os.environ)
    env.pop("AWS_CA_BUNDLE", None)
    if extra_path:
        env["PATH"] = f"{extra_path}{os.pathsep}{env.get('PATH', '')}"
    return env


class Sandbox:
    def __init__(self, root: pathlib.Path):
        self.root = root
        self.data = root / DATA
        self.config = self.data / "config"
        self.log = self.data / "log"
        self.status = self.log / "status"
        self.rclone_logs = self.log / "rclone"
        self.bin = root / "bin"          # folder put first on PATH (fake tools)
        for d in (self.config, self.status, self.rclone_logs, self.bin):
            d.mkdir(parents=True, exist_ok=True)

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
        return p.read_text(encoding="utf-8") if p.exists() else ""

    def console_log(self):
        p = self.log / "pelnix.log"
        return p.read_text(encoding="utf-8") if p.exists() else ""

    def log_messages(self, which="migration.log"):
        """Messages of the log's records as (level, message), multi-line records joined."""
        p = self.log / which
        if not p.exists():
            return []
        records = []
        for line in p.read_text(encoding="utf-8").split("\n"):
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
        return path

    # -- programs ------------------------------------------------------------
    def run(self, program, input="", timeout=120, env=None):
        return subprocess.run([program], cwd=self.root, input=input.encode() if isinstance(input, str) else input,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env or program_env(self.bin), timeout=timeout)

    def run_runner(self, input="\n", timeout=120, env=None):
        return self.run(RUNNER, input, timeout, env)

    def run_console(self, input, timeout=120, env=None):
        return self.run(CONSOLE, input, timeout, env)

    def start(self, program, env=None):
        """Starts a program with piped standard input and output; the caller ends it."""
        return subprocess.Popen([program], cwd=self.root, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env or program_env(self.bin))


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path / "sandbox")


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
