"""The runner's post-flight verification (--verify): after a real copy through the real
copy tool, every file of each enabled task is compared with its object (size, MD5), the
console gives one verdict per task in task-file order, and log/verify/<task>.log lists
every file, object and marker. Differences are planted by hand and the bucket is changed
through boto3 or the real rclone, never through our own client."""
import concurrent.futures
import hashlib
import os
import re
import subprocess

import pytest

from conftest import RUNNER, program_env, skip_on, wait_for
from harness.standin_s3 import StandinS3, StoredObject
from test_faults import fault_proxy

READ_BACK = " (read back)"
# Root without its power to pass over access rights: it reads no file or folder of mode 000.
WITHOUT_ACCESS_OVERRIDE = ("setpriv", "--bounding-set=-dac_override,-dac_read_search")


def verify(sandbox, *wrapper, timeout=300):
    """Runs --verify (on Linux optionally under a wrapper command); (status, lines)."""
    if wrapper:
        r = subprocess.run([*wrapper, RUNNER, "--verify"], cwd=sandbox.root,
                           stdin=subprocess.DEVNULL, capture_output=True,
                           env=sandbox.env(sandbox.bin), timeout=timeout)
    else:
        r = sandbox.run(RUNNER, input=b"", timeout=timeout, args=["--verify"])
    return r.returncode, r.stdout.decode("utf-8").splitlines()


def report(sandbox, name):
    return (sandbox.log / "verify" / f"{name}.log").read_text(encoding="utf-8").splitlines()


def report_path(name):
    return f"C:/ProgramData/korvane-migration/log/verify/{name}.log"


def write_tree(root, files):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def run_copy(sandbox):
    r = sandbox.run_runner(timeout=300)
    assert r.returncode == 0 and b"RC may have been destroyed" not in r.stdout, r.stdout
    assert b"Exception with task" not in r.stdout, r.stdout


def real_rclone(s3, *args):
    """The real rclone on a remote "s3" of the test server, defined in the environment."""
    env = program_env()
    env.update(RCLONE_CONFIG_S3_TYPE="s3", RCLONE_CONFIG_S3_PROVIDER="Ceph",
               RCLONE_CONFIG_S3_ACCESS_KEY_ID=s3.access_key,
               RCLONE_CONFIG_S3_SECRET_ACCESS_KEY=s3.secret_key,
               RCLONE_CONFIG_S3_ENDPOINT=s3.endpoint)
    subprocess.run(["rclone", "--config", os.devnull, *args], env=env, check=True,
                   capture_output=True)


def one_file_copied(s3, tmp_path):
    """A new bucket and a folder, both holding f.txt alike."""
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    write_tree(src, {"f.txt": b"f"})
    s3.client.put_object(Bucket=bucket, Key="f.txt", Body=b"f")
    return bucket, src


def md5(data):
    return hashlib.md5(data).hexdigest()


def standin_task(server, name, src_path, **overrides):
    """A task section for a stand-in service, which checks no signature."""
    keys = dict(enabled="true", name=name, type="s3", access_key="standin",
                secret_key="standin-secret", endpoint=server.endpoint, src_path=src_path,
                dest_bucket=server.bucket, dest_prefix="", acl="default", storage_class="default",
                conflict_mode="default", reverse="false", bandwidth="0", checkers="8",
                transfers="4", upload_dir="false")
    keys.update(overrides)
    return f"[{name}]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()) + "\n"


# A folder tree with the names operators have: blanks, non-ASCII, a path longer than
# Windows' 260 characters, an empty folder, and a link that the copy does not follow.
DEEP = "/".join(["l" * 60] * 5)
UPLOAD_FILES = {
    "a.txt": b"alpha",
    "sub/b.txt": b"bravo" * 1000,
    "d\u00e9j\u00e0 vu/\u6587\u4ef6.txt": "\u00e9t\u00e9".encode(),
    "with space/c d.bin": os.urandom(70000),
    f"{DEEP}/far.txt": b"far",
    "zero.txt": b"",
}
UPLOAD_FOLDERS = ["", "sub/", "d\u00e9j\u00e0 vu/", "with space/", "empty/"] + [
    "/".join(["l" * 60] * n) + "/" for n in range(1, 6)]


