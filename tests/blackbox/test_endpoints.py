"""Real endpoints: a bucket that lives in another region than the one requests are first
signed for, as AWS S3 answers for it, and a service reached over TLS with a certificate
authority of the test's own. A stand-in of our own (endpoint_proxy.py) on 127.0.0.1 stands
in front of the test server and answers as AWS does, or speaks TLS; what reached the
bucket is listed straight from the server."""
import contextlib
import json
import pathlib
import subprocess
import sys

import pytest

from certificates import Authority
from conftest import RUNNER, skip_on
from test_console_dirs import DONE, dialogue

PROXY = pathlib.Path(__file__).with_name("endpoint_proxy.py")
RCLONE_CONF = "C:/ProgramData/korvane-migration/config/rclone.conf"
PROMPT = "Execute finish. Press any key to exit......"


@contextlib.contextmanager
def endpoint_proxy(s3, tmp_path, *arguments, scheme="http", host="127.0.0.1"):
    """Starts the stand-in in front of the test server; yields (endpoint, request log)."""
    log = tmp_path / "proxy-requests.jsonl"
    proxy = subprocess.Popen([sys.executable, str(PROXY), "--upstream", s3.endpoint,
                              "--log", str(log), *arguments],
                             stdout=subprocess.PIPE, text=True)
    try:
        ready = proxy.stdout.readline().split()
        assert ready[:1] == ["ready"], ready
        yield f"{scheme}://{host}:{ready[1]}", log
    finally:
        proxy.terminate()
        proxy.wait()


def logged_requests(log):
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def make_tree(root):
    """Files in nested folders and an empty folder; the marker keys under prefix p."""
    for rel, data in {"a.txt": b"alpha", "d1/b.txt": b"beta", "d1/d2/c.txt": b"gamma"}.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)
    (root / "empty").mkdir()
    return root


FILES = ["p/a.txt", "p/d1/b.txt", "p/d1/d2/c.txt"]
MARKERS = ["p/", "p/d1/", "p/d1/d2/", "p/empty/"]


def run_road(sandbox, s3, bucket, env=None):
    """A run with markers, --verify and both marker commands of the console, each of which
    must succeed; the files and markers are then in the bucket."""
    ran = sandbox.run_runner(timeout=300, env=env)
    out = ran.stdout.decode()
    assert ran.returncode == 0 and out.endswith(PROMPT), out
    assert "RC may have been destroyed" not in out and "Exception" not in out, out
    assert sorted(s3.keys(bucket)) == sorted(FILES + MARKERS)
    verified = sandbox.run(RUNNER, input=b"", timeout=300, args=["--verify"], env=env)
    assert verified.returncode == 0, verified.stdout.decode()
    console = sandbox.run_console(dialogue(("upload_dir_by_local", "t1"),
                                           ("upload_dir_by_remote", "t1")), timeout=300,
                                  env=env)
    text = console.stdout.decode()
    assert text.count(DONE) == 2, text
    assert [lv for lv, _ in sandbox.log_messages("pelnix.log") if lv == "ERROR"] == []


def refusal(out, name):
    """The two lines of the task's failed check."""
    for i, line in enumerate(out):
        if line.startswith("ERROR MESSAGE: ") and line.endswith(f"---task name: {name}"):
            return line, out[i + 1]
    raise AssertionError(f"no refusal for {name}: {out}")


# -- a bucket in another region ---------------------------------------------------------

# What rclone 1.60 says when its section of rclone.conf names no region: after a 301 it
# asks for the bucket's location and gives up, since an endpoint is set; a 400 it reports.
COPY_TOOL_REFUSAL = {
    301: "BucketRegionError: incorrect region, the bucket is not in 'us-east-1' region",
    400: "AuthorizationHeaderMalformed: The authorization header is malformed; the region "
         "'us-east-1' is wrong; expecting 'eu-west-1'",
}


