"""scripts/check-source.sh, the test command's first step, run on a small tree of its own: it
fails on a descriptor, directory stream or handle closed by hand in the programs' sources and
names each such line, and lets the owner types, member calls, declarations and comments be."""
import shutil
import subprocess

from conftest import ROOT

OWNERS = {
    "korvane_migration/platform/posix_fd.h":
        "class ScopedFd {\n  public:\n    void reset() { ::close(fd_); }  // owner\n"
        "    int fd_;\n};\n",
    "korvane_migration/platform/win32_handle.h":
        "struct KernelHandleTraits {\n"
        "    static int close(void* handle) { return ::CloseHandle(handle); }  // owner\n};\n",
}

# Each line is one statement inside a function body of korvane_migration/platform/x.cc or
# status/y.cc; "flagged" marks those the check must name.
BODY = """\
    ::close(fd);  // flagged
    if (fd >= 0) close(fd);  // flagged
    ::closedir(dir);  // flagged
    ::CloseHandle(handle);  // flagged
    FindClose(search);  // flagged
    file.close();  // kept: the owner's member
    owner->close();  // kept: the owner's member
    Traits::close(handle);  // kept: a qualified member
    ::close_range(3, ~0U, 0);  // kept: another call
    // ::close(fd) in a comment is kept
"""


def source(body):
    return "void f(int fd, Owner file, Owner* owner) {\n" + body + "}\n"


def make_tree(folder, files):
    (folder / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts/check-source.sh", folder / "scripts")
    shutil.copy(ROOT / ".clang-format", folder)
    for name, text in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    subprocess.run(["git", "init", "-q", str(folder)], check=True)
    # The sources are left new, not added: the check reads them as well.
    subprocess.run(["git", "-C", str(folder), "add", "scripts", ".clang-format"], check=True)
    # The check's format step must pass, so that only the close calls are found.
    subprocess.run([folder / "scripts/check-source.sh", "--fix"], check=True)


def check(folder):
    return subprocess.run([folder / "scripts/check-source.sh"], capture_output=True, text=True,
                          timeout=120)


def findings(stderr):
    """The lines the check names, blanks collapsed (the format step aligns the comments)."""
    return [" ".join(line.split()) for line in stderr.splitlines() if line.startswith("  ")]


def test_close_calls_outside_the_owner_types_are_named_by_file_and_line(tmp_path):
    member = ("class Report {\n  public:\n    void close(bool drop);\n};\n"
              "void Report::close(bool drop) {}\n")
    make_tree(tmp_path, {
        **OWNERS,
        "korvane_migration/platform/x.cc": source(BODY),
        "status/y.cc": source("    ::close(fd);  // flagged\n"),
        "korvane_migration/main/report.h": member,
        # Tests manage raw descriptors on purpose (inheritance, forked children).
        "tests/unit/z_test.cc": source("    ::close(fd);  // test\n"),
    })
    result = check(tmp_path)
    assert result.returncode == 1, result.stderr
    expected = [f"korvane_migration/platform/x.cc:{number + 2}: {' '.join(text.split())}"
                for number, text in enumerate(BODY.splitlines()) if "flagged" in text]
    assert findings(result.stderr) == expected + ["status/y.cc:2: ::close(fd); // flagged"]
    assert "6 close call(s)" in result.stderr


def test_a_tree_that_closes_through_its_owners_alone_passes(tmp_path):
    kept = "".join(line + "\n" for line in BODY.splitlines() if "flagged" not in line)
    make_tree(tmp_path, {**OWNERS, "korvane_migration/platform/x.cc": source(kept)})
    result = check(tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""

