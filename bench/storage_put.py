#!/usr/bin/env python3
"""Directory-marker stores per second and client CPU per marker: our storage client against
a 16-thread boto3 script, same server, same run. Uses the server of S3_ENDPOINT, or starts a
throw-away one with scripts/rgw-server. Prints the median of several rounds and the ratios.

  bench/storage_put.py [--count N] [--rounds R] [--threads T]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import uuid

import boto3
import botocore.config

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build-bench"


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_BUILD_BENCH=ON", "-DKORVANE_BUILD_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "storage_put_bench"], check=True,
                   stdout=subprocess.DEVNULL)


def measure(command):
    """(wall seconds, CPU seconds) of the stores, as the program reports them"""
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    wall, cpu = out.strip().splitlines()[-1].split()
    return float(wall), float(cpu)


def server():
    if os.environ.get("S3_ENDPOINT"):
        return os.environ["S3_ENDPOINT"], os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"], None
    data = tempfile.mkdtemp(prefix="korvane-bench-rgw.")
    port = subprocess.run([ROOT / "scripts/free-port"], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()
    subprocess.run([ROOT / "scripts/rgw-server", data, port], check=True, stdout=subprocess.DEVNULL)
    return f"http://127.0.0.1:{port}", "testkey", "testsecret", data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=16)
    args = parser.parse_args()
    build()
    endpoint, access, secret, data = server()
    try:
        client = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=access,
                              aws_secret_access_key=secret, region_name="us-east-1",
                              config=botocore.config.Config(s3={"addressing_style": "path"}))
        bucket = "bench-" + uuid.uuid4().hex[:16]
        client.create_bucket(Bucket=bucket)
        ours_cmd = [str(BUILD / "bench/storage_put_bench")]
        peer_cmd = [sys.executable, str(ROOT / "bench/boto3_put_peer.py")]
        results = {"ours": [], "boto3": []}
        for round_ in range(args.rounds):
            for name, command in (("ours", ours_cmd), ("boto3", peer_cmd)):
                prefix = f"{name}-{round_}/d"
                wall, cpu = measure(command + [endpoint, access, secret, bucket,
                                               str(args.threads), str(args.count), prefix])
                results[name].append((args.count / wall, cpu / args.count))
        figures = {}
        for name, runs in results.items():
            rate = statistics.median(r for r, _ in runs)
            cpu = statistics.median(c for _, c in runs)
            figures[name] = (rate, cpu)
            print(f"{name:6} {rate:9.0f} markers/s   {cpu * 1e6:8.1f} us CPU per marker "
                  f"(median of {args.rounds}, {args.threads} threads, {args.count} markers)")
        rate_ratio = figures["ours"][0] / figures["boto3"][0]
        cpu_ratio = figures["ours"][1] / figures["boto3"][1]
        print(f"rate ours/boto3 = {rate_ratio:.2f} (target >= 3)   "
              f"CPU per marker ours/boto3 = {cpu_ratio:.3f} (target <= 0.05)")
    finally:
        if data:
            subprocess.run([ROOT / "scripts/rgw-server", "stop", data], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
