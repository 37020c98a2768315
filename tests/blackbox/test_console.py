"""Dialogue tests of the operator console: the command loop, the task lookup with its file
test, the usage text, "status"/"errout" and the failure handler. Each test feeds standard
input to pelnix in a sandbox and compares what it printed."""
import os
import pty
import re
import select
import signal
import subprocess
import time
import tty

import pytest

from conftest import CONSOLE, RUNNER, program_env

PROMPT = ("Input options('status' or 'errout' or 'upload_dir_by_local' or "
          "'upload_dir_by_remote' or 'exit'):")
NAME_PROMPT = "Input taskname:"
EXIT_PROMPT = "Press any key to exit......"
UNKNOWN = "This operation instruction does not exist\n"
USAGE = (
    "Uasge:\n"
    "eg:\n"
    "    pelnix status [taskname] # Obtain the progress and status of the specified task.\n"
    "    pelnix errout [taskname] # Obtain error information for the specified task.\n"
    "    pelnix upload_dir_by_local  [taskname] # Upload folders obtained from the local file system for the specific task.\n"
    "    pelnix upload_dir_by_remote [taskname] # Upload folders obtained from Tessara for the specific task.\n"
)
FAILURE = re.compile(r"ERROR: (.+)!!!\n" + re.escape(EXIT_PROMPT) + r"\Z")


def section(name, section_name=None, **overrides):
    """A complete task section; no storage service is reached by these tests."""
    keys = {
        "enabled": "true", "name": name, "type": "s3", "access_key": "ak", "secret_key": "sk",
        "endpoint": "http://127.0.0.1:9", "src_path": "/nonexistent", "dest_bucket": "b",
        "dest_prefix": "", "acl": "default", "storage_class": "default",
        "conflict_mode": "default", "reverse": "false", "bandwidth": "0", "checkers": "8",
        "transfers": "4", "upload_dir": "false",
    }
    keys.update(overrides)
    return f"[{section_name or name}]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()) + "\n"


def out(result):
    return result.stdout.decode("utf-8")


def test_lookup_failures_print_their_line_and_the_usage_text(sandbox):
    # t1 exists but its copy has never started: neither status file nor copy-tool log.
    sandbox.write_tasks(section("t1") + section("t2"))
    result = sandbox.run_console(
        "status\nnosuch\n"
        "status\nt1\n"
        "errout\nt1\n"
        "upload_dir_by_remote\nT1\n"     # names are case-sensitive
        "errout\nexit\n"                 # "exit" at the name prompt is just a name
        "exit\n")
    assert result.returncode == 0
    assert out(result) == (
        PROMPT + NAME_PROMPT + "[nosuch] is not a task in the current configuration!\n" + USAGE + "\n"
        + PROMPT + NAME_PROMPT + "[t1] is not running!\n" + USAGE + "\n"
        + PROMPT + NAME_PROMPT + "[t1]The specified task has not been initiated yet!\n" + USAGE + "\n"
        + PROMPT + NAME_PROMPT + "[T1] is not a task in the current configuration!\n" + USAGE + "\n"
        + PROMPT + NAME_PROMPT + "[exit] is not a task in the current configuration!\n" + USAGE + "\n"
        + PROMPT)
    assert sandbox.console_log() == ""


def test_without_a_task_file_every_name_is_unknown(sandbox):
    result = sandbox.run_console("errout\nt1\nexit\n")
    assert result.returncode == 0
    assert out(result) == (PROMPT + NAME_PROMPT
                           + "[t1] is not a task in the current configuration!\n" + USAGE + "\n"
                           + PROMPT)


def test_words_other_than_the_four_commands_go_straight_back_to_the_prompt(sandbox):
    sandbox.write_tasks(section("t1"))
    result = sandbox.run_console("\nStatus\nstatus \n exit\nEXIT\nexit\n")
    assert result.returncode == 0
    assert out(result) == (PROMPT + UNKNOWN) * 5 + PROMPT


def test_status_and_errout_show_the_file_with_uniform_line_ends(sandbox):
    # A disabled task is found like any other.
    # A typed name with a NUL after "t1.log" must not be cut short to t1's files.
    sandbox.write_tasks(section("t1", enabled="false") + section("empty")
                        + section("t1.log"))
    (sandbox.status / "t1.log").write_bytes(b"Transferred: 1 / 2\r\nElapsed: 2s\rcr\nlast")
    (sandbox.rclone_logs / "rclone_t1.log").write_bytes("NOTICE: f\u00e9e\n\nend\n".encode())
    (sandbox.status / "empty.log").write_bytes(b"")
    result = sandbox.run_console("status\nt1\nerrout\nt1\nstatus\nempty\n"
                                 "status\nt1.log\0x\nerrout\nt1.log\0x\nexit\n")
    assert result.returncode == 0
    assert out(result) == (
        PROMPT + NAME_PROMPT + "get status!\nTransferred: 1 / 2\nElapsed: 2s\ncr\nlast\n\n"
        + PROMPT + NAME_PROMPT + "get errlog!\nNOTICE: f\u00e9e\n\nend\n\n\n"
        + PROMPT + NAME_PROMPT + "get status!\n\n\n"
        + PROMPT + NAME_PROMPT + "[t1.log\0x] is not a task in the current configuration!\n"
        + USAGE + "\n"
        + PROMPT + NAME_PROMPT + "[t1.log\0x] is not a task in the current configuration!\n"
        + USAGE + "\n"
        + PROMPT)


