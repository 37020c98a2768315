"""Directory markers through a faulty path to the real storage service: a fault-injecting
proxy of our own (fault_proxy.py) stands between the programs and the server, and what
reached the bucket is listed straight from the server."""
import contextlib
import pathlib
import re
import subprocess
import sys

import pytest

from test_console import NAME_PROMPT, PROMPT
from test_console_dirs import DONE, LOCAL_START, dialogue

PROXY = pathlib.Path(__file__).with_name("fault_proxy.py")
THREADS = 16


@contextlib.contextmanager
def fault_proxy(s3, tmp_path, *arguments, lifetime=150):
    """Starts the proxy in front of the test server; yields (endpoint, stats file)."""
    stats = tmp_path / "proxy-stats"
    proxy = subprocess.Popen([sys.executable, str(PROXY), "--upstream", s3.endpoint,
                              "--lifetime", str(lifetime), "--stats", str(stats), *arguments],
                             stdout=subprocess.PIPE, text=True)
    try:
        ready = proxy.stdout.readline().split()
        assert ready[:1] == ["ready"], ready
        yield f"http://127.0.0.1:{ready[1]}", stats
    finally:
        proxy.terminate()
        proxy.wait()


def faults(stats):
    return int(re.search(r"faults (\d+)", stats.read_text()).group(1))


def make_folders(root, count):
    """The folders and the markers they give (the tree's root too, as "/" with no prefix)."""
    names = [f"d{i:03}/" for i in range(count)]
    for name in names:
        (root / name).mkdir(parents=True)
    return sorted(["/"] + names)


def upload_by_local(sandbox, s3, bucket, src, endpoint):
    sandbox.write_tasks(s3.task("t1", bucket, str(src), endpoint=endpoint))
    result = sandbox.run_console(dialogue(("upload_dir_by_local", "t1")), timeout=150)
    assert result.returncode == 0
    return result.stdout.decode("utf-8")


@pytest.mark.parametrize("fault", [
    ["--mode", "slowdown"],
    ["--mode", "slowdown", "--status", "500"],
    ["--mode", "slowdown", "--status", "502", "--fraction", "0.5"],
    ["--mode", "reset"],
    ["--mode", "delay", "--delay", "1.5"],
], ids=["503-slowdown", "500", "502-on-half", "reset", "slow-answers"])
def test_a_five_second_storm_on_the_marker_stores_costs_no_marker(sandbox, s3, tmp_path, fault):
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    markers = make_folders(src, 63)
    with fault_proxy(s3, tmp_path, "--match", "PUT", "--window", "5", *fault) as (endpoint, stats):
        text = upload_by_local(sandbox, s3, bucket, src, endpoint)
        assert faults(stats) >= THREADS / 2
    assert text == PROMPT + NAME_PROMPT + LOCAL_START + DONE + "\n" + PROMPT
    assert sorted(s3.keys(bucket)) == markers
    assert [m for lv, m in sandbox.log_messages("pelnix.log") if lv == "ERROR"] == []


def test_a_server_that_stops_answering_ends_every_marker_thread_with_a_read_time_out(
        sandbox, s3, tmp_path):
    # The proxy accepts every marker store and never answers, as a stopped server would;
    # the storage check before (HeadBucket) is answered. The default read time-out is 60 s
    # and a time-out is not tried again, so this takes about a minute.
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    make_folders(src, 2 * THREADS - 1)
    with fault_proxy(s3, tmp_path, "--match", "PUT", "--mode", "hang") as (endpoint, stats):
        text = upload_by_local(sandbox, s3, bucket, src, endpoint)
        assert faults(stats) == THREADS
    not_made = "32 of 32 directory markers were not made; see C:/ProgramData/korvane-migration/log/pelnix.log"
    assert text == PROMPT + NAME_PROMPT + LOCAL_START + not_made + "\n" + DONE + "\n" + PROMPT
    errors = [m for lv, m in sandbox.log_messages("pelnix.log") if lv == "ERROR"]
    assert errors[-1] == not_made
    errors = errors[:-1]
    time_out = re.compile(r"\[task:t1\]\[putdir-thread-(\d+)\] Put object: finished upload 0 dirs\. "
                          r"Error: Read time-out on endpoint URL: \"http://127\.0\.0\.1:\d+/.+\"")
    threads = [time_out.fullmatch(m) for m in errors]
    assert all(threads), errors
    assert sorted(int(t.group(1)) for t in threads) == list(range(THREADS)), errors
    assert s3.keys(bucket) == []


def test_a_trickled_listing_ends_the_bucket_walk_at_the_listing_time_limit(sandbox, s3,
                                                                           tmp_path):
    # upload_dir_by_remote walks the bucket's listing; an answer that trickles for ever
    # ends at the listing's time limit (120 s) and the walk reports it.
    bucket = s3.new_bucket()
    s3.client.put_object(Bucket=bucket, Key="a/1", Body=b"1")
    with fault_proxy(s3, tmp_path, "--match", "GET", "--mode", "trickle", lifetime=400) as (
            endpoint, _):
        sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(tmp_path), endpoint=endpoint))
        result = sandbox.run_console(dialogue(("upload_dir_by_remote", "t1")), timeout=400)
    assert result.returncode == 0
    text = result.stdout.decode("utf-8")
    assert re.search(r'\[task:t1\]upload directories failed! error: Read time-out on endpoint '
                     r'URL: "http://127\.0\.0\.1:\d+/t-\w+\?.*list-type=2": the answer did not '
                     r'end within 120 s\n', text), text
    assert s3.keys(bucket) == ["a/1"]
