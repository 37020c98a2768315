#!/usr/bin/python3
"""Directory-marker benchmarks: ours against peers, in one run, on one local S3 server.

  bench/run.py [--runs N] [--walk-runs N]

Builds the benchmark driver (build-bench/, Release), starts a throw-away RGW with
RGW_DEBUG=0 (scripts/rgw-server), builds a tree of 20,000 folders and prints, as medians
of several runs:
  - marker creation (16 threads): markers/s and client CPU per marker, ours vs a 16-thread
    boto3 peer; 16 keep-alive curl loops as the server's own capacity
  - local scan time vs `find DIR -type d` on the same warm tree
  - bucket walk of 2,000 folders vs a sequential boto3 walk sending the same requests
  - peak RSS of collecting 1,000,000 keys and cutting them into shares
Never asserts a time; it prints figures and ratios.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build-bench"
BENCH = BUILD / "bench" / "dirs_bench"
PY = "/usr/bin/python3"


def sh(*args, **kw):
    return subprocess.run([str(a) for a in args], check=True, text=True,
                          stdout=subprocess.PIPE, **kw).stdout


def build():
    sh("cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DKORVANE_BUILD_BENCH=ON", "-DKORVANE_BUILD_TESTS=OFF")
    sh("cmake", "--build", BUILD, "--target", "dirs_bench")


class Server:
    def __init__(self, work):
        self.dir = work / "rgw"
        port = sh(ROOT / "scripts/free-port").strip()
        env = dict(os.environ, RGW_DEBUG="0")
        sh(ROOT / "scripts/rgw-server", self.dir, port, env=env)
        self.endpoint = f"http://127.0.0.1:{port}"
        self.env = dict(os.environ, S3_ENDPOINT=self.endpoint, S3_ACCESS_KEY="testkey",
                        S3_SECRET_KEY="testsecret")
        self.env.pop("AWS_CA_BUNDLE", None)

    def bucket(self):
        return sh(PY, ROOT / "tests/data/s3_tool.py", "mkbucket", env=self.env).strip()

    def stop(self):
        subprocess.run([str(ROOT / "scripts/rgw-server"), "stop", str(self.dir)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def curl_loops(server, bucket, keys):
    """16 curl processes, each PUTting its share over one keep-alive connection."""
    size = -(-len(keys) // 16)
    shares = [keys[i:i + size] for i in range(0, len(keys), size)]
    configs = []
    for k, share in enumerate(shares):
        path = pathlib.Path(tempfile.mkstemp(suffix=f"-curl{k}")[1])
        lines = ['silent', 'request = "PUT"', 'aws-sigv4 = "aws:amz:us-east-1:s3"',
                 'user = "testkey:testsecret"', 'header = "Content-Length: 0"',
                 'header = "x-amz-acl: private"',
                 'header = "x-amz-content-sha256: '
                 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"']
        for key in share:
            lines += [f'url = "{server.endpoint}/{bucket}/{urllib.parse.quote(key, safe="/")}"',
                      'output = "/dev/null"']
        path.write_text("\n".join(lines) + "\n")
        configs.append(path)
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-K", str(c)], env=server.env) for c in configs]
    for p in procs:
        p.wait()
    seconds = time.monotonic() - start
    for c in configs:
        c.unlink()
    return seconds


def sequential_puts(server, bucket, n):
    """n PUTs one after another by one curl over one connection: the server's own pace."""
    path = pathlib.Path(tempfile.mkstemp(suffix="-curlseq")[1])
    lines = ['silent', 'request = "PUT"', 'aws-sigv4 = "aws:amz:us-east-1:s3"',
             'user = "testkey:testsecret"', 'header = "Content-Length: 0"',
             'header = "x-amz-content-sha256: '
             'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"']
    for i in range(n):
        lines += [f'url = "{server.endpoint}/{bucket}/pace/{i}/"', 'output = "/dev/null"']
    path.write_text("\n".join(lines) + "\n")
    start = time.monotonic()
    subprocess.run(["curl", "-K", str(path)], env=server.env, check=True)
    seconds = time.monotonic() - start
    path.unlink()
    return seconds