@pytest.mark.parametrize("status", [301, 400])
def test_a_bucket_in_another_region_is_reached_on_the_whole_road(sandbox, s3, tmp_path, status):
    bucket = s3.new_bucket()
    src = make_tree(tmp_path / "src")
    with endpoint_proxy(s3, tmp_path, "--region", "eu-west-1", "--bucket", bucket,
                        "--status", str(status)) as (endpoint, log):
        sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src), endpoint=endpoint,
                                    dest_prefix="p", upload_dir="true"), dedent=False)
        check = sandbox.run(RUNNER, timeout=180, args=["--check"])
        out = check.stdout.decode().splitlines()
        assert check.returncode == 1, out
        assert refusal(out, "t1") == (
            f"ERROR MESSAGE: The bucket[{bucket}] is in region eu-west-1, and the section [t1] "
            f"of {RCLONE_CONF} sets no region: rclone would sign for us-east-1 and be refused "
            "---task name: t1",
            f"ADVISE: Please add the line 'region = eu-west-1' to the section [t1] of "
            f"{RCLONE_CONF} of task: t1")

        # Without the line the copy tool is refused, as the check said; the markers, made by
        # the storage client, are there.
        ran = sandbox.run_runner(timeout=300)
        assert "[child][t1][ret=1] RC may have been destroyed!" in ran.stdout.decode()
        rclone_log = sandbox.read_text(sandbox.rclone_logs / "rclone_t1.log")
        assert COPY_TOOL_REFUSAL[status] in rclone_log
        assert sorted(s3.keys(bucket)) == MARKERS

        conf = sandbox.config / "rclone.conf"
        conf.write_bytes(conf.read_bytes() + b"region = eu-west-1\n")
        check = sandbox.run(RUNNER, timeout=180, args=["--check"])
        out = check.stdout.decode().splitlines()
        assert check.returncode == 0, out
        assert out[-2:] == ["OK task: t1", "1 of 1 enabled tasks pass their checks"]
        run_road(sandbox, s3, bucket)

    ours = [r for r in logged_requests(log) if not r["agent"].startswith("rclone/")]
    followed = [r for r in ours if r["status"] == 0]
    assert {r["region"] for r in followed} == {"eu-west-1"}
    refused = [r for r in ours if r["status"] == status]
    assert refused and {r["region"] for r in refused} == {"us-east-1"}
    # Each refused request was sent again, signed for the bucket's region.
    for r in refused:
        assert dict(r, region="eu-west-1", status=0) in followed, r
    kinds = {(r["method"], r["path"].count("/") > 1, bool(r["query"])) for r in followed}
    assert {("HEAD", False, False), ("GET", False, True), ("PUT", True, False)} <= kinds, kinds


def test_a_bucket_in_another_region_is_not_followed_twice(sandbox, s3, tmp_path):
    """A service that names the bucket's region and refuses the request signed for it too."""
    bucket = s3.new_bucket()
    src = make_tree(tmp_path / "src")
    with endpoint_proxy(s3, tmp_path, "--region", "eu-west-1", "--bucket", bucket,
                        "--status", "301", "--always") as (endpoint, log):
        sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src), endpoint=endpoint),
                            dedent=False)
        check = sandbox.run(RUNNER, timeout=180, args=["--check"])
    out = check.stdout.decode().splitlines()
    assert check.returncode == 1, out
    assert refusal(out, "t1") == (
        "ERROR MESSAGE: An error occurred (301) when calling the HeadBucket operation: Moved "
        f"Permanently; the service gives region eu-west-1 for bucket \"{bucket}\", and the "
        "request was signed for eu-west-1  ---task name: t1",
        "ADVISE: Please check task: t1")
    assert [(r["method"], r["region"]) for r in logged_requests(log)][:2] == [
        ("HEAD", "us-east-1"), ("HEAD", "eu-west-1")]


# -- HTTPS with a private certificate authority -------------------------------------------

@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    """The tests' authority and the server certificates: one it issued for localhost, an
    expired one, one for another host name, and one of an authority nobody trusts."""
    folder = tmp_path_factory.mktemp("certificates")
    authority = Authority(folder, "test-authority")
    made = {"good": authority.issue("good"),
            "expired": authority.issue("expired", expired=True),
            "another host": authority.issue("other-host", host="other.example"),
            "unknown authority": Authority(folder, "stranger").issue("untrusted")}
    return authority, made


def trust(sandbox, authority):
    """The environment in which the programs of this build trust the authority, as an
    operator sets it up: on Linux the copy tool's variable SSL_CERT_FILE, which the storage
    client reads too; on Windows the current user's Root store, where the authority is put
    here (the copy tool behind the stand-in rclone.exe is the Linux one, given the variable)."""
    env = sandbox.env(sandbox.bin)
    env["SSL_CERT_FILE"] = str(authority.pem)
    if sandbox.build.name == "windows":
        tool = sandbox.build.programs[RUNNER].replace("korvane_migration.exe",
                                                      "tests/tools/add_root_certificate.exe")
        added = subprocess.run(sandbox.build.command(tool) + [sandbox.path(authority.pem)],
                               env=env, capture_output=True, timeout=120)
        assert added.returncode == 0, added.stderr
    return env


