"""The console's directory commands against the real storage service: the storage check
before them, markers from the local folder tree and from the bucket's own listing, and
what they print and log (pelnix.log)."""
import re
import uuid

import pytest

from test_console import NAME_PROMPT, PROMPT

LOCAL_START = "Directory copy by local start...\n"
REMOTE_START = "Directory copy by remote start...\n"
DONE = "Dircopy Done!\n"
NUMBER = r"(-?[0-9.e+-]+)"


def dialogue(*commands):
    return "".join(f"{op}\n{name}\n" for op, name in commands) + "exit\n"


def run(sandbox, *commands):
    result = sandbox.run_console(dialogue(*commands))
    assert result.returncode == 0
    return result.stdout.decode("utf-8")


def make_tree(root, *folders):
    root.mkdir(parents=True)
    (root / "top.txt").write_text("x")
    for f in folders:
        (root / f).mkdir(parents=True)
        (root / f / "file.bin").write_bytes(b"0")
    return root


def record(messages, pattern, level="INFO"):
    """The groups of the only log record that matches pattern."""
    found = [re.fullmatch(pattern, m) for lv, m in messages if lv == level]
    found = [f for f in found if f]
    assert len(found) == 1, (pattern, messages)
    return found[0].groups()


@pytest.mark.parametrize("op", ["upload_dir_by_local", "upload_dir_by_remote"])
def test_a_failed_storage_check_ends_the_command_after_its_own_lines(sandbox, s3, tmp_path, op):
    missing_bucket = "t-missing-" + uuid.uuid4().hex[:12]
    sandbox.write_tasks(s3.task("t1", missing_bucket, sandbox.path(make_tree(tmp_path / "src", "a"))))
    text = run(sandbox, (op, "t1"))
    assert text.startswith(PROMPT + NAME_PROMPT) and text.endswith("\n\n" + PROMPT), text
    lines = text[len(PROMPT + NAME_PROMPT):-len("\n\n" + PROMPT)].split("\n")
    assert len(lines) == 2, text
    assert lines[0].startswith("ERROR MESSAGE: ") and lines[1].startswith("ADVISE: "), text
    messages = sandbox.log_messages("pelnix.log")
    assert [lv for lv, _ in messages] == ["ERROR", "ERROR"]
    assert messages[0][1].startswith("task: t1")
    assert messages[1][1] == "[task:t1]Verify remote info failed."


@pytest.mark.parametrize("bucket", [".", ".."])
def test_dot_bucket_names_are_refused_before_anything_is_sent(sandbox, s3, tmp_path, bucket):
    sandbox.write_tasks(s3.task("t1", bucket, str(make_tree(tmp_path / "src", "a"))))
    text = run(sandbox, ("upload_dir_by_local", "t1"))
    lines = text[len(PROMPT + NAME_PROMPT):].split("\n")
    assert lines[0].startswith('ERROR MESSAGE: Invalid bucket name "' + bucket + '"'), text
    assert lines[1] == f"ADVISE: Please check the bucket name[{bucket}] of task: t1", text


def test_local_command_on_a_missing_folder_logs_the_scan_failure(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(tmp_path / "absent")))
    text = run(sandbox, ("upload_dir_by_local", "t1"))
    assert text == PROMPT + NAME_PROMPT + LOCAL_START + "\n" + PROMPT
    messages = sandbox.log_messages("pelnix.log")
    assert messages[-1][0] == "ERROR" and messages[-1][1].startswith("[task:t1]get filepath error:")
    assert "absent" in messages[-1][1]
    assert not any("num of dirs" in m for _, m in messages)
    assert s3.keys(bucket) == []


