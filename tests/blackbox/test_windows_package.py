"""The Windows packages made by `scripts/package.sh windows`, installed and run as an operator
would, under wine: the MSI (silent install, the PATH entry, the data folder, repair,
install over an existing task file, upgrade, uninstall) and the zip. Each test has a fresh
wine prefix of its own (a copy of one made for this module) with its own wine server;
`korvane_migration --check` runs from the installed files against the test server."""
import fcntl
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

from conftest import (BUILDS, ROOT, WINDOWS_BUILD, WINE_SETTINGS, WineServer, program_env,
                      remove_wine_prefix, shared_wine_prefix, wait_for)
from test_guide import example

PROGRAMS = ("korvane_migration.exe", "pelnix.exe")
INSTALLED = sorted(PROGRAMS + ("README.md", "migrations.conf.sample", "operators-guide.md"))
OLDER = "0.0.1"  # a version below the project's
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"

pytestmark = pytest.mark.skipif("windows" not in BUILDS, reason="the Windows build is not tested")


def needed_tools():
    missing = [t for t in ("wine", "wineserver", "wixl", "msibuild", "msiinfo")
               if shutil.which(t) is None]
    if not (WINDOWS_BUILD / "korvane_migration.exe").exists():
        missing.append(str(WINDOWS_BUILD / "korvane_migration.exe"))
    if missing:
        reason = f"missing for the Windows packages: {', '.join(missing)}"
        if os.environ.get("CI") == "true":
            pytest.fail(reason)
        pytest.skip(reason)


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """The zip and the MSI of the project's version, and an MSI of the same files with a
    lower version."""
    needed_tools()
    out = tmp_path_factory.mktemp("packages")
    # The script brings the build up to date first: one at a time in one build folder (the
    # tests may run in several processes).
    with open(WINDOWS_BUILD / "package.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        made = subprocess.run([ROOT / "scripts/package.sh", "windows"], capture_output=True,
                              text=True, timeout=900,
                              env=dict(os.environ, BUILD_DIR=str(WINDOWS_BUILD),
                                       PACKAGE_DIR=str(out)))
    assert made.returncode == 0, made.stderr
    zip_path, msi = (pathlib.Path(p) for p in made.stdout.split())
    version = re.fullmatch(r"korvane-migration-(.*)-windows-x64\.zip", zip_path.name).group(1)
    assert msi.name == f"korvane-migration-{version}-x64.msi"
    assert [int(n) for n in OLDER.split(".")] < [int(n) for n in version.split(".")]
    files = out / "files"
    with zipfile.ZipFile(zip_path) as z:
        z.extractall(files)
    older = out / f"korvane-migration-{OLDER}-x64.msi"
    subprocess.run([ROOT / "packaging/windows/make_msi.py", files / zip_path.stem, OLDER, older],
                   check=True, capture_output=True, timeout=300)
    return {"zip": zip_path, "msi": msi, "older_msi": older, "version": version,
            "files": files / zip_path.stem}


@pytest.fixture(scope="module")
def base_prefix(tmp_path_factory):
    needed_tools()
    return shared_wine_prefix(tmp_path_factory)


