"""Where the built programs are, and how each build runs them.

The suite runs once per build named in KORVANE_BUILDS (default "linux,windows"):

- linux: the programs run with the sandbox as their working directory, so the (relative)
  data folder is the sandbox's.
- windows: the .exe files run through wine. Each sandbox has a wine prefix of its own (a
  hard-linked copy of one prefix made once per run) with its own wine server, and the
  data folder is that prefix's real C:\\ProgramData\\korvane-migration. Paths handed to the
  programs are Windows paths (Z:\\...). The copy tool is the stand-in rclone.exe, which
  plays scripted steps or forwards to a Linux program (the fake, or the real rclone).
"""
import os
import pathlib
import shutil
import subprocess
import time

from harness import wine

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(os.environ.get("BUILD_DIR", ROOT / "build"))
RUNNER = os.environ.get("KORVANE_RUNNER", str(BUILD / "korvane_migration"))
CONSOLE = os.environ.get("KORVANE_CONSOLE", str(BUILD / "pelnix"))
WINDOWS_BUILD = pathlib.Path(os.environ.get("WINDOWS_BUILD_DIR", ROOT / "build-windows"))
WINDOWS_FILES = ("korvane_migration.exe", "pelnix.exe", "tests/tools/rclone.exe")
BUILDS = os.environ.get("KORVANE_BUILDS", "linux,windows").split(",")
DATA = "C:/ProgramData/korvane-migration"


def program_env(extra_path=None):
    """The environment the programs get: ours without AWS_CA_BUNDLE (rclone 1.60 fails
    with it), optionally with a folder put first on PATH."""
    env = dict(os.environ)
    env.pop("AWS_CA_BUNDLE", None)
    if extra_path:
        env["PATH"] = f"{extra_path}{os.pathsep}{env.get('PATH', '')}"
    return env


def missing_windows_build():
    """What the Windows build's tests lack ("" when nothing)."""
    missing = [p for p in WINDOWS_FILES if not (WINDOWS_BUILD / p).exists()]
    if shutil.which("wine") is None:
        missing.append("wine")
    return f"no Windows build in {WINDOWS_BUILD} or no wine ({', '.join(missing)})" if missing else ""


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

    def check_start(self, sandbox, command, result, seconds):
        pass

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
        wine.copy_prefix(self.base_prefix, sandbox.prefix)
        sandbox.winbin.mkdir()
        try:
            os.link(self.standin, sandbox.winbin / "rclone.exe")
        except OSError:  # the build folder on another file system
            shutil.copy(self.standin, sandbox.winbin / "rclone.exe")
        sandbox.wineserver = wine.WineServer(sandbox.prefix, env=self.env(sandbox, dict(os.environ)))
        try:
            self.start_services(sandbox)
        except BaseException:
            self.close(sandbox)
            raise

    @staticmethod
    def start_services(sandbox):
        """The first program of a server starts wine's own services, which keep the standard
        handles they inherit open: a test reading a program's output to its end would wait
        for them. Started here, they hold nothing of a test's (wine's own messages go to a
        file, which they may keep open)."""
        messages = sandbox.root / "wine-start.txt"
        with open(messages, "wb") as out:
            began = time.monotonic()
            started = subprocess.run(["wine", "cmd", "/c", "exit"], env=sandbox.wineserver.env,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        said = messages.read_bytes()
        if started.returncode != 0 and wine.child_failed_to_start(said):
            raise wine.WineStartFailure(wine.start_failure_evidence(
                "cmd /c exit", started.returncode, said, time.monotonic() - began,
                sandbox.wineserver))
        assert started.returncode == 0, (f"wine's first program ended with "
                                         f"{started.returncode}: {said.decode(errors='replace')!r}")

    def env(self, sandbox, env):
        env = wine.wine_env(sandbox.prefix, env)
        env["WINEDEBUG"] = wine.PROGRAM_DEBUG
        env["WINEPATH"] = self.path(sandbox.winbin)
        return env

    def check_start(self, sandbox, command, result, seconds):
        """Raises wine.WineStartFailure, with the evidence, for a run that wine ended before
        the program started (scripts/legs.py runs such a test once more)."""
        if wine.failed_to_start(result.returncode, result.stdout, result.stderr, seconds) or \
                wine.child_failed_to_start(result.stderr):
            raise wine.WineStartFailure(wine.start_failure_evidence(
                " ".join(command[1:]), result.returncode, result.stderr, seconds,
                getattr(sandbox, "wineserver", None)))

    def close(self, sandbox):
        server = getattr(sandbox, "wineserver", None)
        if server is not None:
            server.close()
        wine.remove_wine_prefix(sandbox.prefix)
