#!/usr/bin/python3
"""The batch view's cost: `pelnix --watch` over a busy run of 40 tasks, in a real terminal.

  bench/watch.py [--tasks 40] [--seconds 60]

Builds pelnix (build-bench/, Release) and makes a data folder whose runner log holds 20 MiB
of an earlier run before the latest run's records. While the view runs in tmux, a writer
plays the runner: every 2 s it rewrites each task's status file with a new statistics frame
the way the runner does (write at the start, cut at the end of the new output) and appends a
marker-progress record per task to the log. Prints, from /proc of the view's process:
  - CPU time as a share of one core
  - bytes read per redraw (rchar over the redraws), and what reading every file whole on each
    redraw would take
and, as the peer, the CPU share of what an operator would otherwise run every 2 s: the
console's own "status" command for each of the tasks, in one pelnix per round.
Never asserts; it prints figures and ratios.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time
import uuid

from run import BUILD, ROOT, sh

PELNIX = BUILD / "pelnix"
DATA = "C:/ProgramData/korvane-migration"
TICKS = os.sysconf("SC_CLK_TCK")


def build():
    sh("cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DKORVANE_BUILD_BENCH=ON", "-DKORVANE_BUILD_TESTS=OFF")
    sh("cmake", "--build", BUILD, "--target", "pelnix")


def record(message, level="INFO"):
    return f"2026-12-25 06:00:00,123 - root - {level} - {message}\n"


def frame(i, tick):
    done = min(tick + i % 7, 100)
    return (f"Transferred:   \t{done:9d}.000 MiB / 100.000 MiB, {done}%, 1.000 MiB/s, ETA {100 - done}s\n"
            f"Transferred:   {done // 10:10d} / 10, {done // 10 * 10}%\n"
            f"Elapsed time:  {2.0 * tick + 0.5:10.1f}s\nTransferring:\n"
            + "".join(f" *   folder/file-{k}.bin: {done}% /10Mi, 1Mi/s, 9s\n" for k in range(4)))


class Batch:
    """The data folder of a run of n tasks, kept busy by a writer thread."""

    def __init__(self, root, n):
        self.root, self.n = root, n
        self.data = root / DATA
        for d in ("config", "log/status", "log/rclone"):
            (self.data / d).mkdir(parents=True)
        (self.data / "config/migrations.conf").write_text("".join(
            f"[t{i}]\nenabled = true\nname = task-{i:02d}\ntype = s3\naccess_key = k\nsecret_key = s\n"
            "endpoint = http://127.0.0.1:9\nsrc_path = /srv/x\ndest_bucket = b\ndest_prefix =\n"
            "acl = default\nstorage_class = default\nconflict_mode = default\nreverse = false\n"
            f"bandwidth = 0\ncheckers = 8\ntransfers = 4\nupload_dir = {'true' if i % 2 else 'false'}\n\n"
            for i in range(n)))
        self.log = self.data / "log/migration.log"
        earlier = record("[task:old][putdir-thread-0] Put object: 1000 dirs were uploaded.", "DEBUG")
        with open(self.log, "w") as f:
            f.write(earlier * (20 * 2**20 // len(earlier)))
        offset = self.log.stat().st_size
        (self.data / "log/run.state").write_text(f"log_offset = {offset}\nstarted = {time.time():.3f}\n")
        with open(self.log, "a") as f:
            for i in range(n):
                f.write(record(f"[Main]task:task-{i:02d} is enabled, now start work!"))
                f.write(record(f"now start a rclone task:task-{i:02d}"))
                if i % 2:
                    f.write(record(f"[task:task-{i:02d}][0.5]num of dirs is:50000"))
        self.files = [self.data / f"log/status/task-{i:02d}.log" for i in range(n)]
        self.handles = [open(p, "w+b") for p in self.files]
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.play)

    def play(self):
        tick = 0
        while not self.stop.is_set():
            tick += 1
            for i, f in enumerate(self.handles):
                f.seek(0)
                f.write(frame(i, tick).encode())
                f.truncate()
                f.flush()
            with open(self.log, "a") as log:
                for i in range(1, self.n, 2):
                    # Thread k reports each 1000 markers of its own share.
                    log.write(record(f"[task:task-{i:02d}][putdir-thread-{tick % 16}] Put object: "
                                     f"{1000 * (1 + tick // 16)} dirs were uploaded.", "DEBUG"))
            self.stop.wait(2)

    def whole_files(self):
        return self.log.stat().st_size + sum(p.stat().st_size for p in self.files)

    def close(self):
        self.stop.set()
        self.thread.join()
        for f in self.handles:
            f.close()


def proc_figures(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICKS
    io = dict(line.split(": ") for line in pathlib.Path(f"/proc/{pid}/io").read_text().splitlines())
    return cpu, int(io["rchar"])


def measure_view(batch, seconds):
    socket = f"korvane-bench-{uuid.uuid4().hex[:8]}"
    pid_file = batch.root / "view.pid"
    env = dict(os.environ, LANG="C.UTF-8")
    tmux = ["tmux", "-u", "-L", socket]
    sh(*tmux, "new-session", "-d", "-x", "160", "-y", str(batch.n + 8), "-c", batch.root,
       f"sh -c 'echo $$ > {pid_file}; exec {PELNIX} --watch'", env=env)
    try:
        deadline = time.monotonic() + 30
        while "task-00" not in sh(*tmux, "capture-pane", "-p") and time.monotonic() < deadline:
            time.sleep(0.1)
        pid = int(pid_file.read_text())
        time.sleep(2.5)  # past the first reading, which takes in the whole latest run
        cpu0, read0, t0 = *proc_figures(pid), time.monotonic()
        time.sleep(seconds)
        cpu1, read1, t1 = *proc_figures(pid), time.monotonic()
        shown = sh(*tmux, "capture-pane", "-p")
        sh(*tmux, "send-keys", "q")
    finally:
        subprocess.run(tmux + ["kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = t1 - t0
    return (cpu1 - cpu0) / wall, (read1 - read0) / (wall / 2.0), shown


def measure_peer(batch, seconds):
    commands = "".join(f"status\ntask-{i:02d}\n" for i in range(batch.n)) + "exit\n"
    before = os.times()
    start = time.monotonic()
    rounds = 0
    while time.monotonic() - start < seconds:
        subprocess.run([str(PELNIX)], input=commands.encode(), cwd=batch.root,
                       stdout=subprocess.DEVNULL, check=True)
        rounds += 1
        time.sleep(max(0.0, start + 2.0 * rounds - time.monotonic()))
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return cpu / (time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=40)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    if shutil.which("tmux") is None:
        raise SystemExit("bench/watch.py needs tmux (scripts/setup.sh installs it)")
    build()
    with tempfile.TemporaryDirectory(prefix="korvane-watch-bench-") as work:
        batch = Batch(pathlib.Path(work), args.tasks)
        batch.thread.start()
        try:
            share, per_redraw, shown = measure_view(batch, args.seconds)
            whole = batch.whole_files()
            peer = measure_peer(batch, args.seconds)
        finally:
            batch.close()
    print(f"pelnix --watch, {args.tasks} tasks, {args.seconds:.0f} s, a frame per task every 2 s:")
    print(f"  CPU           {share * 100:6.3f} % of one core (target < 2 %)")
    print(f"  read          {per_redraw / 1024:8.1f} KiB per redraw; every file whole would be "
          f"{whole / 2**20:.1f} MiB ({whole / per_redraw:.0f} x)")
    print(f"  peer: {args.tasks} x \"status\" in one pelnix every 2 s: {peer * 100:.3f} % of one core "
          f"(view/peer {share / peer:.2f})")
    print("  the view's last screen:")
    print("\n".join("    " + line for line in shown.rstrip("\n").split("\n")))


if __name__ == "__main__":
    main()
