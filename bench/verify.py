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
CORES = os.cpu_count() or 4


def build():
    sh("cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DKORVANE_BUILD_BENCH=ON", "-DKORVANE_BUILD_TESTS=OFF")
    sh("cmake", "--build", BUILD, "--target", "korvane_migration", "verify_bench")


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


def hashing(tools, work, bucket, runs):
    files = work / "hash"
    hash_set(files)
    tools.upload(files, bucket, "hash")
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
    args = ap.parse_args()
    build()
    work = pathlib.Path(tempfile.mkdtemp(prefix="korvane-verify-bench-"))
    server = Server(work)
    try:
        tools = Tools(server, work)
        bucket = server.bucket()
        big, small = work / "big", work / "small"
        big_tree(big)
        small_tree(small)
        tools.upload(big, bucket, "big")
        tools.upload(small, bucket, "small")
        memory(args.runs)
        compare(tools, "3,000 files / 200 MB", big, bucket, "big", args.runs)
        compare(tools, "20,000 files / 2,000 folders", small, bucket, "small", args.runs)
        hashing(tools, work, bucket, args.runs)
        verdicts(tools, big, bucket, "big")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
