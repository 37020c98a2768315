#!/usr/bin/python3
"""Post-flight verification benchmarks: `korvane_migration --verify` against the copy
tool's own check of the same pair (`rclone check SRC REMOTE --one-way`, default checkers),
in one run, on one local S3 server and the same warm trees.

  bench/verify.py [--runs N]

Builds the runner and the benchmark driver (build-bench/, Release), starts a throw-away RGW
with RGW_DEBUG=0 (scripts/rgw-server), uploads each tree with the real rclone and prints, as
medians of several runs:
  - wall time ours vs rclone check on a tree of 3,000 files / 200 MB and on one of 20,000
    small files in 2,000 folders (target: ours <= 0.8 of rclone's)
  - the verdicts of both after planting a missing object, a changed byte and an extra
    object (rclone check without --one-way, so that it lists the extra object too)
  - local hashing: --verify over a warm 1 GB set of files vs md5sum in parallel
    (xargs -P <cores>) on the same files (target: ours >= 0.8 of its rate)
  - peak RSS of 1,000,000 objects of a synthetic listing in the object index, compared
    (target: <= 2x raw key bytes + 20 MiB)
  - reading back: --verify of 200 MB in objects stored in parts with no MD5 anywhere (so
    every object is read back and hashed) vs `rclone check --download --one-way` on the same
    objects (target: ours <= 1.0 of rclone's)
  - Windows build (with --windows, under wine): --verify of the 3,000-file tree and of the
    1 GB set against the Linux build and against the floor, bench/hash_floor.exe: the same
    files hashed with the same calls in as many threads and nothing else (target: ours
    minus the floor = the listing and start-up alone)
Never asserts a time; it prints figures and ratios.
"""
import argparse
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import tempfile
import time

from run import PY, ROOT, Server, sh

BUILD = ROOT / "build-bench"
RUNNER = BUILD / "korvane_migration"
DRIVER = BUILD / "bench" / "verify_bench"
FLOOR = BUILD / "bench" / "hash_floor"
WINDOWS_BUILD = ROOT / "build-bench-windows"
CORES = os.cpu_count() or 4
# The hashing threads of one task, as --verify takes them.
HASH_THREADS = min(max(CORES, 4), 16)


def build(windows):
    sh("cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DKORVANE_BUILD_BENCH=ON", "-DKORVANE_BUILD_TESTS=OFF")
    sh("cmake", "--build", BUILD, "-j4", "--target", "korvane_migration", "verify_bench",
       "hash_floor")
    if windows:
        sh("cmake", "-S", ROOT, "-B", WINDOWS_BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake/mingw-w64-x86_64.cmake'}",
           "-DKORVANE_BUILD_BENCH=ON", "-DKORVANE_BUILD_TESTS=OFF")
        sh("cmake", "--build", WINDOWS_BUILD, "-j4", "--target", "korvane_migration",
           "hash_floor")


def write_files(root, sizes):
    """sizes: relative path -> size; random contents."""
    rng = random.Random(1)
    for rel, size in sizes.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(size))


def big_tree(root):
    """3,000 files, about 200 MB, in 30 folders."""
    write_files(root, {f"batch-{i % 30:02}/scan-{i:04}.bin": 400_000 if i % 10 == 0 else 30_000
                       for i in range(3000)})


def small_tree(root):
    """20,000 small files, 10 in each of 2,000 folders."""
    write_files(root, {f"dept-{f // 100:02}/proj-{f % 100:02}/doc-{i}.txt": 100 + (f * 10 + i) % 1900
                       for f in range(2000) for i in range(10)})


