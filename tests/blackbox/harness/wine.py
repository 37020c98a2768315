"""Wine prefixes and the private wine server of each.

A wine program needs a prefix (its C: drive and registry) and a wine server for it. The
tests give every prefix a server of their own that outlives each program: without one,
the first wine process starts a server that inherits its output, and a caller reading
that output to its end waits for the server to linger out."""
import fcntl
import os
import pathlib
import re
import resource
import shutil
import subprocess
import time
import warnings

from harness.waiting import wait_for

WINE_SETTINGS = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree=;mshtml="}
# What the programs under test get: wine's loader errors (a DLL not found or not mapped)
# and its errors in setting up a new process's memory, and nothing else, so that a program
# that wine could not start says why on its stderr. A process that a program of ours starts
# (a worker, a copy tool) writes them to the same stderr.
PROGRAM_DEBUG = "-all,err+module,err+virtual"
# On a loaded machine wine has been seen to end a program before any of its code ran:
# exit status 1, no output at all, within 0.03 s (a program of ours needs 0.04 s warm to
# print its version). Such a run is taken for wine's, and its evidence shown, when it ends
# that way within this time; any other failure is the program's. One such end, seen in a
# process that a program of ours started (CreateProcessW then fails with 1359, "Internal
# error"), says "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user
# data: c0000018": the page that Windows itself maps into every process at 0x7ffe0000 was
# already taken in the new process's address space.
START_FAILURE_SECONDS = 0.2
# A line of wine's own: with the thread's number before it, or without (a process whose
# first thread is not set up yet, as in the one above).
WINE_LINE = re.compile(rb"^(([0-9a-f]{4}:)?(err|warn|fixme|trace):|wine: ).*$", re.M)


def wine_env(prefix, env=None):
    return dict(os.environ if env is None else env, WINEPREFIX=str(prefix), **WINE_SETTINGS)


class WineServer:
    """A persistent wine server for one prefix, ready (its socket made) when the
    constructor returns. Its output goes to log (a path), or nowhere; it never gets the
    caller's. close() ends every process of the prefix and then the server."""

    def __init__(self, prefix, env=None, log=None):
        self.env = wine_env(prefix, env)
        out = open(log, "ab") if log else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        finally:
            if log:
                out.close()
        wait_for(lambda: server_socket(self.process.pid), "the wine server's socket",
                 process=self.process)

    def close(self):
        if self.process.poll() is None:
            subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def server_socket(pid):
    """The socket of the wine server with process id pid, once it has made it: in the
    server folder whose lock file the server holds open (wine picks that folder's name)."""
    fds = pathlib.Path(f"/proc/{pid}/fd")
    try:
        targets = [os.readlink(fd) for fd in fds.iterdir()]
    except OSError:  # the server has ended, or is ending
        return None
    for target in targets:
        if target.endswith("/lock"):
            socket = pathlib.Path(target).with_name("socket")
            if socket.is_socket():
                return socket
    return None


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
    """A fresh prefix in folder. wineboot has been seen to die in its loader on a busy
    machine with exit status 53 (STATUS_DLL_NOT_FOUND, "could not load kernel32.dll"): such
    a half-made prefix is removed and made again, and wine's evidence is given as a
    warning (pytest shows it in its summary). Any other failure, or the last one, is raised
    with wine's own words."""
    env = dict(wine_env(folder), WINEDEBUG=PROGRAM_DEBUG)
    for attempt in range(1, attempts + 1):
        started = time.monotonic()
        boot = subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.monotonic() - started
        # wineboot's server writes the registry when it ends; copies are made after that.
        subprocess.run(["wineserver", "-w"], env=env)
        if boot.returncode == 0:
            return
        evidence = start_failure_evidence("wineboot -i", boot.returncode, boot.stderr, seconds)
        if boot.returncode != 53 or attempt == attempts:
            raise RuntimeError(f"wineboot -i failed in {folder} (attempt {attempt}): {evidence}")
        warnings.warn(f"made again: {evidence}")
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


def copy_prefix(base, prefix):
    """A prefix made of hard links to base's files but for the registry files, which are
    each prefix's own: the wine server rewrites a registry file in place, and a shared one
    would be truncated under every other prefix's server, which may be reading it."""
    subprocess.run(["cp", "-al", str(base), str(prefix)], check=True)
    for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
        linked = prefix / name
        own = linked.with_name(name + ".own")
        shutil.copy2(linked, own)
        os.replace(own, linked)


class WineStartFailure(AssertionError):
    """Wine ended a program before the program's own code ran (see START_FAILURE_SECONDS)."""


DLL_INIT_FAILURE = b"failed, status c0000142"


def failed_to_start(returncode, stdout, stderr, seconds):
    """True when a run of a Windows program under wine ended as wine's start failure does:
    exit status 1 soon after the start, nothing on stdout and nothing on stderr but wine's
    own lines."""
    only_wine = not stdout and not WINE_LINE.sub(b"", stderr).strip()
    # A DLL of the system that wine's loader could not initialise (STATUS_DLL_INIT_FAILED,
    # c0000142, whose low byte is 66) ends the program before its first line, however long
    # the loader took.
    if returncode == 66 and only_wine and DLL_INIT_FAILURE in stderr:
        return True
    return returncode == 1 and seconds < START_FAILURE_SECONDS and only_wine


# Wine's line when it could not place the page that every Windows process has at 0x7ffe0000
# (NTSTATUS c0000018) and so ended a new process before any of its code ran; the process that
# started it sees CreateProcessW fail with ERROR_INTERNAL_ERROR. It cannot happen on Windows.
# wine's start of a program of its own (cmd) shows the same failure as ShellExecuteEx's text
# of ERROR_INTERNAL_ERROR.
CHILD_START_FAILURES = (b"failed to map the shared user data", b"ShellExecuteEx failed: Internal error")


def child_failed_to_start(stderr):
    """True when wine ended a process that the program started before that process ran (its
    line reaches the program's stderr, which the process inherited)."""
    return any(text in stderr for text in CHILD_START_FAILURES)


def start_failure_evidence(command, returncode, stderr, seconds, server=None):
    """What wine and the machine showed when a program failed to start: the command, its
    end, wine's own lines, the wine server's state, the load and the limits."""
    lines = [f"wine ended {command} after {seconds:.3f} s with exit status {returncode}",
             f"wine's lines: {stderr.decode(errors='replace').strip() or '(none)'}"]
    if server is not None:
        alive = server.process.poll() is None
        lines.append(f"its wine server {server.process.pid}: "
                     + ("running" if alive else f"ended with {server.process.returncode}"))
    lines += machine_state()
    return "\n".join(lines)


def machine_state():
    """Load, memory and process limits now, as the kernel reports them."""
    meminfo = dict(line.split(":", 1) for line in open("/proc/meminfo"))
    memory = ", ".join(f"{k} {meminfo[k].strip()}" for k in
                       ("MemAvailable", "Committed_AS", "CommitLimit") if k in meminfo)
    threads = sum(1 for _ in pathlib.Path("/proc").glob("[0-9]*/task/[0-9]*"))
    pid_max = pathlib.Path("/proc/sys/kernel/pid_max").read_text().strip()
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
    return [f"load average and tasks (/proc/loadavg): {pathlib.Path('/proc/loadavg').read_text().strip()}",
            f"memory: {memory}",
            f"threads of all processes: {threads} (pid_max {pid_max}); limits: processes {nproc}, "
            f"open files {nofile}"]
