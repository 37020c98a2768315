"""The operator's guide's example task file, read by the runner's check against the test
server: the output that the guide shows is the output that the runner gives."""
import re
import subprocess

import botocore.exceptions

from conftest import ROOT, RUNNER, skip_on

GUIDE = ROOT / "docs/operators-guide.md"


def example(marker):
    """The fenced block that follows the guide's comment `<!-- example: marker -->`."""
    text = GUIDE.read_text(encoding="utf-8")
    found = re.search(r"<!-- example: " + re.escape(marker) + r" -->\n```[a-z]*\n(.*?)```", text,
                      re.S)
    assert found, f"the guide has no example {marker}"
    return found.group(1)


def with_server(tasks, s3):
    """The example with the test server's endpoint and keys in place of its own."""
    for key, value in (("endpoint", s3.endpoint), ("access_key", s3.access_key),
                       ("secret_key", s3.secret_key)):
        tasks, count = re.subn(rf"^{key} = .*$", f"{key} = {value}", tasks, count=1, flags=re.M)
        assert count == 1, key
    return tasks


def prepare(sandbox, s3):
    """The example's buckets and upload folders, each folder with a file."""
    tasks = example("task file")
    for bucket in sorted(set(re.findall(r"^dest_bucket = (.*)$", tasks, re.M)) - {"share"}):
        try:
            s3.client.create_bucket(Bucket=bucket)
        except botocore.exceptions.ClientError as e:
            assert e.response["Error"]["Code"] in ("BucketAlreadyOwnedByYou", "BucketAlreadyExists")
    for path in ("D:/exports/photos/a.jpg", "D:/exports/scans/2019/s.pdf"):
        (sandbox.root / path).parent.mkdir(parents=True)
        (sandbox.root / path).write_text(path)
    (sandbox.root / "D:/restore").mkdir()  # the download's folder is made by the copy
    sandbox.write_tasks(with_server(tasks, s3), dedent=False)


def test_example_task_file_passes_the_check_as_the_guide_shows(sandbox, s3):
    skip_on(sandbox, "linux", "the example's paths are Windows paths")
    prepare(sandbox, s3)
    # The example's drive D: is the sandbox's folder "D:", as the Linux build sees it.
    (sandbox.prefix / "dosdevices" / "d:").symlink_to(sandbox.root / "D:")
    r = sandbox.run(RUNNER, timeout=180, args=["--check"])
    out = r.stdout.decode()
    # The copy tool's version and place are this machine's.
    found = re.match(r"copy tool: rclone v\S+ \((.*)\)\n", out)
    assert found, out
    expected = example("check output")
    shown = re.match(r"copy tool: rclone v\S+ \((.*)\)\n", expected)
    assert out[found.end():] == expected[shown.end():]
    assert r.returncode == 0


def test_example_task_file_fails_the_check_on_linux_as_its_run_would(sandbox, s3):
    # rclone reads "D:/exports/photos" as a remote named D, though the checks find the folder
    # under the working directory.
    skip_on(sandbox, "windows", "drive letters name drives there")
    prepare(sandbox, s3)
    r = sandbox.run(RUNNER, timeout=180, args=["--check"])
    out = r.stdout.decode().splitlines()
    assert r.returncode == 1
    for name, role, end in (("photos", "source", "D:/exports/photos"),
                            ("scans", "source", "D:/exports/scans"),
                            ("reports-back", "destination", "D:/restore/reports")):
        assert (f"ERROR MESSAGE: rclone cannot read the {role}[{end}]: Failed to create file "
                f'system for "{end}": didn\'t find section in config file ---task name: {name}'
                ) in out
    assert out[-1] == "0 of 3 enabled tasks pass their checks"


def test_example_task_file_runs_as_its_comments_say(sandbox, s3):
    prepare(sandbox, s3)
    # On Linux the copy tool reads "D:" as a remote's name: absolute paths there.
    tasks = (sandbox.config / "migrations.conf").read_text(encoding="utf-8")
    sandbox.write_tasks(tasks.replace("src_path = ", f"src_path = {sandbox.root}/"), dedent=False)
    s3.client.put_object(Bucket="reports", Key="2023/r.txt", Body=b"report")
    r = sandbox.run_runner()
    assert r.returncode == 0 and b"RC may have been destroyed" not in r.stdout, r.stdout
    archive = s3.keys("archive")
    for key in ("photos/photos-2024/a.jpg", "scans/incoming/2019/s.pdf", "scans/incoming/",
                "scans/incoming/2019/"):
        assert key in archive
    assert (sandbox.root / "D:/restore/reports/2023/r.txt").read_bytes() == b"report"
    assert not (sandbox.status / "old-share.log").exists()

    # The verification after it prints what the guide shows.
    r = sandbox.run(RUNNER, timeout=180, args=["--verify"])
    assert r.stdout.decode() == example("verify output")
    assert r.returncode == 0
    report = (sandbox.log / "verify/scans.log").read_text(encoding="utf-8")
    assert report == example("verify report")

def test_posix_set_up_command_makes_the_data_folder(tmp_path):
    """The cmd form runs under wine in test_windows_package.py."""
    subprocess.run(["/bin/sh", "-c", example("set-up posix")], cwd=tmp_path, check=True)
    for folder in ("config", "log/status", "log/rclone"):
        assert (tmp_path / "C:/ProgramData/korvane-migration" / folder).is_dir()
