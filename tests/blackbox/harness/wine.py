"""Wine prefixes and the private wine server of each.

A wine program needs a prefix (its C: drive and registry) and a wine server for it. The
tests give every prefix a server of their own that outlives each program: without one,
the first wine process starts a server that inherits its output, and a caller reading
that output to its end waits for the server to linger out."""
import fcntl
import os
import pathlib
import shutil
import subprocess

from harness.waiting import wait_for

WINE_SETTINGS = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree=;mshtml="}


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
    """A fresh prefix in folder. wineboot now and then dies in its loader on a busy machine
    (exit status 53, "could not load kernel32.dll"): a half-made prefix is then removed
    and made again, and the last failure is raised with wine's own words."""
    env = wine_env(folder)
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