def upload_task(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    src = tmp_path / "up src"
    write_tree(src, UPLOAD_FILES)
    (src / "empty").mkdir()
    if sandbox.build.name == "linux":
        (src / "link.txt").symlink_to(src / "a.txt")
    sandbox.write_tasks(s3.task("up", bucket, sandbox.path(src), dest_prefix="/in//here/",
                                upload_dir="true"), dedent=False)
    run_copy(sandbox)
    return bucket, src


def test_an_upload_is_verified_and_every_planted_difference_is_reported(sandbox, s3, tmp_path):
    bucket, src = upload_task(sandbox, s3, tmp_path)
    p = "in/here/"
    # Objects stored in parts: by the real rclone, which keeps the MD5 in the metadata, and
    # by boto3 with no MD5 anywhere (read back and hashed).
    parted = os.urandom(6 * 1024 * 1024 + 5)
    write_tree(src, {"parted.bin": parted, "plain parts.bin": parted[:5 * 1024 * 1024 + 1]})
    real_rclone(s3, "copyto", "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M",
                str(src / "parted.bin"), f"s3:{bucket}/{p}parted.bin")
    upload = s3.client.create_multipart_upload(Bucket=bucket, Key=p + "plain parts.bin")
    part = s3.client.upload_part(Bucket=bucket, Key=p + "plain parts.bin", PartNumber=1,
                                 UploadId=upload["UploadId"], Body=parted[:5 * 1024 * 1024 + 1])
    s3.client.complete_multipart_upload(
        Bucket=bucket, Key=p + "plain parts.bin", UploadId=upload["UploadId"],
        MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": part["ETag"]}]})
    assert "-" in s3.client.head_object(Bucket=bucket, Key=p + "parted.bin")["ETag"]

    status, out = verify(sandbox)
    files = dict(UPLOAD_FILES, **{"parted.bin": parted, "plain parts.bin": parted[:5 * 1024 * 1024 + 1]})
    size = sum(len(d) for d in files.values())
    # The link to a file stays behind (Linux: the Windows build under wine sees no link to
    # a file, see test_entries_the_copy_passes_over_are_listed_and_counted).
    links = [f"~ {p}link.txt (a link: not copied)"] if sandbox.build.name == "linux" else []
    not_copied = f"; {len(links)} not copied" if links else ""
    assert out == [f"VERIFIED task: up: {len(files)} files, {size} bytes, {len(UPLOAD_FOLDERS)} "
                   f"markers; 1 read back{not_copied}",
                   "1 of 1 enabled tasks verified"]
    assert status == 0
    assert report(sandbox, "up") == sorted(
        [f"= {p}{rel}" for rel in UPLOAD_FILES] + [f"= {p}parted.bin", f"= {p}plain parts.bin{READ_BACK}"]
        + [f"= {p}{folder}" for folder in UPLOAD_FOLDERS] + links, key=lambda line: line[2:])
    assert ("INFO", "1 of 1 enabled tasks verified") in sandbox.log_messages()

    # Planted: a file whose object is gone, a byte changed at equal size, a missing marker,
    # an extra object (listed, no difference), a new local file, and (Linux) a local file
    # that cannot be read.
    s3.client.delete_object(Bucket=bucket, Key=p + "sub/b.txt")
    s3.client.delete_object(Bucket=bucket, Key=p + "with space/")
    s3.client.put_object(Bucket=bucket, Key=p + "only in the bucket.txt", Body=b"x")
    changed = bytearray(UPLOAD_FILES["with space/c d.bin"])
    changed[1234] ^= 0xFF
    (src / "with space/c d.bin").write_bytes(changed)
    # One byte at equal size in the object that holds no MD5: only reading it back shows it.
    parts_changed = bytearray(parted[:5 * 1024 * 1024 + 1])
    parts_changed[4321] ^= 0x01
    (src / "plain parts.bin").write_bytes(parts_changed)
    (src / "new.txt").write_bytes(b"new")
    wrapper = ()
    if sandbox.build.name == "linux":
        (src / "a.txt").chmod(0)
        wrapper = WITHOUT_ACCESS_OVERRIDE
    status, out = verify(sandbox, *wrapper)
    unreadable = 1 if wrapper else 0
    assert out == [f"DIFFERS task: up: 3 missing, 2 differ, {unreadable} unreadable; 1 read back"
                   f"{not_copied}; see {report_path('up')}",
                   "0 of 1 enabled tasks verified"]
    assert status == 1
    expected = {f"{p}{rel}": f"= {p}{rel}" for rel in files}
    expected.update({f"{p}{folder}": f"= {p}{folder}" for folder in UPLOAD_FOLDERS})
    expected.update({line[2:].split(" (")[0]: line for line in links})
    expected.update({key: f"{mark} {key}" for mark, key in [
        ("+", f"{p}sub/b.txt"), ("+", f"{p}new.txt"), ("+", f"{p}with space/"),
        ("-", f"{p}only in the bucket.txt")]})
    expected[f"{p}with space/c d.bin"] = (
        f"* {p}with space/c d.bin (MD5: {md5(bytes(changed))} local, "
        f"{md5(UPLOAD_FILES['with space/c d.bin'])} in the bucket)")
    expected[f"{p}plain parts.bin"] = (
        f"* {p}plain parts.bin (MD5: {md5(bytes(parts_changed))} local, "
        f"{md5(parted[:5 * 1024 * 1024 + 1])} read back)")
    lines = report(sandbox, "up")
    if wrapper:
        expected[f"{p}a.txt"] = next(line for line in lines if line.startswith(f"! {p}a.txt "))
        assert re.fullmatch(rf"! {p}a\.txt \(cannot open .*a\.txt: Permission denied\)",
                            expected[f"{p}a.txt"])
    assert lines == [expected[key] for key in sorted(expected)]
    assert ("ERROR", out[0]) in sandbox.log_messages()


def test_a_download_is_verified_and_local_differences_are_reported(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    objects = {"dl/x.txt": b"x" * 10, "dl/y/z.txt": b"zulu", "dl/y/\u00fcber.txt": b"u",
               "dl/y/": b"", "dlx/not below.txt": b"n", "top.txt": b"t"}
    for key, body in objects.items():
        s3.client.put_object(Bucket=bucket, Key=key, Body=body)
    target = tmp_path / "restore"
    # "/" in the Windows build's path too: the system takes both separators.
    path = sandbox.path(target).replace("\\", "/")
    sandbox.write_tasks(s3.task("down", bucket, path, dest_prefix="dl", reverse="true"),
                        dedent=False)
    run_copy(sandbox)
    status, out = verify(sandbox)
    assert out == ["VERIFIED task: down: 3 files, 15 bytes, 0 markers",
                   "1 of 1 enabled tasks verified"]
    assert status == 0
    assert report(sandbox, "down") == ["= dl/x.txt", "= dl/y/z.txt", "= dl/y/\u00fcber.txt"]

    (target / "x.txt").write_bytes(b"y" * 10)
    (target / "y/z.txt").unlink()
    (target / "y/mine.txt").write_bytes(b"mine")
    status, out = verify(sandbox)
    assert out == [f"DIFFERS task: down: 1 missing, 1 differ, 0 unreadable; see {report_path('down')}",
                   "0 of 1 enabled tasks verified"]
    assert status == 1
    assert report(sandbox, "down") == [
        f"* dl/x.txt (MD5: {md5(b'y' * 10)} local, {md5(b'x' * 10)} in the bucket)",
        "- dl/y/mine.txt", "+ dl/y/z.txt", "= dl/y/\u00fcber.txt"]


def test_a_listing_of_several_pages_is_read_to_its_end(sandbox, s3, tmp_path):
    # The server answers at most 1,000 keys a page: 1,001 objects take a second page, asked
    # for with the continuation token of the first (keys with a blank in them).
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    files = {f"f {i:04}.txt": str(i).encode() for i in range(1001)}
    write_tree(src, files)
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda item: s3.client.put_object(Bucket=bucket, Key="many/" + item[0],
                                                        Body=item[1]), files.items()))
    sandbox.write_tasks(s3.task("many", bucket, sandbox.path(src), dest_prefix="many"),
                        dedent=False)
    status, out = verify(sandbox)
    size = sum(len(data) for data in files.values())
    assert out == [f"VERIFIED task: many: 1001 files, {size} bytes, 0 markers",
                   "1 of 1 enabled tasks verified"]
    assert status == 0
    assert report(sandbox, "many") == [f"= many/{name}" for name in sorted(files)]


def test_a_folder_that_cannot_be_listed_is_unreadable_not_empty(sandbox, s3, tmp_path):
    skip_on(sandbox, "windows", "wine ignores access rights: a folder whose access list "
                                "denies listing is listed all the same")
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    write_tree(src, {"f.txt": b"f", "locked/g.txt": b"g"})
    for key in ("f.txt", "locked/g.txt"):
        s3.client.put_object(Bucket=bucket, Key=key, Body=key[0].encode())
    sandbox.write_tasks(s3.task("t", bucket, sandbox.path(src)), dedent=False)
    (src / "locked").chmod(0)
    try:
        status, out = verify(sandbox, *WITHOUT_ACCESS_OVERRIDE)
    finally:
        (src / "locked").chmod(0o755)
    assert out == [f"DIFFERS task: t: 0 missing, 0 differ, 1 unreadable; see {report_path('t')}",
                   "0 of 1 enabled tasks verified"]
    assert status == 1
    # The folder's object is in the bucket alone now: listed, no difference.
    lines = report(sandbox, "t")
    assert lines[0] == "= f.txt"
    assert re.fullmatch(r"! locked/ \(.*locked: Permission denied\)", lines[1]), lines
    assert lines[2:] == ["- locked/g.txt"]


def test_a_download_into_a_folder_not_made_yet_misses_every_object(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    s3.client.put_object(Bucket=bucket, Key="k.txt", Body=b"k")
    sandbox.write_tasks(s3.task("down", bucket, sandbox.path(tmp_path / "none"), reverse="true"),
                        dedent=False)
    status, out = verify(sandbox)
    assert status == 1
    assert out[0] == f"DIFFERS task: down: 1 missing, 0 differ, 0 unreadable; see {report_path('down')}"
    assert report(sandbox, "down") == ["+ k.txt"]


def test_verdicts_in_task_file_order_and_only_the_log_and_reports_are_written(sandbox, s3,
                                                                              tmp_path):
    bucket, src = one_file_copied(s3, tmp_path)
    # Six tasks for four at once; one fails its check, one cannot name a report file, one
    # is not enabled.
    names = ["ok1", "no_src", "ok2", "bad/name", "ok3", "ok4"]
    tasks = "".join(s3.task(n, bucket, sandbox.path(src if n != "no_src" else tmp_path / "gone"))
                    for n in names) + s3.task("off", bucket, "", enabled="false")
    sandbox.write_tasks(tasks, dedent=False)
    sandbox.fake_rclone("open(os.path.join(os.getcwd(), 'rclone-started'), 'w').close()\n")
    status, out = verify(sandbox)
    assert status == 1
    assert out[0] == "VERIFIED task: ok1: 1 files, 1 bytes, 0 markers"
    assert out[1].startswith("Error MESSAGE: The src_path is not exist. ---task name: no_src")
    assert out[2].startswith("ADVISE: Please check the src_path[")
    # The same rule as for the status file (on Windows the system's rule follows).
    assert out[4].startswith("NOT VERIFIED task: bad/name: the task name cannot be part of a "
                             "file name"), out
    out[4:5] = []
    assert out[3:] == ["VERIFIED task: ok2: 1 files, 1 bytes, 0 markers",
                       "VERIFIED task: ok3: 1 files, 1 bytes, 0 markers",
                       "VERIFIED task: ok4: 1 files, 1 bytes, 0 markers",
                       "4 of 6 enabled tasks verified"]
    assert sorted(p.name for p in (sandbox.log / "verify").iterdir()) == [
        "ok1.log", "ok2.log", "ok3.log", "ok4.log"]
    assert not (sandbox.config / "rclone.conf").exists()
    assert not (sandbox.root / "rclone-started").exists()
    assert s3.keys(bucket) == ["f.txt"]
    assert list(sandbox.status.iterdir()) == []


@pytest.mark.parametrize("case, tasks, status, out", [
    ("no task file", None, 0, ["0 of 0 enabled tasks verified"]),
    ("only disabled tasks", "off", 0, ["0 of 0 enabled tasks verified"]),
    ("a section without a key", "broken", 2,
     ["ERROR: C:/ProgramData/korvane-migration/config/migrations.conf: section [broken] has "
      "no key 'enabled'!!!"]),
])
def test_exit_status_without_tasks_to_verify(sandbox, s3, case, tasks, status, out):
    if tasks == "off":
        sandbox.write_tasks(s3.task("off", "b", "", enabled="false"), dedent=False)
    elif tasks == "broken":
        sandbox.write_tasks("[broken]\nname = broken\n")
    r = sandbox.run(RUNNER, input=b"", timeout=120, args=["--verify"])
    assert (r.returncode, r.stdout.decode().splitlines()) == (status, out), case
    assert not (sandbox.log / "verify").exists()


def test_a_full_disk_for_the_report_ends_that_task_alone(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    names = [f"file-{i:04}-{'n' * 40}.txt" for i in range(300)]
    write_tree(src, {n: b"" for n in names})
    for n in names:
        s3.client.put_object(Bucket=bucket, Key=n, Body=b"")
    (sandbox.log / "verify").mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs",
                        str(sandbox.log / "verify")], stderr=subprocess.PIPE)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs (needs root): {r.stderr.decode().strip()}")
    try:
        sandbox.write_tasks(s3.task("big", bucket, sandbox.path(src)), dedent=False)
        status, out = verify(sandbox)
        assert status == 1
        full = "Disk full" if sandbox.build.name == "windows" else "No space left on device"
        assert re.fullmatch(rf"NOT VERIFIED task: big: cannot write {re.escape(report_path('big'))}"
                            rf": .*{full}.*", out[0], re.I), out
        assert out[1:] == ["0 of 1 enabled tasks verified"]
    finally:
        subprocess.run(["umount", str(sandbox.log / "verify")])


def wait_for_requests(stats, count):
    """Waits until the proxy has seen count requests."""
    def seen():
        text = stats.read_text() if stats.exists() else ""
        return int(re.search(r"requests (\d+)", text or "requests 0").group(1))
    wait_for(lambda: seen() >= count, f"the proxy to see {count} requests", timeout=120,
             shown=lambda: f"{seen()} requests")


def test_a_server_gone_mid_way_ends_that_task_and_the_others_go_on(sandbox, s3, tmp_path):
    bucket, src = one_file_copied(s3, tmp_path)
    # The storage check's HeadBucket passes the proxy at once; the listing waits there until
    # the proxy is ended under it, as a server that goes away.
    with fault_proxy(s3, tmp_path, "--match", "GET", "--mode", "delay", "--delay", "100") as (
            endpoint, stats):
        sandbox.write_tasks(s3.task("gone", bucket, sandbox.path(src), endpoint=endpoint)
                            + s3.task("fine", bucket, sandbox.path(src)), dedent=False)
        proc = subprocess.Popen(
            sandbox.build.command(RUNNER) + ["--verify"], cwd=sandbox.root,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=sandbox.env(sandbox.bin))
        try:
            wait_for_requests(stats, 2)
        except AssertionError:
            proc.kill()
            proc.wait()
            raise
    out, _ = proc.communicate(timeout=120)
    lines = out.decode().splitlines()
    assert proc.returncode == 1
    # The broken connection is tried again and finds the port closed.
    assert re.fullmatch(r'NOT VERIFIED task: gone: Could not connect to the endpoint URL: '
                        r'"http://127\.0\.0\.1:\d+/t-\w+\?.*list-type=2"', lines[0]), lines
    assert lines[1:] == ["VERIFIED task: fine: 1 files, 1 bytes, 0 markers",
                         "1 of 2 enabled tasks verified"]


def test_a_long_task_shows_its_progress(sandbox, s3, tmp_path):
    bucket, src = one_file_copied(s3, tmp_path)
    # Every listing page waits 11 s: the task lasts longer than one progress interval.
    with fault_proxy(s3, tmp_path, "--match", "GET", "--mode", "delay", "--delay", "11") as (
            endpoint, _):
        sandbox.write_tasks(s3.task("slow", bucket, sandbox.path(src), endpoint=endpoint),
                            dedent=False)
        status, out = verify(sandbox)
    assert status == 0
    progress = [line for line in out if line.startswith("verifying task: ")]
    assert progress and all(re.fullmatch(r"verifying task: slow: [01] objects listed, 0 files "
                                         r"compared", line) for line in progress), out
    assert out[len(progress):] == ["VERIFIED task: slow: 1 files, 1 bytes, 0 markers",
                                   "1 of 1 enabled tasks verified"]
    assert ("INFO", progress[0]) in sandbox.log_messages()


def test_a_server_that_stops_answering_ends_that_task_after_one_read_time_out(sandbox, s3,
                                                                               tmp_path):
    # The listing is taken and never answered; the read time-out (60 s) ends the task's
    # verification, so this takes about a minute.
    bucket, src = one_file_copied(s3, tmp_path)
    with fault_proxy(s3, tmp_path, "--match", "GET", "--mode", "hang") as (endpoint, _):
        sandbox.write_tasks(s3.task("mute", bucket, sandbox.path(src), endpoint=endpoint),
                            dedent=False)
        status, out = verify(sandbox)
    assert status == 1
    # Progress lines (every 10 s) while it waits.
    progress = [line for line in out if line.startswith("verifying task: mute: ")]
    assert progress, out
    out = out[len(progress):]
    assert re.fullmatch(r'NOT VERIFIED task: mute: Read time-out on endpoint URL: '
                        r'"http://127\.0\.0\.1:\d+/t-\w+\?.*list-type=2"', out[0]), out
    assert out[1:] == ["0 of 1 enabled tasks verified"]


def test_objects_without_an_md5_are_read_back_and_encrypted_etags_are_no_md5(sandbox, tmp_path):
    # A stand-in service: RGW keeps no SSE-KMS keys, and answers every HEAD of an SSE-C
    # object the same way AWS does not.
    def random_etag():
        return f'"{os.urandom(16).hex()}"'
    body = os.urandom(300_000)
    other = bytearray(body)
    other[150_000] ^= 0x01  # one byte at equal size
    kms = {"x-amz-server-side-encryption": "aws:kms"}
    cases = [  # key, object in the bucket, local content, report line
        ("kms-same.bin", StoredObject(body, random_etag(), kms), body, "= kms-same.bin (read back)"),
        ("kms-changed.bin", StoredObject(bytes(other), random_etag(), kms), body,
         f"* kms-changed.bin (MD5: {md5(body)} local, {md5(bytes(other))} read back)"),
        # SSE-C: without the customer's key a HEAD (and a GET) is refused.
        ("ssec.bin", StoredObject(body, random_etag(), head_status=400), bytes(other),
         "! ssec.bin (the object cannot be read: An error occurred (400) when calling the "
         "HeadObject operation: Bad Request)"),
        ("plain-changed.bin", StoredObject(body), bytes(other),
         f"* plain-changed.bin (MD5: {md5(bytes(other))} local, {md5(body)} in the bucket)"),
        # Stored in parts with no MD5 kept; the first read is cut and tried again.
        ("parts.bin", StoredObject(body, f'"{os.urandom(16).hex()}-2"', cut_once=True), body,
         "= parts.bin (read back)"),
        ("plain.bin", StoredObject(body), body, "= plain.bin"),
    ]
    src = tmp_path / "enc"
    with StandinS3("enc") as server:
        for key, stored, local, _ in cases:
            server.objects[key] = stored
            write_tree(src, {key: local})
        sandbox.write_tasks(standin_task(server, "enc", sandbox.path(src)), dedent=False)
        status, out = verify(sandbox)
    assert out == [f"DIFFERS task: enc: 0 missing, 2 differ, 1 unreadable; 3 read back; see "
                   f"{report_path('enc')}", "0 of 1 enabled tasks verified"]
    assert status == 1
    assert report(sandbox, "enc") == sorted((line for *_, line in cases), key=lambda l: l[2:])
    reads = sorted(key for method, key in server.requests if method == "GET" and key)
    assert reads == ["kms-changed.bin", "kms-same.bin", "parts.bin", "parts.bin"]


def test_a_comparison_that_cannot_end_leaves_the_earlier_report(sandbox, tmp_path):
    src = tmp_path / "keep"
    write_tree(src, {"f.txt": b"f"})
    with StandinS3("keep") as server:
        server.objects["f.txt"] = StoredObject(b"f")
        sandbox.write_tasks(standin_task(server, "keep", sandbox.path(src)), dedent=False)
        assert verify(sandbox) == (0, ["VERIFIED task: keep: 1 files, 1 bytes, 0 markers",
                                       "1 of 1 enabled tasks verified"])
        earlier = (sandbox.log / "verify/keep.log").read_bytes()
        server.list_status = 403
        status, out = verify(sandbox)
    assert status == 1
    assert out == ["NOT VERIFIED task: keep: An error occurred (403) when calling the ListObjectsV2 "
                   f"operation: AccessDenied: AccessDenied; {report_path('keep')} is the report of "
                   "an earlier --verify, left as it was", "0 of 1 enabled tasks verified"]
    assert (sandbox.log / "verify/keep.log").read_bytes() == earlier
    assert sorted(p.name for p in (sandbox.log / "verify").iterdir()) == ["keep.log"]


def test_entries_the_copy_passes_over_are_listed_and_counted(sandbox, s3, tmp_path):
    # Under wine a Windows link cannot be made (CreateSymbolicLinkW makes nothing, a
    # junction's FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED); a Linux link to a
    # folder shows to the Windows build as a link (a reparse point), one to a file as the
    # file itself, a pipe as an empty file. So the Windows build meets the folder link only.
    linux = sandbox.build.name == "linux"
    bucket = s3.new_bucket()
    src, outside = tmp_path / "src", tmp_path / "outside"
    write_tree(src, {"a.txt": b"alpha", "sub/b.txt": b"bravo"})
    write_tree(outside, {"x.txt": b"x", "deep/y.txt": b"y"})
    (src / "to-folder").symlink_to(outside, target_is_directory=True)
    if linux:
        (src / "to-file").symlink_to(src / "a.txt")
    sandbox.write_tasks(s3.task("links", bucket, sandbox.path(src), dest_prefix="p",
                                upload_dir="true"), dedent=False)
    run_copy(sandbox)
    # The run makes markers below the link, as its folder scan follows links to folders,
    # but copies no file behind it.
    assert sorted(s3.keys(bucket)) == ["p/", "p/a.txt", "p/sub/", "p/sub/b.txt", "p/to-folder/",
                                       "p/to-folder/deep/"]
    if linux:
        os.mkfifo(src / "pipe")  # after the copy: nothing here reads it
    status, out = verify(sandbox)
    stays = ["~ p/to-folder (a link: not copied)"]
    if linux:
        stays += ["~ p/pipe (neither a file nor a folder: not copied)",
                  "~ p/to-file (a link: not copied)"]
    assert out == [f"VERIFIED task: links: 2 files, 10 bytes, 2 markers; {len(stays)} not copied",
                   "1 of 1 enabled tasks verified"]
    assert status == 0
    assert report(sandbox, "links") == sorted(
        ["= p/", "= p/a.txt", "= p/sub/", "= p/sub/b.txt"] + stays, key=lambda l: l[2:])


def test_an_unreadable_folder_gives_a_line_with_upload_dir_too(sandbox, s3, tmp_path):
    skip_on(sandbox, "windows", "wine ignores access rights")
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    write_tree(src, {"a.txt": b"a", "locked/secret.txt": b"s"})
    for key, body in {"p/": b"", "p/a.txt": b"a", "p/locked/": b"",
                      "p/locked/secret.txt": b"s"}.items():
        s3.client.put_object(Bucket=bucket, Key=key, Body=body)
    sandbox.write_tasks(s3.task("locked", bucket, sandbox.path(src), dest_prefix="p",
                                upload_dir="true"), dedent=False)
    (src / "locked").chmod(0)
    try:
        status, out = verify(sandbox, "setpriv", "--bounding-set=-dac_override,-dac_read_search")
    finally:
        (src / "locked").chmod(0o755)
    assert out == [f"DIFFERS task: locked: 0 missing, 0 differ, 1 unreadable; see "
                   f"{report_path('locked')}", "0 of 1 enabled tasks verified"]
    assert status == 1
    lines = report(sandbox, "locked")
    assert lines[:2] == ["= p/", "= p/a.txt"]
    assert re.fullmatch(r"! p/locked/ \(Cannot list folder .*locked: Permission denied\)",
                        lines[2]), lines
    assert lines[3:] == ["- p/locked/secret.txt"]


def test_control_characters_in_keys_are_written_escaped(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    src = tmp_path / "src"
    write_tree(src, {"a.txt": b"a"})
    for key in ("a.txt", "line\nbreak.txt", "tab\there\x01.txt", "cr\r.txt"):
        s3.client.put_object(Bucket=bucket, Key=key, Body=b"a")
    missing = []
    if sandbox.build.name == "linux":  # no Windows file name holds a control character
        write_tree(src, {"new\nline.txt": b"n"})
        missing = ["+ new\\nline.txt"]
    sandbox.write_tasks(s3.task("ctl", bucket, sandbox.path(src)), dedent=False)
    status, out = verify(sandbox)
    assert status == (1 if missing else 0), out
    assert report(sandbox, "ctl") == sorted(
        ["= a.txt", "- cr\\r.txt", "- line\\nbreak.txt", "- tab\\there\\x01.txt"] + missing,
        key=lambda line: line[2:].replace("\\n", "\n").replace("\\r", "\r"))


def test_a_trickled_listing_ends_that_task_at_the_listing_time_limit(sandbox, s3, tmp_path):
    # The listing's answer keeps coming, 8 blanks every 0.5 s, and never ends: no read
    # time-out passes, and the listing's own time limit (120 s) ends the task.
    bucket, src = one_file_copied(s3, tmp_path)
    with fault_proxy(s3, tmp_path, "--match", "GET", "--mode", "trickle", lifetime=400) as (
            endpoint, _):
        sandbox.write_tasks(s3.task("drip", bucket, sandbox.path(src), endpoint=endpoint),
                            dedent=False)
        status, out = verify(sandbox, timeout=400)
    assert status == 1
    out = [line for line in out if not line.startswith("verifying task: drip: ")]
    assert re.fullmatch(r'NOT VERIFIED task: drip: Read time-out on endpoint URL: '
                        r'"http://127\.0\.0\.1:\d+/t-\w+\?.*list-type=2": the answer did not '
                        r'end within 120 s', out[0]), out
    assert out[1:] == ["0 of 1 enabled tasks verified"]


@pytest.mark.parametrize("mode", ["cutchunked", "padded"])
def test_a_listing_cut_short_is_no_listing(sandbox, s3, tmp_path, mode):
    # A download whose folder holds 3 of the bucket's 10 objects. The listing comes back
    # chunked and cut after those 3 (still saying IsTruncated false), or as a document that
    # ends inside its root and 5,000 blanks with the right length: neither is a listing.
    bucket = s3.new_bucket()
    objects = {f"o{i}.txt": f"x{i}".encode() for i in range(10)}
    for key, data in objects.items():
        s3.client.put_object(Bucket=bucket, Key=key, Body=data)
    dst = tmp_path / "dst"
    write_tree(dst, {key: objects[key] for key in sorted(objects)[:3]})
    with fault_proxy(s3, tmp_path, "--match", "GET", "--mode", mode) as (endpoint, _):
        sandbox.write_tasks(s3.task("cut", bucket, sandbox.path(dst), endpoint=endpoint,
                                    reverse="true"), dedent=False)
        status, out = verify(sandbox, timeout=200)
    assert status == 1
    out = [line for line in out if not line.startswith("verifying task: cut: ")]
    assert out[0].startswith("NOT VERIFIED task: cut: "), out
    assert "ListObjectsV2" in out[0] or "broke" in out[0], out
    assert out[1:] == ["0 of 1 enabled tasks verified"]
