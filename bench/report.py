#!/usr/bin/python3
"""The report page's cost: `pelnix --report` over a history of many runs whose latest run has
many tasks.

  bench/report.py [--runs 1000] [--tasks 1000] [--earlier-tasks 10] [--repeat 5]

Builds pelnix (build-bench/, Release, 4 compile jobs) and makes a data folder whose
log/runs.jsonl holds --runs lines: the earlier runs with --earlier-tasks tasks each, the
latest with --tasks tasks that ran in 4 slots (a tenth of them failed), and whose
log/run.state names the latest run. Prints the median time of `pelnix --report` (the page
written whole), the sizes of the history and of the page, and, as the peer, the time that
Python's json module takes to read the same history line by line (what a monitoring script
does). Then loads the page in headless chromium and counts the bars and rows it rendered,
with the time that took. Last, the cost of building a run's line from its files, as the
runner does at its end (and the page does for a run without its line): a data folder whose
runner log holds a run of --tasks tasks (with --log-mib MiB of DEBUG records of marker
threads among them) and a status file per task, read by `pelnix --report` as a run that ended
without a word. Never asserts; it prints figures and ratios.
"""
import argparse
import datetime
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from run import BUILD, ROOT, sh

PELNIX = BUILD / "pelnix"
DATA = "C:/ProgramData/korvane-migration"


def build():
    sh("cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DKORVANE_BUILD_BENCH=ON", "-DKORVANE_BUILD_TESTS=OFF")
    sh("cmake", "--build", BUILD, "--target", "pelnix", "-j",
       os.environ.get("KORVANE_BUILD_JOBS", "4"))


def iso(seconds):
    return datetime.datetime.fromtimestamp(seconds).astimezone().isoformat(timespec="milliseconds")


def run_line(started, tasks):
    slot_free = [started] * 4
    out = []
    for i in range(tasks):
        slot = min(range(4), key=lambda s: slot_free[s])
        begin = slot_free[slot]
        end = begin + 5 + i % 13
        slot_free[slot] = end
        failed = i % 10 == 3
        out.append({"name": f"task-{i:04d}", "direction": "upload",
                    "outcome": "copy failed" if failed else "copied",
                    "exit_code": 1 if failed else 0, "reason": "exit code 1" if failed else None,
                    "files": 100 + i, "bytes": 1048576 * (i + 1), "started": iso(begin),
                    "ended": iso(end), "duration_seconds": end - begin,
                    "bytes_per_second": 1048576 * (i + 1) // (end - begin),
                    "markers_made": None, "markers_not_made": None,
                    "tool_error": "f: Failed to copy: AccessDenied" if failed else None,
                    "slot": slot + 1})
    ended = max(slot_free)
    return {"started": iso(started), "ended": iso(ended), "duration_seconds": ended - started,
            "how_ended": "completed", "failure": None, "tasks": out}, ended


def make_data_folder(root, runs, tasks, earlier_tasks):
    data = root / DATA
    for d in ("config", "log/status", "log/rclone"):
        (data / d).mkdir(parents=True)
    start = int(time.time()) - runs * 86400
    lines = []
    for r in range(runs):
        line, ended = run_line(start + r * 86400, tasks if r == runs - 1 else earlier_tasks)
        lines.append(json.dumps(line, separators=(",", ":")))
    (data / "log/runs.jsonl").write_text("\n".join(lines) + "\n", encoding="utf-8")
    (data / "log/migration.log").write_text("")
    latest = start + (runs - 1) * 86400
    (data / "log/run.state").write_text(
        f"log_offset = 0\nstarted = {latest:.3f}\nrunner_process = 1\nended = {ended:.3f}\n")
    return data


def record(at, message, level="INFO"):
    return f"2026-12-25 {at // 3600 % 24:02d}:{at // 60 % 60:02d}:{at % 60:02d},000 - root - {level} - {message}\n"


TASK_KEYS = ("type = s3\naccess_key = k\nsecret_key = s\nendpoint = http://127.0.0.1:1\n"
             "src_path = /srv/x\ndest_bucket = b\ndest_prefix =\nacl = default\n"
             "storage_class = default\nconflict_mode = default\nreverse = false\n"
             "bandwidth = 0\ncheckers = 8\ntransfers = 4\nupload_dir = true\n")


