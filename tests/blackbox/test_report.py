"""`pelnix --report [FILE]`: the page written after real runs of the runner (a fake copy tool
for exact figures) and a --verify, loaded in a real browser (Debian's chromium, headless),
whose rendered DOM is read for the summary figures, one bar per task that ran and one row per
run. A screenshot of each build's page is kept as a test artifact."""
import html.parser
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import CONSOLE, ROOT, RUNNER
from test_run_history import fake_tool, history, write_tasks
from test_runner import PROMPT, release, wait_for_event
from test_console import read_until

ARTIFACTS = pathlib.Path(os.environ.get("KORVANE_TEST_ARTIFACTS", ROOT / "build/test-artifacts"))
BROWSER_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync"]


def browser(page, *extra):
    """Runs headless chromium on the page with a new empty profile; its standard output."""
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("chromium is not installed (scripts/setup.sh installs it)")
    with tempfile.TemporaryDirectory(prefix="korvane-chromium-") as profile:
        command = [chromium, *BROWSER_FLAGS, f"--user-data-dir={profile}", *extra,
                   pathlib.Path(page).as_uri()]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # chromium refuses to run as root without it
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
    assert result.returncode == 0, result.stderr.decode(errors="replace")[-2000:]
    return result.stdout.decode("utf-8")


class Dom(html.parser.HTMLParser):
    """The rendered page's parts that the test reads: summary cells by data-field, task rows,
    timeline bars, history rows, links and any element that would fetch something."""

    def __init__(self, text):
        super().__init__()
        self.summary, self.tasks, self.bars, self.runs, self.links = {}, [], [], 0, []
        self.fetching = []
        self._field = None
        self._row = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("script", "link", "img", "iframe") or "src" in a:
            self.fetching.append((tag, a))
        if tag == "td" and "data-field" in a:
            self._field = a["data-field"]
            self.summary[self._field] = ""
        if tag == "tr" and "task" in a.get("class", "").split():
            self._row = [a["data-name"], a["class"].split()[1]]
            self.tasks.append(self._row)
        if tag == "tr" and a.get("class") == "run":
            self.runs += 1
        if tag == "rect" and "bar" in a.get("class", "").split():
            self.bars.append((a["data-task"], a["class"].split()[1], float(a["width"])))
        if tag == "a":
            self.links.append(a["href"])

    def handle_endtag(self, tag):
        if tag == "td":
            self._field = None

    def handle_data(self, data):
        if self._field:
            self.summary[self._field] += data


def page_file(sandbox, printed):
    """The Linux path of the page whose path the console printed."""
    if sandbox.build.name == "windows" and printed.startswith("C:"):
        return sandbox.data.parents[1] / printed[3:].replace("\\", "/")
    if sandbox.build.name == "windows" and printed.startswith("Z:"):
        return pathlib.Path(printed[2:].replace("\\", "/"))
    return sandbox.root / printed


def test_report_of_real_runs_in_a_browser(sandbox, s3, bucket):
    fake_tool(sandbox, s3)
    write_tasks(sandbox, s3, bucket, ["good", "bad", "refused", "off"],
                refused={"acl": "nope"}, off={"enabled": "false"})
    for _ in range(3):
        assert sandbox.run_runner().stdout.endswith(PROMPT)
    verify = sandbox.run(RUNNER, args=["--verify"])
    assert b"VERIFIED task: good: 0 files" in verify.stdout, verify

    result = sandbox.run(CONSOLE, args=["--report"])
    assert result.returncode == 0, result
    printed = result.stdout.decode().strip()
    assert printed == "C:/ProgramData/korvane-migration/log/report.html"
    page = page_file(sandbox, printed)
    text = page.read_text(encoding="utf-8")
    assert s3.secret_key not in text and s3.endpoint not in text

    dom = Dom(browser(page, "--dump-dom"))
    assert dom.fetching == []
    s = dom.summary
    assert s["how-ended"] == "completed"
    assert (s["done"], s["failed"], s["not-run"], s["files"]) == ("1", "2", "0", "3")
    assert s["bytes"].endswith("(2621952 bytes)"), s["bytes"]  # 2.5 MiB and 512 B
    assert s["throughput"].endswith("/s")
    run = history(sandbox)[-1]
    # Failures first, each in task-file order, then what was copied.
    assert dom.tasks == [["bad", "copy-failed"], ["refused", "checks-failed"], ["good", "copied"]]
    ran = [t["name"] for t in run["tasks"] if t["slot"] is not None]
    assert sorted(name for name, _, _ in dom.bars) == sorted(ran) == ["bad", "good"]
    assert all(width >= 1 for _, _, width in dom.bars)
    assert dom.runs == len(history(sandbox)) == 3
    assert "verify/good.log" in dom.links and "verify/bad.log" in dom.links

    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / f"report-{sandbox.build.name}.png"
    shot.unlink(missing_ok=True)
    browser(page, f"--screenshot={shot}", "--window-size=1400,1600")
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 10000


def test_report_beside_a_run_shows_it_in_progress(sandbox, s3, bucket):
    fake_tool(sandbox, s3)
    write_tasks(sandbox, s3, bucket, ["good", "held"])
    runner = sandbox.start(RUNNER)
    try:
        wait_for_event(sandbox, "start held", runner)
        deadline = time.monotonic() + 60
        while not any(m.startswith("[child][good][ret=0]") for _, m in sandbox.log_messages()):
            assert time.monotonic() < deadline and runner.poll() is None, sandbox.runner_log()
            time.sleep(0.05)
        result = sandbox.run(CONSOLE, args=["--report"])
        assert result.returncode == 0, result
        dom = Dom(browser(page_file(sandbox, result.stdout.decode().strip()), "--dump-dom"))
        assert dom.summary["how-ended"] == "in progress"
        assert (dom.summary["done"], dom.summary["not-run"]) == ("1", "1")
        assert dom.tasks == [["held", "not-finished"], ["good", "copied"]]
        assert sorted(name for name, _, _ in dom.bars) == ["good", "held"]
        assert dom.runs == 0  # the run has no line in the history yet
        release(sandbox)
        assert read_until(runner.stdout, PROMPT.decode(), guard_seconds=120).endswith(PROMPT.decode())
        runner.communicate(b"\n", timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
    result = sandbox.run(CONSOLE, args=["--report"])
    dom = Dom(browser(page_file(sandbox, result.stdout.decode().strip()), "--dump-dom"))
    assert dom.summary["how-ended"] == "completed" and dom.summary["done"] == "2"
    assert dom.runs == 1


def test_report_to_a_file_of_ones_choice_and_before_any_run(sandbox):
    out = sandbox.root / "reports"
    out.mkdir()
    result = sandbox.run(CONSOLE, args=["--report", sandbox.path(out / "first.html")])
    assert result.returncode == 0, result
    assert result.stdout.decode().strip() == sandbox.path(out / "first.html")
    dom = Dom(browser(out / "first.html", "--dump-dom"))
    assert dom.runs == 0 and dom.tasks == [] and dom.summary == {}
    assert not (sandbox.log / "runs.jsonl").exists()  # the report writes nothing else

    result = sandbox.run(CONSOLE, args=["--report", sandbox.path(out / "no-such/x.html")])
    assert result.returncode == 2
    assert result.stdout.decode().startswith("ERROR: ")


@pytest.fixture(scope="module")
def bucket(s3):
    return s3.new_bucket()