def test_local_command_stores_the_folder_tree_under_the_normalised_prefix_twice_alike(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    src = make_tree(tmp_path / "src", "a/b", "c")
    # Neither the task's switches nor a prefix with surplus slashes stand in the way.
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src), dest_prefix="/p/q/", enabled="false",
                                reverse="true", upload_dir="false"))
    text = run(sandbox, ("upload_dir_by_local", "t1"), ("upload_dir_by_local", "t1"))
    once = PROMPT + NAME_PROMPT + LOCAL_START + DONE + "\n"
    assert text == once * 2 + PROMPT
    assert sorted(s3.keys(bucket)) == ["p/q/", "p/q/a/", "p/q/a/b/", "p/q/c/"]

    messages = sandbox.log_messages("pelnix.log")
    starts = [m for _, m in messages if "Directory copy by local start!" in m]
    counts = [m for _, m in messages if "num of dirs is:" in m]
    dones = [m for _, m in messages if "Dircopy Done!" in m]
    assert len(starts) == len(counts) == len(dones) == 2
    for start, count, done in zip(starts, counts, dones):
        (t1,) = re.fullmatch(r"\[task:t1\]\[" + NUMBER + r"\]Directory copy by local start!", start).groups()
        scan, n = re.fullmatch(r"\[task:t1\]\[" + NUMBER + r"\]num of dirs is:(\d+)", count).groups()
        put, t2, t3 = re.fullmatch(r"\[t1\]\[" + NUMBER + r"\]Dircopy Done!T2:" + NUMBER + " T3:" + NUMBER,
                                   done).groups()
        assert n == "4"     # the second scan starts from an empty list
        assert float(t1) <= float(t2) <= float(t3)
        assert float(scan) == pytest.approx(float(t2) - float(t1), abs=1e-6)
        assert float(put) == pytest.approx(float(t3) - float(t2), abs=1e-6)


@pytest.mark.parametrize("objects, prefix, markers", [
    (["p/q/a/1", "p/q/a/b/2", "p/q/c/3", "p/qr/4", "p/q.txt"], "p/q",
     ["p/q/", "p/q/a/", "p/q/a/b/", "p/q/c/", "p/qr/"]),
    (["other/x", "p/q.txt"], "p/q", []),
    ([], "", []),
], ids=["tree", "nothing under the prefix", "empty bucket"])
def test_remote_command_stores_a_marker_per_listed_folder(sandbox, s3, tmp_path, objects, prefix, markers):
    bucket = s3.new_bucket()
    for key in objects:
        s3.client.put_object(Bucket=bucket, Key=key, Body=b"1")
    # The local folder plays no part in this command.
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(tmp_path / "absent"), dest_prefix=prefix))
    text = run(sandbox, ("upload_dir_by_remote", "t1"))
    assert text == PROMPT + NAME_PROMPT + REMOTE_START + DONE + "\n" + PROMPT
    assert sorted(s3.keys(bucket)) == sorted(objects + markers)

    messages = sandbox.log_messages("pelnix.log")
    (t1,) = record(messages, r"\[task:t1\]\[" + NUMBER + r"\]Directory copy by remote start!")
    took, t1_again, t2 = record(messages, r"\[t1\]\[" + NUMBER + r"\]Dircopy Done!T1:" + NUMBER + " T2:" + NUMBER)
    assert t1_again == t1
    assert float(took) == pytest.approx(float(t2) - float(t1), abs=1e-6)


def test_remote_command_prints_and_logs_a_failed_walk(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    s3.client.put_object(Bucket=bucket, Key="a/1", Body=b"1")
    # Listing is allowed, storing markers is not: the walk fails at its first marker.
    s3.client.put_bucket_policy(Bucket=bucket, Policy=(
        '{"Version":"2012-10-17","Statement":[{"Effect":"Deny","Principal":{"AWS":["*"]},'
        f'"Action":"s3:PutObject","Resource":"arn:aws:s3:::{bucket}/*"}}]}}'))
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(tmp_path)))
    text = run(sandbox, ("upload_dir_by_remote", "t1"))
    m = re.fullmatch(re.escape(PROMPT + NAME_PROMPT + REMOTE_START)
                     + r"(\[task:t1\]upload directories failed! error: .+)\n\n" + re.escape(PROMPT), text)
    assert m, text
    messages = sandbox.log_messages("pelnix.log")
    assert messages[-1] == ("ERROR", m.group(1))
    assert s3.secret_key not in sandbox.console_log()
    assert s3.keys(bucket) == ["a/1"]