def test_non_ascii_names_and_paths_reach_a_pipe_as_utf8_bytes(sandbox):
    # A pipe gets the bytes as they are; a terminal is shown below.
    src = sandbox.path(sandbox.root / "d\u00e9j\u00e0 \u6587\u4ef6")
    sandbox.write_tasks(section("t\u00e2che", src_path=src)
                        + section("\u4efb\u52a1", src_path=src))
    (sandbox.status / "t\u00e2che.log").write_text(f"copying {src}\n", encoding="utf-8")
    result = sandbox.run_console("status\nt\u00e2che\nstatus\n\u4efb\u52a1\nexit\n")
    assert result.stdout == (
        PROMPT + NAME_PROMPT + f"get status!\ncopying {src}\n\n\n"
        + PROMPT + NAME_PROMPT + "[\u4efb\u52a1] is not running!\n" + USAGE + "\n"
        + PROMPT).encode("utf-8")


def terminal_dialogue(sandbox, answers):
    """Runs the console on a terminal of its own (a pseudo-terminal in raw mode; under wine,
    the wine console on it), typing each answer with Enter once a prompt shows, the last
    one ending the console. Returns what the terminal showed, without control sequences,
    with "\\n" line ends."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    proc = sandbox.start(CONSOLE, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    enter = b"\r" if sandbox.build.name == "windows" else b"\n"
    data = b""

    def shown():
        return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", data).decode("utf-8").replace("\r\n", "\n")

    def read_some():
        nonlocal data
        if select.select([master], [], [], 0.2)[0]:
            try:
                data += os.read(master, 4096)
            except OSError:  # the console has ended and closed the terminal
                return False
        return proc.poll() is None

    try:
        for answer in answers:
            deadline = time.monotonic() + 30
            while not shown().rstrip(" ").endswith(("):", "taskname:")):
                assert time.monotonic() < deadline and read_some(), shown()
            os.write(master, answer.encode() + enter)
            data += b"\0"  # the next prompt must come after this answer
        deadline = time.monotonic() + 30
        while read_some():
            assert time.monotonic() < deadline, shown()
        return shown().replace("\0", "")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(master)


def test_non_ascii_names_and_text_show_right_on_a_terminal(sandbox):
    sandbox.write_tasks(section("t\u00e2che"))
    (sandbox.status / "t\u00e2che.log").write_text("d\u00e9j\u00e0 \u6587\u4ef6\n", encoding="utf-8")
    text = terminal_dialogue(sandbox, ["status", "t\u00e2che", "status", "\u4efb\u52a1", "exit"])
    assert "get status!\nd\u00e9j\u00e0 \u6587\u4ef6\n" in text, text
    assert "[\u4efb\u52a1] is not a task in the current configuration!\n" in text, text


def test_a_name_that_cannot_be_part_of_a_file_name_has_no_files_to_show(sandbox):
    # Each file lies where the name's path would lead; none may be shown.
    names = ["../../../x", "a\\b"]
    sandbox.write_tasks(section("t\u00e2che") + "".join(section(n, f"s{i}")
                                                       for i, n in enumerate(names)))
    (sandbox.status / "t\u00e2che.log").write_text("progress\n", encoding="utf-8")
    (sandbox.data.parent / "x.log").write_text("outside\n")
    (sandbox.rclone_logs / "rclone_..").mkdir()
    (sandbox.log / "x.log").write_text("outside\n")
    (sandbox.status / "a\\b.log").write_text("backslash\n")
    (sandbox.rclone_logs / "rclone_a\\b.log").write_text("backslash\n")
    dialogue = "status\nt\u00e2che\n" + "".join(f"status\n{n}\nerrout\n{n}\n" for n in names)
    result = sandbox.run_console(dialogue + "exit\n")
    expected = PROMPT + NAME_PROMPT + "get status!\nprogress\n\n\n"
    for n in names:
        expected += (PROMPT + NAME_PROMPT + f"[{n}] is not running!\n" + USAGE + "\n"
                     + PROMPT + NAME_PROMPT
                     + f"[{n}]The specified task has not been initiated yet!\n" + USAGE + "\n")
    assert out(result) == expected + PROMPT


def test_bytes_that_are_not_utf8_are_shown_replaced_and_the_console_goes_on(sandbox):
    sandbox.write_tasks(section("t1"))
    (sandbox.status / "t1.log").write_bytes(b"ok \xff\xfe end\r\n")
    (sandbox.rclone_logs / "rclone_t1.log").write_bytes(b"\xc3(\n")
    result = sandbox.run_console("status\nt1\nerrout\nt1\nexit\n")
    assert result.returncode == 0
    assert out(result) == (
        PROMPT + NAME_PROMPT + "get status!\nok \ufffd\ufffd end\n\n\n"
        + PROMPT + NAME_PROMPT + "get errlog!\n\ufffd(\n\n\n"
        + PROMPT)


def test_a_status_path_that_is_a_folder_passes_the_lookup_and_then_fails(sandbox):
    sandbox.write_tasks(section("t1"))
    (sandbox.status / "t1.log").mkdir()
    result = sandbox.run_console("status\nt1\n\nstatus\n")
    assert result.returncode == 0
    text = out(result)
    head = PROMPT + NAME_PROMPT + "get status!\n"
    assert text.startswith(head)
    assert FAILURE.fullmatch(text[len(head):]), text


@pytest.mark.parametrize("given, printed_before_failure", [
    ("", PROMPT),
    ("status\n", PROMPT + NAME_PROMPT),
    ("status\nt1\n", PROMPT + NAME_PROMPT + "get status!\nrunning\n\n\n" + PROMPT),
    ("status\nt1", PROMPT + NAME_PROMPT + "get status!\nrunning\n\n\n" + PROMPT),  # no final line end
])
def test_end_of_input_at_a_prompt_is_a_failure(sandbox, given, printed_before_failure):
    sandbox.write_tasks(section("t1"))
    (sandbox.status / "t1.log").write_text("running\n")
    result = sandbox.run_console(given)
    assert result.returncode == 0
    text = out(result)
    assert text.startswith(printed_before_failure)
    failure = FAILURE.fullmatch(text[len(printed_before_failure):])
    assert failure, text
    assert "input" in failure.group(1)


def remove_log_folder(sandbox):
    # The task file is bad as well: the log set-up comes first and fails first.
    sandbox.write_tasks("[t1]\nname = t1\n")
    for sub in (sandbox.status, sandbox.rclone_logs, sandbox.log):
        sub.rmdir()


@pytest.mark.parametrize("setup, named", [
    (lambda s: s.write_tasks("[t1]\nenabled = true\nname = t1\n"), ["type", "t1"]),
    (lambda s: s.write_tasks(b"\xef\xbb\xbf" + section("t1").encode()), ["1"]),
    (lambda s: s.write_tasks("stray line\n" + section("t1")), ["1"]),
    (remove_log_folder, ["pelnix.log"]),
    (lambda s: s.write_tasks(section("t1") + section("e1\0evil")), ["line 20: a NUL byte"]),
], ids=["missing key", "byte-order mark", "line before a section", "no log folder", "NUL byte"])
def test_start_up_failures_come_before_the_first_prompt(sandbox, setup, named):
    setup(sandbox)
    # Lines after the failure are no commands: one line ends the wait, then the console ends.
    result = sandbox.run_console("\nstatus\nt1\n")
    assert result.returncode == 0
    failure = FAILURE.fullmatch(out(result))
    assert failure, out(result)
    for word in named:
        assert word in failure.group(1)


def read_until(stream, marker, guard_seconds=30):
    """Reads from a pipe until marker has arrived, the pipe ends or the guard runs out (so
    that a console that never prints it fails the test instead of hanging it)."""
    data = b""
    deadline = time.monotonic() + guard_seconds
    while not data.endswith(marker.encode()) and time.monotonic() < deadline:
        if not select.select([stream], [], [], 1)[0]:
            continue
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        data += chunk
    return data.decode()


def test_the_exit_prompt_waits_for_one_line(sandbox):
    sandbox.write_tasks("[t1]\nname = t1\n")
    proc = sandbox.start(CONSOLE)
    try:
        assert read_until(proc.stdout, EXIT_PROMPT).endswith(EXIT_PROMPT)
        time.sleep(0.3)
        assert proc.poll() is None          # still waiting for its line
        proc.stdin.write(b"anything\n")
        proc.stdin.flush()
        assert proc.wait(timeout=30) == 0
        assert proc.stdout.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_ctrl_c_at_the_prompt_ends_the_console_at_once(sandbox):
    sandbox.write_tasks(section("t1"))
    proc = sandbox.start(CONSOLE)
    try:
        assert read_until(proc.stdout, PROMPT) == PROMPT
        proc.send_signal(signal.SIGINT)
        code = proc.wait(timeout=30)
        # Under wine a Linux SIGINT is no console Ctrl+C: the program ends, with code 0.
        assert code == (-signal.SIGINT if sandbox.build.name == "linux" else 0)
        assert proc.stdout.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("program", [CONSOLE, RUNNER], ids=["pelnix", "korvane_migration"])
def test_an_output_nobody_reads_any_more_still_ends_with_status_0(sandbox, program):
    sandbox.write_tasks("[t1]\nenabled = false\n")  # a missing key: the failure path prints
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([program], cwd=sandbox.root, input=b"x\nx\n", stdout=write_end,
                              stderr=subprocess.DEVNULL, env=program_env(sandbox.bin),
                              timeout=60)
    finally:
        os.close(write_end)
    assert proc.returncode == 0