def test_the_whole_road_runs_over_https_with_a_private_authority(sandbox, s3, tmp_path,
                                                                  certificates):
    authority, made = certificates
    cert, key = made["good"]
    bucket = s3.new_bucket()
    src = make_tree(tmp_path / "src")
    env = trust(sandbox, authority)
    with endpoint_proxy(s3, tmp_path, "--cert", str(cert), "--key", str(key),
                        scheme="https", host="localhost") as (endpoint, log):
        sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src), endpoint=endpoint,
                                    dest_prefix="p", upload_dir="true"), dedent=False)
        check = sandbox.run(RUNNER, timeout=180, args=["--check"], env=env)
        out = check.stdout.decode().splitlines()
        assert check.returncode == 0, out
        run_road(sandbox, s3, bucket, env=env)
    agents = {r["agent"].split("/")[0] for r in logged_requests(log)}
    assert agents == {"", "rclone"}, agents  # our client sends no agent, the copy tool does


@pytest.mark.parametrize("case, reason", [
    ("unknown authority", "the certificate was not issued by a trusted certificate authority"),
    ("expired", "the certificate has expired or is not yet valid"),
    ("another host", "the certificate is for another host name"),
])
def test_a_certificate_that_cannot_be_trusted_fails_with_its_reason(sandbox, s3, tmp_path,
                                                                     certificates, case, reason):
    authority, made = certificates
    cert, key = made[case]
    env = trust(sandbox, authority)
    bucket = s3.new_bucket()
    src = make_tree(tmp_path / "src")
    with endpoint_proxy(s3, tmp_path, "--cert", str(cert), "--key", str(key),
                        scheme="https", host="localhost") as (endpoint, log):
        sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src), endpoint=endpoint),
                            dedent=False)
        check = sandbox.run(RUNNER, timeout=180, args=["--check"], env=env)
        console = sandbox.run_console(dialogue(("upload_dir_by_local", "t1")), timeout=180,
                                      env=env)
    head = f'ERROR MESSAGE: The endpoint URL "{endpoint}/{bucket}" could not be trusted: {reason} ('
    if sandbox.build.name == "windows":
        # Wine 8's WinHTTP finds the reason (its trace shows 12045, 12037 and 12038) but
        # fails the request with 12157 alone and calls no secure-failure callback; Windows
        # reports 12175 with the reason's flags, which the build turns into the words above.
        head = (f'ERROR MESSAGE: Request to the endpoint URL "{endpoint}/{bucket}" failed: A '
                "secure (TLS) connection with the server could not be set up (WinHTTP error 12157")
    for out in (check.stdout.decode(), console.stdout.decode()):
        line = out[out.find("ERROR MESSAGE: "):].split("\n")[0]
        assert line.startswith(head) and line.endswith(")  ---task name: t1"), out
    assert check.returncode == 1
    assert logged_requests(log) == []  # nothing was sent over the refused connection
    assert s3.keys(bucket) == []


def test_a_bundle_of_authorities_that_cannot_be_read_is_named(sandbox, s3, tmp_path,
                                                              certificates):
    skip_on(sandbox, "windows", "SSL_CERT_FILE plays no part there: the store does")
    cert, key = certificates[1]["good"]
    missing = tmp_path / "no-such-bundle.pem"
    env = dict(sandbox.env(sandbox.bin), SSL_CERT_FILE=str(missing))
    bucket = s3.new_bucket()
    with endpoint_proxy(s3, tmp_path, "--cert", str(cert), "--key", str(key),
                        scheme="https", host="localhost") as (endpoint, _):
        sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(make_tree(tmp_path / "src")),
                                    endpoint=endpoint), dedent=False)
        check = sandbox.run(RUNNER, timeout=180, args=["--check"], env=env)
    out = check.stdout.decode()
    assert check.returncode == 1
    assert (f'ERROR MESSAGE: Request to the endpoint URL "{endpoint}/{bucket}" failed: the '
            "trusted certificate authorities could not be read from the file that "
            f"SSL_CERT_FILE names, {missing} (") in out, out