def test_duplicate_task_names_use_the_first_section(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    src = make_tree(tmp_path / "src", "only")
    sandbox.write_tasks(s3.task("first", bucket, sandbox.path(src)).replace("name = first", "name = dup")
                        + s3.task("second", "t-missing-" + uuid.uuid4().hex[:12], sandbox.path(tmp_path / "absent"))
                        .replace("name = second", "name = dup"))
    text = run(sandbox, ("upload_dir_by_local", "dup"))
    assert text == PROMPT + NAME_PROMPT + LOCAL_START + DONE + "\n" + PROMPT
    assert sorted(s3.keys(bucket)) == ["/", "only/"]


def source_path_forms(sandbox, src):
    """The same folder written as a task file may name it on this build: Windows takes
    "\\" and "/" as separators, with or without one at the end."""
    if sandbox.build.name == "linux":
        return [str(src), str(src) + "/"]
    path = sandbox.path(src)
    mixed = path.replace("\\", "/", 2)
    return [path, path.replace("\\", "/") + "/", mixed + "\\"]


def test_local_scan_takes_either_separator_walks_long_paths_and_follows_links(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    chain = "/".join(["d" * 50] * 5)  # with the sandbox path, well past 260 characters
    src = make_tree(tmp_path / "src", "a/" + chain)
    (src / "link").symlink_to(src / "a", target_is_directory=True)
    forms = source_path_forms(sandbox, src)
    sandbox.write_tasks("".join(s3.task(f"t{i}", bucket, form, dest_prefix=f"p{i}")
                                for i, form in enumerate(forms)))
    text = run(sandbox, *[("upload_dir_by_local", f"t{i}") for i in range(len(forms))])
    assert text == (PROMPT + NAME_PROMPT + LOCAL_START + DONE + "\n") * len(forms) + PROMPT
    below_a = ["/".join(["d" * 50] * n) + "/" for n in range(1, 6)]
    for i in range(len(forms)):
        expected = [f"p{i}/", f"p{i}/a/", f"p{i}/link/"] + [f"p{i}/{top}/{k}" for top in ("a", "link")
                                                           for k in below_a]
        assert sorted(s3.keys(bucket, f"p{i}/")) == sorted(expected), forms[i]


def test_local_scan_fails_on_a_loop_of_links(sandbox, s3, tmp_path):
    bucket = s3.new_bucket()
    src = make_tree(tmp_path / "src", "a")
    (src / "a" / "back").symlink_to(src, target_is_directory=True)
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src)))
    text = run(sandbox, ("upload_dir_by_local", "t1"))
    assert text == PROMPT + NAME_PROMPT + LOCAL_START + "\n" + PROMPT
    (lv, message), = [m for m in sandbox.log_messages("pelnix.log") if "get filepath error" in m[1]]
    assert lv == "ERROR"
    assert message.endswith(f"the link leads back to {sandbox.path(src)} (a loop of links)"), message
    assert s3.keys(bucket) == []


def deny_marker_stores(s3, bucket, keys):
    """A bucket policy under which storing an object whose key begins with keys fails (403)."""
    resources = ",".join(f'"arn:aws:s3:::{bucket}/{k}*"' for k in keys)
    s3.client.put_bucket_policy(Bucket=bucket, Policy=(
        '{"Version":"2012-10-17","Statement":[{"Effect":"Deny","Principal":{"AWS":["*"]},'
        f'"Action":"s3:PutObject","Resource":[{resources}]}}]}}'))


@pytest.mark.parametrize("program", ["console", "runner"])
@pytest.mark.parametrize("denied, not_made", [(["b"], 2), ([""], 5)], ids=["some", "all"])
def test_markers_that_were_not_made_are_counted_before_dircopy_done(
        sandbox, s3, tmp_path, program, denied, not_made):
    bucket = s3.new_bucket()
    src = make_tree(tmp_path / "src", "a", "b1", "b2", "c")  # 5 markers, "/" included
    deny_marker_stores(s3, bucket, denied)
    sandbox.write_tasks(s3.task("t1", bucket, sandbox.path(src), upload_dir="true"))
    log_name = "pelnix.log" if program == "console" else "migration.log"
    line = (f"{not_made} of 5 directory markers were not made; "
            f"see C:/ProgramData/korvane-migration/log/{log_name}")
    if program == "console":
        text = run(sandbox, ("upload_dir_by_local", "t1"))
        assert text == PROMPT + NAME_PROMPT + LOCAL_START + line + "\n" + DONE + "\n" + PROMPT
    else:
        sandbox.fake_rclone("")
        r = sandbox.run_runner()
        out = r.stdout.decode()
        assert r.returncode == 0 and "ERROR" not in out, out
        assert line not in out
    messages = sandbox.log_messages(log_name)
    stores = [m for lv, m in messages if lv == "ERROR" and "Put object: finished upload 0" in m]
    assert len(stores) == not_made, messages
    assert messages.count(("ERROR", line)) == 1, messages
    done = [i for i, (_, m) in enumerate(messages) if re.fullmatch(r"\[t1\]\[.*\]Dircopy Done!.*", m)]
    assert len(done) == 1 and messages[done[0]][0] == "INFO"
    assert messages.index(("ERROR", line)) < done[0]
    assert len(s3.keys(bucket)) == 5 - not_made