def hash_set(root):
    """About 1 GB in as many files as threads hash them."""
    write_files(root, {f"part-{i:02}.bin": (1 << 30) // (2 * CORES) for i in range(2 * CORES)})


class Tools:
    def __init__(self, server, work):
        self.server = server
        self.env = dict(server.env, RCLONE_CONFIG_S3_TYPE="s3", RCLONE_CONFIG_S3_PROVIDER="Ceph",
                        RCLONE_CONFIG_S3_ACCESS_KEY_ID="testkey",
                        RCLONE_CONFIG_S3_SECRET_ACCESS_KEY="testsecret",
                        RCLONE_CONFIG_S3_ENDPOINT=server.endpoint)
        self.sandbox = work / "sandbox"
        self.data = self.sandbox / "C:/ProgramData/korvane-migration"
        for d in ("config", "log/status", "log/rclone"):
            (self.data / d).mkdir(parents=True, exist_ok=True)

    def rclone(self, *args, check=True):
        return subprocess.run(["rclone", "--config", os.devnull, *map(str, args)], env=self.env,
                              check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def upload(self, tree, bucket, prefix):
        self.rclone("copy", tree, f"s3:{bucket}/{prefix}", "--transfers", "32", "--checkers", "32")

    def ours(self, tree, bucket, prefix, name="bench"):
        """One --verify of the task; (seconds, exit status)."""
        (self.data / "config/migrations.conf").write_text(
            f"[{name}]\nenabled = true\nname = {name}\ntype = s3\naccess_key = testkey\n"
            f"secret_key = testsecret\nendpoint = {self.server.endpoint}\nsrc_path = {tree}\n"
            f"dest_bucket = {bucket}\ndest_prefix = {prefix}\nacl = default\n"
            "storage_class = default\nconflict_mode = default\nreverse = false\nbandwidth = 0\n"
            "checkers = 8\ntransfers = 4\nupload_dir = false\n")
        start = time.monotonic()
        r = subprocess.run([RUNNER, "--verify"], cwd=self.sandbox, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, env=self.server.env)
        return time.monotonic() - start, r.returncode

    def peer(self, tree, bucket, prefix, *extra):
        start = time.monotonic()
        r = self.rclone("check", tree, f"s3:{bucket}/{prefix}", *extra, check=False)
        return time.monotonic() - start, r.returncode

    def report(self, name="bench"):
        return (self.data / f"log/verify/{name}.log").read_text(encoding="utf-8").splitlines()


def warm(tree):
    subprocess.run(f"find '{tree}' -type f -print0 | xargs -0 cat > /dev/null", shell=True,
                   check=True)


def compare(tools, label, tree, bucket, prefix, runs):
    warm(tree)
    tools.ours(tree, bucket, prefix)
    tools.peer(tree, bucket, prefix, "--one-way")
    ours, peer = [], []
    for _ in range(runs):
        seconds, status = tools.ours(tree, bucket, prefix)
        assert status == 0, f"ours: exit status {status} on an unchanged tree"
        ours.append(seconds)
        seconds, status = tools.peer(tree, bucket, prefix, "--one-way")
        assert status == 0, f"rclone check: exit status {status} on an unchanged tree"
        peer.append(seconds)
    o, p = statistics.median(ours), statistics.median(peer)
    print(f"{label} (median of {runs}): ours {o:.2f} s, rclone check --one-way {p:.2f} s, "
          f"ours/rclone {o / p:.2f} (target <= 0.8)")
    return o, p


def verdicts(tools, tree, bucket, prefix):
    """Plants one difference of each kind and shows what both tools report."""
    files = sorted(p.relative_to(tree).as_posix() for p in tree.rglob("*") if p.is_file())
    gone, changed = files[5], files[7]
    tools.rclone("deletefile", f"s3:{bucket}/{prefix}/{gone}")
    path = tree / changed
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF
    path.write_bytes(data)
    subprocess.run(["rclone", "--config", os.devnull, "rcat", f"s3:{bucket}/{prefix}/extra-object.txt"],
                   input=b"extra", env=tools.env, check=True)
    _, status = tools.ours(tree, bucket, prefix)
    ours = {mark: [] for mark in "+*-"}
    for line in tools.report():
        if line[0] in ours:
            ours[line[0]].append(line[2:].split(" (")[0][len(prefix) + 1:])
    combined = tools.sandbox / "rclone-combined.txt"
    peer_status = tools.peer(tree, bucket, prefix, "--combined", combined)[1]
    peer = {mark: [] for mark in "+*-"}
    for line in combined.read_text(encoding="utf-8").splitlines():
        if line[0] in peer:
            peer[line[0]].append(line[2:])
    print(f"verdicts after planting missing {gone}, changed byte in {changed}, extra object:")
    for mark, meaning in (("+", "missing in the bucket"), ("*", "differ"), ("-", "only in the bucket")):
        agree = "same" if sorted(ours[mark]) == sorted(peer[mark]) else "DIFFERENT"
        print(f"  {mark} {meaning:22} ours {sorted(ours[mark])}  rclone {sorted(peer[mark])}  {agree}")
    print(f"  exit status: ours {status}, rclone check {peer_status}")


def hashing(tools, work, bucket, runs, measure=True):
    """The 1 GB set, uploaded; its figures when measure. Returns its folder."""
    files = work / "hash"
    hash_set(files)
    tools.upload(files, bucket, "hash")
    if not measure:
        return files
    warm(files)
    tools.ours(files, bucket, "hash")
    size = sum(p.stat().st_size for p in files.iterdir())
    ours, peer = [], []
    for _ in range(runs):
        seconds, status = tools.ours(files, bucket, "hash")
        assert status == 0
        ours.append(seconds)
        start = time.monotonic()
        subprocess.run(f"ls -1 '{files}'/* | xargs -P {CORES} -n 1 md5sum > /dev/null", shell=True,
                       check=True)
        peer.append(time.monotonic() - start)
    o, p = statistics.median(ours), statistics.median(peer)
    print(f"hashing {size / 2**30:.2f} GiB in {2 * CORES} warm files (median of {runs}): "
          f"ours (whole --verify) {size / o / 2**20:.0f} MiB/s, md5sum x{CORES} "
          f"{size / p / 2**20:.0f} MiB/s, ours/md5sum {p / o:.2f} (target >= 0.8)")
    return files


def parted_set(root):
    """About 200 MB in 24 files of 8.5 MB, stored in parts."""
    write_files(root, {f"parted-{i:02}.bin": 8_500_000 for i in range(24)})


def read_back(tools, work, bucket, runs):
    files = work / "parted"
    parted_set(files)
    # In 5 MiB parts and without the MD5 metadata: nothing but reading back proves them.
    tools.rclone("copy", files, f"s3:{bucket}/parted", "--s3-upload-cutoff", "5M",
                 "--s3-chunk-size", "5M", "--s3-disable-checksum", "--transfers", "8")
    warm(files)
    tools.ours(files, bucket, "parted")
    read = [line for line in tools.report() if line.endswith(" (read back)")]
    assert len(read) == 24, f"ours read back {len(read)} of 24 objects"
    ours, peer = [], []
    for _ in range(runs):
        seconds, status = tools.ours(files, bucket, "parted")
        assert status == 0, f"ours: exit status {status}"
        ours.append(seconds)
        seconds, status = tools.peer(files, f"{bucket}", "parted", "--download", "--one-way")
        assert status == 0, f"rclone check --download: exit status {status}"
        peer.append(seconds)
    o, p = statistics.median(ours), statistics.median(peer)
    size = sum(f.stat().st_size for f in files.iterdir())
    print(f"reading back {size / 1e6:.0f} MB in 24 objects stored in parts, no MD5 (median of "
          f"{runs}): ours {o:.2f} s, rclone check --download --one-way {p:.2f} s, ours/rclone "
          f"{o / p:.2f} (target <= 1.0)")


class Wine:
    """The Windows build under wine, in a prefix of its own with a server that outlives
    each program (so that start-up is the warm one)."""

    def __init__(self, work, tools):
        self.prefix = work / "wineprefix"
        self.env = dict(tools.server.env, WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree=;mshtml=")
        subprocess.run(["wineboot", "-i"], env=self.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.data = self.prefix / "drive_c/ProgramData/korvane-migration"
        for d in ("config", "log/status", "log/rclone"):
            (self.data / d).mkdir(parents=True, exist_ok=True)
        self.tools = tools

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env)
        self.server.wait()

    @staticmethod
    def path(p):
        return "Z:" + str(p).replace("/", "\\")

    def ours(self, tree, bucket, prefix, list_only=False):
        """One --verify of the task that tools.ours wrote last, with the Windows path; with
        list_only as a download into a folder that is not there (listing and report only)."""
        text = (self.tools.sandbox / "C:/ProgramData/korvane-migration/config/migrations.conf"
                ).read_text()
        text = text.replace(f"src_path = {tree}\n", f"src_path = {self.path(tree)}\n")
        if list_only:
            text = text.replace(f"src_path = {self.path(tree)}\n",
                                f"src_path = {self.path(tree)}-absent\n")
            text = text.replace("reverse = false\n", "reverse = true\n")
        (self.data / "config/migrations.conf").write_text(text)
        start = time.monotonic()
        r = subprocess.run(["wine", WINDOWS_BUILD / "korvane_migration.exe", "--verify"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=self.env)
        return time.monotonic() - start, r.returncode

    def floor(self, tree):
        start = time.monotonic()
        sh("wine", WINDOWS_BUILD / "bench/hash_floor.exe", self.path(tree), HASH_THREADS,
           env=self.env)
        return time.monotonic() - start


def windows(tools, work, trees, runs):
    wine = Wine(work, tools)
    try:
        for label, tree, bucket, prefix in trees:
            warm(tree)
            tools.ours(tree, bucket, prefix)  # writes the task file the Windows run reads
            wine.ours(tree, bucket, prefix)
            figures = {"windows": [], "listing": [], "floor": [], "linux": [], "linux floor": []}
            for _ in range(runs):
                seconds, status = wine.ours(tree, bucket, prefix)
                assert status == 0, f"Windows build: exit status {status}"
                figures["windows"].append(seconds)
                figures["listing"].append(wine.ours(tree, bucket, prefix, list_only=True)[0])
                figures["floor"].append(wine.floor(tree))
                seconds, status = tools.ours(tree, bucket, prefix)
                figures["linux"].append(seconds)
                start = time.monotonic()
                sh(FLOOR, tree, HASH_THREADS)
                figures["linux floor"].append(time.monotonic() - start)
            m = {k: statistics.median(v) for k, v in figures.items()}
            print(f"Windows build under wine, {label} (median of {runs}): --verify {m['windows']:.2f} s, "
                  f"floor (same files, calls and {HASH_THREADS} threads) {m['floor']:.2f} s, "
                  f"ours/floor {m['windows'] / m['floor']:.2f}, ours/(floor + start-up and listing "
                  f"alone {m['listing']:.2f} s) {m['windows'] / (m['floor'] + m['listing']):.2f}; "
                  f"Linux build {m['linux']:.2f} s "
                  f"(floor {m['linux floor']:.2f} s), Windows/Linux {m['windows'] / m['linux']:.1f}x")
    finally:
        wine.stop()


def memory(runs):
    peaks = []
    for _ in range(runs):
        raw, peak, base, held = map(int, sh(DRIVER, "memory", 1_000_000).split())
        peaks.append(peak)
    peak = statistics.median(peaks)
    limit = 2 * raw + 20 * 2**20
    print(f"1,000,000 objects compared: raw keys {raw / 2**20:.1f} MiB, index {held / 2**20:.1f} "
          f"MiB, peak RSS {peak / 2**20:.1f} MiB (process base {base / 2**20:.1f} MiB), limit "
          f"2x raw + 20 MiB = {limit / 2**20:.1f} MiB, ratio {peak / limit:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--windows", action="store_true",
                    help="also the Windows build under wine (cross-built into build-bench-windows)")
    ap.add_argument("--only", choices=["read-back", "windows"],
                    help="run this part alone (with its trees)")
    args = ap.parse_args()
    build(args.windows or args.only == "windows")
    work = pathlib.Path(tempfile.mkdtemp(prefix="korvane-verify-bench-"))
    server = Server(work)
    try:
        tools = Tools(server, work)
        bucket = server.bucket()
        if args.only == "read-back":
            read_back(tools, work, bucket, args.runs)
            return
        big = work / "big"
        big_tree(big)
        tools.upload(big, bucket, "big")
        if args.only != "windows":
            small = work / "small"
            small_tree(small)
            tools.upload(small, bucket, "small")
            memory(args.runs)
            compare(tools, "3,000 files / 200 MB", big, bucket, "big", args.runs)
            compare(tools, "20,000 files / 2,000 folders", small, bucket, "small", args.runs)
        hashed = hashing(tools, work, bucket, args.runs, measure=args.only != "windows")
        if args.only != "windows":
            read_back(tools, work, bucket, args.runs)
        if args.windows or args.only == "windows":
            windows(tools, work, [("3,000 files / 200 MB", big, bucket, "big"),
                                  ("1 GB in large files", hashed, bucket, "hash")], args.runs)
        if args.only != "windows":
            verdicts(tools, big, bucket, "big")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