def markers(server, keyfile, keys, runs):
    ours, peer, curl = [], [], []
    for _ in range(runs):
        n, s, cpu = sh(BENCH, "markers", server.endpoint, server.bucket(), keyfile,
                       env=server.env).split()
        ours.append((int(n) / float(s), float(cpu) / int(n)))
        n, s, cpu = sh(PY, ROOT / "bench/markers_peer.py", server.endpoint, server.bucket(),
                       keyfile, env=server.env).split()
        peer.append((int(n) / float(s), float(cpu) / int(n)))
        curl.append(len(keys) / curl_loops(server, server.bucket(), keys))
    rate = statistics.median(r for r, _ in ours)
    cpu = statistics.median(c for _, c in ours)
    peer_rate = statistics.median(r for r, _ in peer)
    peer_cpu = statistics.median(c for _, c in peer)
    print(f"markers ({len(keys)} keys, 16 threads, median of {runs}):")
    print(f"  ours      {rate:9.0f} markers/s   {cpu * 1e6:8.1f} us CPU/marker")
    print(f"  boto3     {peer_rate:9.0f} markers/s   {peer_cpu * 1e6:8.1f} us CPU/marker")
    print(f"  curl x16  {statistics.median(curl):9.0f} markers/s   (server capacity)")
    print(f"  rate ratio ours/boto3 {rate / peer_rate:.2f} (target >= 3)   "
          f"CPU ratio ours/boto3 {cpu / peer_cpu:.3f} (target <= 0.05)   "
          f"ours/curl {rate / statistics.median(curl):.2f}")


def scan(tree, runs):
    n, ours = sh(BENCH, "scan", tree, runs).split()
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run(["find", str(tree), "-type", "d"], stdout=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - start)
    find = statistics.median(times)
    print(f"local scan ({n} folders, warm, median of {runs}): ours {float(ours) * 1e3:.1f} ms, "
          f"find -type d {find * 1e3:.1f} ms, ratio {float(ours) / find:.2f} (target <= 1.3)")


def walk(server, runs):
    bucket = server.bucket()
    keys = [f"t{a:02}/f{b:02}/x" for a in range(40) for b in range(49)]
    subprocess.run([PY, str(ROOT / "tests/data/s3_tool.py"), "put", bucket], input="\n".join(keys),
                   text=True, env=server.env, check=True)
    ours, peer, ours_cpu, peer_cpu = [], [], [], []
    for _ in range(runs):
        s, cpu = sh(BENCH, "walk", server.endpoint, bucket, "", env=server.env).split()
        ours.append(float(s))
        ours_cpu.append(float(cpu))
        n, s, cpu = sh(PY, ROOT / "bench/walk_peer.py", server.endpoint, bucket, "",
                       env=server.env).split()
        peer.append(float(s))
        peer_cpu.append(float(cpu))
    o, p = statistics.median(ours), statistics.median(peer)
    oc, pc = statistics.median(ours_cpu), statistics.median(peer_cpu)
    print(f"bucket walk ({n} folders, median of {runs}): ours {o:.2f} s ({oc:.2f} s CPU), "
          f"boto3 {p:.2f} s ({pc:.2f} s CPU), boto3/ours {p / o:.2f} (target >= 2), "
          f"CPU boto3/ours {pc / oc:.1f}")
    print(f"  server pace: {sequential_puts(server, bucket, 2 * int(n)):.2f} s for the same "
          f"number of requests as sequential curl PUTs on one connection")


def memory(runs):
    peaks = []
    for _ in range(runs):
        raw, peak, base, _shares = sh(BENCH, "memory", 1_000_000).split()
        peaks.append(int(peak))
    raw, peak = int(raw), statistics.median(peaks)
    limit = 2 * raw + 20 * 2**20
    print(f"1,000,000 keys: raw {raw / 2**20:.1f} MiB, peak RSS {peak / 2**20:.1f} MiB "
          f"(process base {int(base) / 2**20:.1f} MiB), limit 2x raw + 20 MiB = "
          f"{limit / 2**20:.1f} MiB, ratio {peak / limit:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--walk-runs", type=int, default=3)
    args = ap.parse_args()
    build()
    work = pathlib.Path(tempfile.mkdtemp(prefix="korvane-bench-"))
    server = Server(work)
    try:
        tree = work / "tree"
        sh(PY, ROOT / "bench/make_tree.py", tree)
        keyfile = work / "keys.txt"
        sh(BENCH, "keys", tree, "bench", keyfile)
        keys = keyfile.read_text(encoding="utf-8").splitlines()
        scan(tree, args.runs)
        memory(args.runs)
        markers(server, keyfile, keys, args.runs)
        walk(server, args.walk_runs)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
