#!/usr/bin/env python3
"""The legs of the test command (scripts/test.sh runs this after its checks of the tree).

Builds one after another, each on $KORVANE_BUILD_JOBS cores through ccache; a leg's tests
start as soon as its build is done and run beside the later builds and the other legs.
Every build and leg writes to a log file of its own, never to this program's output:
a process that shares an output may make it non-blocking (see write_all). A leg's log is
shown when the leg ends, and the run ends with one line per leg: its result and its time.
Arguments go to the main leg's ctest. Exit status 0 when every leg passed.
"""
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/blackbox"))
from harness import wine  # noqa: E402  (the wine server of the Windows leg)

CORES = os.cpu_count() or 4
BUILD_JOBS = int(os.environ.get("KORVANE_BUILD_JOBS", CORES))
TEST_JOBS = int(os.environ.get("KORVANE_TEST_JOBS", max(CORES, 4)))
BLACKBOX_WORKERS = int(os.environ.get("KORVANE_BLACKBOX_WORKERS", max(CORES, 4)))
FUZZ_SECONDS = int(os.environ.get("KORVANE_FUZZ_SECONDS", 60))
MAIN_BUILD = os.environ.get("BUILD_DIR", "build")
# The builds in the order that lets the longest legs start first; a build is a preset.
BUILDS = ["windows-mingw", "asan", "linux", "tsan", "fuzz"]