class WineMachine:
    """A fresh wine prefix, seen as the Windows machine an operator installs on."""

    def __init__(self, root, base_prefix):
        self.root = root
        self.prefix = root / "prefix"
        subprocess.run(["cp", "-a", str(base_prefix), str(self.prefix)], check=True)
        self.env = dict(program_env(), WINEPREFIX=str(self.prefix), **WINE_SETTINGS)
        self.env.pop("WINEPATH", None)  # PATH is the system's, as the installer leaves it
        self.server = WineServer(self.prefix, env=self.env)
        subprocess.run(["wine", "cmd", "/c", "exit"], check=True, env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.drive_c = self.prefix / "drive_c"
        self.installed = self.drive_c / "Program Files/korvane-migration"
        self.data = self.drive_c / "ProgramData/korvane-migration"
        self.task_file = self.data / "config/migrations.conf"

    def close(self):
        self.server.close()
        remove_wine_prefix(self.prefix)  # a whole copy: about 700 MB

    @staticmethod
    def path(p):
        """A path of the Linux file system as the Windows programs name it."""
        return "Z:" + str(p).replace("/", "\\")

    def run(self, *args, timeout=300):
        """A Windows program started from the Linux side in a folder of its own (not the
        program folder), as a new process that gets the system's PATH."""
        work = self.root / "work"
        work.mkdir(exist_ok=True)
        return subprocess.run(["wine", *args], cwd=work, env=self.env, capture_output=True,
                              timeout=timeout)

    def cmd(self, line, timeout=300):
        return self.run("cmd", "/c", line, timeout=timeout)

    def msiexec(self, *args):
        return self.run("msiexec", *args, "/qn")

    def registry_value(self, key, name):
        r = self.run("reg", "query", key, "/v", name)
        found = re.search(rf"^\s*{re.escape(name)}\s+REG_\w+\s+(.*?)\r?$",
                          r.stdout.decode(errors="replace"), re.M)
        return found.group(1) if found else None

    def system_path(self):
        return self.registry_value(ENVIRONMENT_KEY, "PATH").split(";")

    def products(self):
        """(name, version) of each installed product of ours."""
        listed = self.run("reg", "query", UNINSTALL_KEY).stdout.decode(errors="replace")
        out = []
        for key in re.findall(r"^(HKEY_LOCAL_MACHINE\\.*\\Uninstall\\\{.*\})\r?$", listed, re.M):
            if self.registry_value(key, "DisplayName") == "korvane-migration":
                out.append(("korvane-migration", self.registry_value(key, "DisplayVersion")))
        return out

    def version_by_name(self, program):
        """What a new process that finds the program by name on PATH prints for --version
        (standard error after it, so that a failure shows)."""
        r = self.cmd(f"{program} --version")
        return (r.stdout + r.stderr).decode(errors="replace")


@pytest.fixture
def machine(tmp_path, base_prefix):
    m = WineMachine(tmp_path, base_prefix)
    yield m
    m.close()


def check_passes(machine, s3, tmp_path, runner="korvane_migration.exe", program_folder=None):
    """Writes a task against the test server, puts rclone.exe beside the programs (as the
    guide tells; the stand-in, which forwards to the real rclone) and runs the check from the
    installed files."""
    program_folder = program_folder or machine.installed
    shutil.copy(WINDOWS_BUILD / "tests/tools/rclone.exe", program_folder / "rclone.exe")
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    src.mkdir(exist_ok=True)
    machine.task_file.write_text(s3.task("t1", bucket, machine.path(src)), encoding="utf-8")
    r = machine.cmd(f"{runner} --check")
    tool = "C:\\" + str(program_folder.relative_to(machine.drive_c)).replace("/", "\\")
    assert re.fullmatch(rf"copy tool: rclone v\S+ \({re.escape(tool)}\\rclone\.exe\)\n"
                        r"OK task: t1\n1 of 1 enabled tasks pass their checks\n",
                        r.stdout.decode()), r
    assert r.returncode == 0


def data_snapshot(machine):
    """Every file of the data folder with its bytes."""
    return {str(p.relative_to(machine.data)): p.read_bytes()
            for p in sorted(machine.data.rglob("*")) if p.is_file()}


def test_msi_installs_on_path_with_the_data_folder_and_uninstall_keeps_the_data(
        machine, packages, s3, tmp_path):
    msi = machine.path(packages["msi"])
    assert machine.msiexec("/i", msi).returncode == 0

    assert sorted(p.name for p in machine.installed.iterdir()) == INSTALLED
    for name in INSTALLED:
        assert (machine.installed / name).read_bytes() == (packages["files"] / name).read_bytes()
    assert machine.system_path().count("C:\\Program Files\\korvane-migration\\") == 1
    for program in PROGRAMS:
        assert machine.version_by_name(program) == (
            f"{program[:-4]} {packages['version']}\n")
    for folder in ("config", "log", "log/status", "log/rclone"):
        assert (machine.data / folder).is_dir(), folder
    assert machine.task_file.read_bytes() == (ROOT / "packaging/windows/migrations.conf.sample"
                                              ).read_bytes()
    # The sample holds no task, and the runner reads it so: nothing to run is a failure.
    r = machine.cmd("korvane_migration.exe --check")
    assert (r.stdout, r.returncode) == (b"There is no one task enabled!\n", 1)

    check_passes(machine, s3, tmp_path)
    (machine.data / "config/rclone.conf").write_text("[kept]\ntype = s3\n")
    kept = data_snapshot(machine)
    # A repair that reinstalls every file, then an uninstall.
    assert machine.msiexec("/i", msi, "REINSTALL=ALL", "REINSTALLMODE=vamus").returncode == 0
    assert data_snapshot(machine) == kept
    assert machine.msiexec("/x", msi).returncode == 0
    # The programs are gone; the rclone.exe the operator put beside them is left.
    assert [p.name for p in machine.installed.iterdir()] == ["rclone.exe"]
    assert not [p for p in machine.system_path() if "korvane-migration" in p]
    assert packages["version"] not in machine.version_by_name("korvane_migration.exe")
    assert machine.products() == []
    assert data_snapshot(machine) == kept
    for folder in ("log/status", "log/rclone"):
        assert (machine.data / folder).is_dir(), folder


def test_msi_over_an_existing_task_file_and_the_upgrade_keep_it(machine, packages, s3, tmp_path):
    # The operator's task file is there before any install, read-only and held open by a
    # running program.
    machine.task_file.parent.mkdir(parents=True)
    mine = b"# my own tasks\r\n[t0]\r\nenabled = false\r\n"
    machine.task_file.write_bytes(mine)
    assert machine.cmd(f"attrib +r {machine.path(machine.task_file)}").returncode == 0
    holder = hold_open(machine, tmp_path)
    try:
        assert machine.msiexec("/i", machine.path(packages["older_msi"])).returncode == 0
    finally:
        holder.kill()
        holder.wait()
    assert machine.task_file.read_bytes() == mine
    assert machine.products() == [("korvane-migration", OLDER)]
    for folder in ("log/status", "log/rclone"):
        assert (machine.data / folder).is_dir(), folder

    # The upgrade must replace the programs: mark the installed runner as another program.
    shutil.copy(machine.installed / "pelnix.exe", machine.installed / "korvane_migration.exe")
    (machine.data / "log/migration.log").write_text("an earlier run\n")
    kept = data_snapshot(machine)
    assert machine.msiexec("/i", machine.path(packages["msi"])).returncode == 0
    assert machine.products() == [("korvane-migration", packages["version"])]
    assert machine.version_by_name("korvane_migration.exe") == (
        f"korvane_migration {packages['version']}\n")
    assert machine.system_path().count("C:\\Program Files\\korvane-migration\\") == 1
    assert data_snapshot(machine) == kept

    # An older version does not install over a newer one.
    assert machine.msiexec("/i", machine.path(packages["older_msi"])).returncode != 0
    assert machine.products() == [("korvane-migration", packages["version"])]
    assert machine.task_file.read_bytes() == mine


def hold_open(machine, tmp_path):
    """A Windows program that holds the task file open (cmd's append redirection) until it
    is ended; returns once the file is open."""
    holder = tmp_path / "holder"
    holder.mkdir()
    shutil.copy(WINDOWS_BUILD / "tests/tools/rclone.exe", holder / "rclone.exe")
    (holder / "rclone.steps").write_text("event open\nsleep 600000\n")
    work = machine.root / "work"
    work.mkdir(exist_ok=True)
    process = subprocess.Popen(
        # Started as a copy (with --log-file), for which the stand-in plays its steps.
        ["wine", "cmd", "/c", f"{machine.path(holder / 'rclone.exe')} copy --log-file "
                              f"{machine.path(holder / 'holder.log')} >> "
                              f"{machine.path(machine.task_file)}"],
        cwd=work, env=machine.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    events = work / "events.txt"
    wait_for(lambda: events.exists() and events.read_text() == "open\n",
             "the program holding the task file to have opened it", process=process)
    return process


def test_zip_unpacked_runs_with_the_data_folder_made_as_the_guide_says(
        machine, packages, s3, tmp_path):
    tools = machine.drive_c / "tools"
    with zipfile.ZipFile(packages["zip"]) as z:
        z.extractall(tools)
    unpacked = tools / packages["zip"].stem
    assert sorted(p.name for p in unpacked.iterdir()) == INSTALLED
    # The guide's set-up commands for cmd.
    for line in example("set-up cmd").splitlines():
        r = machine.cmd(line)
        assert r.returncode == 0 and r.stderr == b"", (line, r)
    for folder in ("config", "log", "log/status", "log/rclone"):
        assert (machine.data / folder).is_dir(), folder
    shutil.copy(unpacked / "migrations.conf.sample", machine.task_file)
    runner = f"C:\\tools\\{packages['zip'].stem}\\korvane_migration.exe"
    r = machine.cmd(f"{runner} --check")
    assert (r.stdout, r.returncode) == (b"There is no one task enabled!\n", 1)
    check_passes(machine, s3, tmp_path, runner=runner, program_folder=unpacked)
