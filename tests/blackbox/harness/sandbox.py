"""The folder a test runs the programs in.

Every test has a sandbox of its own, which holds the data folder tree
C:/ProgramData/korvane-migration/{config,log/status,log/rclone} (under wine: its prefix's)
and a folder put first on PATH for fake tools. The programs run with the sandbox as their
working directory.
"""
import pathlib
import stat
import subprocess
import textwrap
import time

import pytest

from harness.builds import CONSOLE, RUNNER, program_env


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
        """Runs a program to its end. Raises harness.wine.WineStartFailure, with wine's
        evidence, when wine ended the program before it started (Windows build)."""
        command = self.build.command(program) + list(args)
        started = time.monotonic()
        result = subprocess.run(command, cwd=self.root,
                                input=input.encode() if isinstance(input, str) else input,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env or self.env(self.bin), timeout=timeout)
        self.build.check_start(self, command, result, time.monotonic() - started)
        return result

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