# -- output that waits for its reader ----------------------------------------------------
def write_all(fd, data):
    """Writes all of data to fd, waiting while a full pipe is not read. The descriptor's
    open file may be non-blocking (any process that shares it may have set O_NONBLOCK),
    and a plain write then fails with EAGAIN (that is how `cat` of a log once lost)."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            select.select([], [fd], [])


_output = threading.Lock()


def say(text, fd=2):
    with _output:
        write_all(fd, text.encode() + b"\n")


def show(title, path, fd=2):
    """A title line and the whole file at path, in one piece."""
    with _output:
        write_all(fd, f"{title}\n".encode())
        with open(path, "rb") as f:
            while chunk := f.read(1 << 16):
                write_all(fd, chunk)


# -- processes of the run ----------------------------------------------------------------
class Run:
    """The run's folders and the process groups that are still running (ended by their id
    when the run stops)."""

    def __init__(self):
        self.logs = pathlib.Path(tempfile.mkdtemp(prefix="korvane-legs."))
        self.reports = pathlib.Path(tempfile.mkdtemp(prefix="korvane-sanitizer."))
        self.groups = set()     # process groups of the steps running now
        self.servers = []       # wine servers of the legs
        self.stopping = False
        self.lock = threading.Lock()

    def step(self, command, log, env=None, cwd=ROOT):
        """Runs command, its output appended to log, stdin the null device, in a process
        group of its own; its exit status."""
        with self.lock, open(log, "ab") as out:
            if self.stopping:
                return 143
            process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
            self.groups.add(process.pid)
        try:
            return process.wait()
        finally:
            with self.lock:
                self.groups.discard(process.pid)

    def wine_server(self, prefix, env, log):
        """A wine server for a leg (see harness.wine), ended with the run at the latest."""
        server = wine.WineServer(prefix, env=env, log=log)
        with self.lock:
            self.servers.append(server)
        return server

    def stop(self):
        """Ends every step still running, by its process group, and the wine servers."""
        with self.lock:
            self.stopping = True
            groups = list(self.groups)
        for group in groups:
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for server in self.servers:
            server.close()

    def remove(self):
        shutil.rmtree(self.logs, ignore_errors=True)
        shutil.rmtree(self.reports, ignore_errors=True)


class Leg:
    """One leg: its build (a preset) and its tests, a function of the run and the log."""

    def __init__(self, name, build, tests):
        self.name, self.build, self.tests = name, build, tests
        self.status = None  # "passed", "failed" or "failed: its build failed"
        self.seconds = 0
        self.notes = []     # said in the leg's last line


def ctest(*arguments):
    return ["ctest", "--output-on-failure", "-j", str(TEST_JOBS), *arguments]


def leg_main(run, log, arguments):
    return run.step(ctest("--test-dir", MAIN_BUILD, *arguments), log)


# Wine has been seen to end a Windows program on a loaded machine before the program's
# own code ran (tests/blackbox/harness/wine.py: failed_to_start). The two legs under wine
# run again only a test that failed that way, with wine's evidence shown and counted in
# the leg's last line; every other failure fails the leg on its first run.

def leg_windows(run, log, arguments):
    """The mingw build's unit tests under wine (through tests/tools/wine-test), against the
    same S3 server, in a private prefix kept in the build folder, with one wine server for
    the whole leg."""
    prefix = ROOT / "build-windows/wine-prefix"
    prefix.mkdir(parents=True, exist_ok=True)
    env = wine.wine_env(prefix)
    run.step(["wineserver", "-w"], log, env)
    server = run.wine_server(prefix, env, run.logs / "windows-wineserver.log")
    try:
        boot = ["wineboot"] if (prefix / "system.reg").exists() else ["wineboot", "-i"]
        if run.step(boot, run.logs / "windows-wineboot.log", env) != 0:
            show("test.sh: wineboot failed:", run.logs / "windows-wineboot.log")
            return 1
        return run.step(ctest("--preset", "windows-mingw"), log,
                        dict(env, WINEDEBUG=wine.PROGRAM_DEBUG))
    finally:
        server.close()


def leg_windows_blackbox(run, log, arguments):
    """The black-box suite on the Windows build's programs, each sandbox with a wine prefix
    and server of its own (tests/blackbox/harness)."""
    env = dict(os.environ, KORVANE_BUILDS="windows", WINDOWS_BUILD_DIR=str(ROOT / "build-windows"))
    return run.step(["/usr/bin/python3", "-m", "pytest", "-q", "--tb=short", "--reruns", "1",
                     "--only-rerun", "WineStartFailure", "tests/blackbox"], log, env)


def sanitized(run, log, leg, command, options):
    """command with a sanitizer's options; a report in any process (a worker or a child
    program too: each writes its own file) fails the leg."""
    env = dict(os.environ)
    for name in options:
        env[name] = f"{options[name]}:log_path={run.reports}/{leg}"
    status = run.step(command, log, env)
    reports = sorted(run.reports.glob(f"{leg}.*"))
    if reports:
        with open(log, "ab") as out:
            out.write(f"test.sh: sanitizer reports in leg {leg}:\n".encode())
            for report in reports:
                out.write(report.read_bytes())
        return status or 1
    return status


def leg_asan(run, log, arguments):
    return sanitized(run, log, "asan", ctest("--preset", "asan"),
                     {"ASAN_OPTIONS": "halt_on_error=1:detect_leaks=1",
                      "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1"})


def leg_tsan(run, log, arguments):
    return sanitized(run, log, "tsan", ctest("--preset", "tsan"),
                     {"TSAN_OPTIONS": "halt_on_error=1:second_deadlock_stack=1"})


def leg_fuzz(run, log, arguments):
    """Each target for $KORVANE_FUZZ_SECONDS on its corpus, at the same time, each on one
    core; new inputs go to a scratch folder, the corpus in the tree stays as it is."""
    def fuzz(target, results):
        work = tempfile.mkdtemp(prefix="corpus.", dir=run.reports)
        results[target] = run.step(
            [f"build-fuzz/tests/fuzz/{target}_fuzz", f"-max_total_time={FUZZ_SECONDS}",
             "-print_final_stats=1", f"-artifact_prefix=build-fuzz/{target}-", work,
             f"tests/fuzz/corpus/{target}"], run.logs / f"fuzz-{target}.out")
    results = {}
    threads = [threading.Thread(target=fuzz, args=(t, results))
               for t in ("task_file", "remote_definitions")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(log, "ab") as out:
        for target in ("task_file", "remote_definitions"):
            lines = (run.logs / f"fuzz-{target}.out").read_bytes().splitlines(keepends=True)
            out.write(f"-- {target}\n".encode() + b"".join(lines[-60:]))
    return 0 if all(status == 0 for status in results.values()) else 1


LEGS = {leg.name: leg for leg in (
    Leg("main", "linux", leg_main),
    Leg("windows", "windows-mingw", leg_windows),
    Leg("windows_blackbox", "windows-mingw", leg_windows_blackbox),
    Leg("asan", "asan", leg_asan),
    Leg("tsan", "tsan", leg_tsan),
    Leg("fuzz", "fuzz", leg_fuzz),
)}


def build(run, preset):
    """Configures (when the folder is new) and builds preset; the main build may be in
    $BUILD_DIR instead of its preset's folder."""
    log = run.logs / f"build-{preset}.log"
    folder = ["-B", MAIN_BUILD] if preset == "linux" else []
    if run.step(["cmake", "--preset", preset, *folder], log) != 0:
        return log, False
    target = ["--build", MAIN_BUILD] if preset == "linux" else ["--build", "--preset", preset]
    return log, run.step(["cmake", *target, "--parallel", str(BUILD_JOBS)], log) == 0


def run_leg(run, leg, build_seconds, arguments):
    log = run.logs / f"{leg.name}.log"
    log.touch()
    started = time.monotonic()
    try:
        status = leg.tests(run, log, arguments)
    except Exception as e:  # a leg that could not start its tests fails, with the reason
        with open(log, "ab") as out:
            out.write(f"test.sh: leg {leg.name} failed: {e}\n".encode())
        status = 1
    leg.seconds = round(time.monotonic() - started)
    leg.status = "passed" if status == 0 else "failed"
    leg.status += f" in {build_seconds + leg.seconds} s (build {build_seconds} s, tests {leg.seconds} s)"
    leg.notes += reruns_of(leg, log)
    show(f"== leg {leg.name}", log)