def make_run_files(root, tasks, log_mib):
    """A run of tasks tasks in the runner log, as a runner killed at its end leaves it."""
    data = root / DATA
    for d in ("config", "log/status", "log/rclone"):
        (data / d).mkdir(parents=True)
    (data / "config/migrations.conf").write_text(
        "".join(f"[t{i}]\nenabled = true\nname = task-{i:04d}\n{TASK_KEYS}\n" for i in range(tasks)))
    filler = max(0, log_mib * 1024 * 1024 // 120 // tasks)
    with open(data / "log/migration.log", "w") as log:
        for i in range(tasks):
            name = f"task-{i:04d}"
            at = 6 * 3600 + i * 10
            log.write(record(at, f"[Main]task:{name} is enabled, now start work!"))
            log.write(record(at, f"now start a rclone task:{name}"))
            log.write(record(at + 1, f"[task:{name}][0.5]num of dirs is:{filler * 1000}"))
            for k in range(filler):
                log.write(record(at + 1, f"[task:{name}][putdir-thread-{k % 16}] Put object: "
                                         f"dirs progress {k * 1000}", "DEBUG"))
            log.write(record(at + 9, f"[child][{name}][ret=0][120] RC has completed!"))
            log.write(record(at + 9, f"[{name}][0.1]Dircopy Done!T2:1.0 T3:2.0"))
            log.write(record(at + 9, f"[{name}]work Done![9.0]", "DEBUG"))
            (data / f"log/status/{name}.log").write_text(
                "Transferred:   \t    2.500 MiB / 2.500 MiB, 100%, 1.250 MiB/s, ETA 0s\n"
                "Transferred:            3 / 3, 100%\nElapsed time:         2.0s\n")
    started = datetime.datetime(2026, 12, 25, 6, 0, 0).timestamp()
    (data / "log/run.state").write_text(
        f"log_offset = 0\nstarted = {started:.3f}\nrunner_process = 999999999\n")
    return data


def timed(command, cwd):
    t0 = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--earlier-tasks", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--log-mib", type=int, default=20)
    args = parser.parse_args()
    build()
    with tempfile.TemporaryDirectory(prefix="korvane-report-bench-") as tmp:
        root = pathlib.Path(tmp)
        data = make_data_folder(root, args.runs, args.tasks, args.earlier_tasks)
        history = data / "log/runs.jsonl"
        page = data / "log/report.html"
        ours = statistics.median(timed([PELNIX, "--report"], root) for _ in range(args.repeat))
        peer_code = ("import json,sys\n[json.loads(l) for l in open(sys.argv[1], encoding='utf-8')]")
        peer = statistics.median(timed(["/usr/bin/python3", "-c", peer_code, history], root)
                                 for _ in range(args.repeat))
        print(f"history: {args.runs} runs, latest with {args.tasks} tasks, "
              f"{history.stat().st_size / 1e6:.2f} MB")
        print(f"pelnix --report: {ours * 1000:.0f} ms (median of {args.repeat}), "
              f"page {page.stat().st_size / 1e6:.2f} MB")
        print(f"peer, python3 json reading the history: {peer * 1000:.0f} ms; "
              f"ratio ours/peer {ours / peer:.2f}")
        chromium = shutil.which("chromium")
        if chromium is None:
            print("chromium: not installed, page not loaded")
            return
        with tempfile.TemporaryDirectory(prefix="korvane-chromium-") as profile:
            command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update",
                       "--disable-sync", f"--user-data-dir={profile}", "--dump-dom", page.as_uri()]
            if os.geteuid() == 0:
                command.insert(1, "--no-sandbox")
            t0 = time.perf_counter()
            dom = subprocess.run(command, check=True, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.decode()
            loaded = time.perf_counter() - t0
        bars = len(re.findall(r'<rect class="bar ', dom))
        rows = len(re.findall(r'<tr class="run"', dom))
        tasks = len(re.findall(r'<tr class="task ', dom))
        print(f"chromium --dump-dom: {loaded * 1000:.0f} ms, {tasks} task rows, {bars} bars, "
              f"{rows} history rows")
    with tempfile.TemporaryDirectory(prefix="korvane-report-bench-") as tmp:
        root = pathlib.Path(tmp)
        data = make_run_files(root, args.tasks, args.log_mib)
        built = statistics.median(timed([PELNIX, "--report"], root) for _ in range(args.repeat))
        page = (data / "log/report.html").read_text()
        print(f"a run's line from its files: {args.tasks} tasks, runner log "
              f"{(data / 'log/migration.log').stat().st_size / 1e6:.1f} MB: {built * 1000:.0f} ms "
              f"(median of {args.repeat}, page included); "
              f"{len(re.findall(r'<tr class=.task copied', page))} tasks copied")


if __name__ == "__main__":
    main()