def reruns_of(leg, log):
    """The leg's runs that wine ended before the program started, each run again: the
    evidence of the unit tests' (ctest shows a passed test's output only in its own log)
    is added to the leg's log; pytest's are in the log already (tests/blackbox/conftest.py)."""
    if leg.name == "windows":
        ctest_log = ROOT / "build-windows/Testing/Temporary/LastTest.log"
        text = ctest_log.read_text(errors="replace") if ctest_log.exists() else ""
        blocks = re.findall(r"^wine-test: START FAILURE\n.*?^wine-test: START FAILURE END.*?$",
                            text, re.M | re.S)
        if blocks:
            with open(log, "a") as out:
                out.write("".join(f"\n{b}\n" for b in blocks))
        count = len(blocks)
    elif leg.name == "windows_blackbox":
        found = re.findall(r"(\d+) reruns?\b", log.read_text(errors="replace"))
        count = int(found[-1]) if found else 0
    else:
        count = 0
    return [f"{count} run again: wine ended the program before it started"] if count else []


def set_environment():
    """What every build and leg inherits: ccache as the compiler launcher (read by CMake when
    it configures a folder for the first time), hashing paths inside the tree relative to
    it so that a fresh clone elsewhere finds what an earlier clone compiled; the black-box
    suites' parallel workers (pytest-xdist), each test in a sandbox of its own."""
    if shutil.which("ccache"):
        for name in ("CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER"):
            os.environ[name] = "ccache"
        os.environ.setdefault("CCACHE_BASEDIR", str(ROOT))
        os.environ.setdefault("CCACHE_NOHASHDIR", "1")
    os.environ["PYTEST_ADDOPTS"] = f"{os.environ.get('PYTEST_ADDOPTS', '')} -n {BLACKBOX_WORKERS}"


def main(arguments):
    set_environment()
    names = os.environ.get("KORVANE_LEGS", " ".join(LEGS)).split()
    unknown = [n for n in names if n not in LEGS]
    if unknown:
        say(f"test.sh: no leg named {' '.join(unknown)}")
        return 2
    legs = [LEGS[n] for n in names]
    run = Run()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return run_all(run, legs, arguments)
    except KeyboardInterrupt:
        return 130
    finally:
        run.stop()
        run.remove()


def run_all(run, legs, arguments):
    started = time.monotonic()
    with s3_server(run):
        threads = []
        for preset in BUILDS:
            mine = [leg for leg in legs if leg.build == preset]
            if not mine:
                continue
            say(f"== build {preset}")
            build_started = time.monotonic()
            log, built = build(run, preset)
            seconds = round(time.monotonic() - build_started)
            if not built:
                show(f"test.sh: build {preset} failed:", log)
                for leg in mine:
                    leg.status = "failed: its build failed"
                continue
            for leg in mine:
                thread = threading.Thread(target=run_leg, daemon=True,
                                          args=(run, leg, seconds, arguments))
                thread.start()
                threads.append(thread)
        for thread in threads:
            thread.join()
    say(f"== {CORES} cores, {round(time.monotonic() - started)} s in all")
    for leg in legs:
        say(f"== leg {leg.name} {leg.status}" + "".join(f", {n}" for n in leg.notes))
    return 0 if all(leg.status.startswith("passed") for leg in legs) else 1


class s3_server:
    """The run's S3 server on a free port of 127.0.0.1, its address and keys put into the
    environment that every leg inherits; its daemons' output goes to a file."""

    def __init__(self, run, script=ROOT / "scripts/rgw-server"):
        self.run = run
        self.script = script
        self.data = tempfile.mkdtemp(prefix="korvane-rgw.")

    def __enter__(self):
        port = subprocess.run([ROOT / "scripts/free-port"], capture_output=True, text=True,
                              check=True).stdout.strip()
        log = self.run.logs / "s3-server.log"
        if self.run.step([self.script, self.data, port], log) != 0:
            show("test.sh: the S3 server did not start:", log)
            raise SystemExit(1)
        for line in pathlib.Path(self.data, "env").read_text().splitlines():
            name, _, value = line.partition("=")
            if name:
                os.environ[name.strip()] = value.strip().strip("'\"")
        os.environ["KORVANE_RGW_DATA"] = self.data
        return self

    def __exit__(self, *exc):
        self.run.stop()  # legs still running when the run stops
        # Not a step: steps are refused once the run stops.
        subprocess.run([self.script, "stop", self.data], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
