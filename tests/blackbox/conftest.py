"""The black-box tests' fixtures: a sandbox for each test (tests/blackbox/harness/sandbox.py)
on each build (harness/builds.py), and the S3 server of the run (harness/s3.py).

The tests may run in parallel worker processes (pytest-xdist, `-n N`): everything a test
touches is its own (sandbox, wine prefix and server, buckets, proxy ports), and the one
base wine prefix is made once for all workers of a run. Without the Windows build its
tests are skipped, except under CI=true, where they fail.

Tests wait with harness.waiting.wait_for. The names below are imported by the tests from
here."""
import os

import pytest

from harness.builds import (BUILDS, CONSOLE, DATA, ROOT, RUNNER, WINDOWS_BUILD, LinuxBuild,
                            WindowsBuild, missing_windows_build, program_env)
from harness.s3 import S3, s3_server
from harness.sandbox import Sandbox, skip_on
from harness.waiting import GUARD_SECONDS, wait_for
from harness.wine import WINE_SETTINGS, WineServer, remove_wine_prefix, shared_wine_prefix

__all__ = ["BUILDS", "CONSOLE", "DATA", "GUARD_SECONDS", "ROOT", "RUNNER", "S3", "WINDOWS_BUILD",
           "WINE_SETTINGS", "Sandbox", "WineServer", "program_env", "remove_wine_prefix",
           "shared_wine_prefix", "skip_on", "wait_for"]

_config = None


def pytest_configure(config):
    global _config
    _config = config


def pytest_runtest_logreport(report):
    """A test that failed and is run again (pytest's --reruns, which the Windows build's leg
    uses: see scripts/test.sh) shows why it failed the first time."""
    terminal = _config.pluginmanager.get_plugin("terminalreporter") if _config else None
    if report.outcome == "rerun" and terminal is not None:
        terminal.write_line("")
        terminal.write_sep("-", f"failed, run again: {report.nodeid}")
        terminal.write_line(report.longreprtext)


@pytest.fixture(scope="session", params=BUILDS)
def build(request, tmp_path_factory):
    if request.param == "linux":
        return LinuxBuild()
    missing = missing_windows_build()
    if missing:
        if os.environ.get("CI") == "true":
            pytest.fail(missing)
        pytest.skip(missing)
    return WindowsBuild(shared_wine_prefix(tmp_path_factory))


@pytest.fixture
def sandbox(tmp_path, build):
    box = Sandbox(tmp_path / "sandbox", build)
    yield box
    build.close(box)


@pytest.fixture(scope="session")
def s3(tmp_path_factory):
    with s3_server(tmp_path_factory.mktemp("rgw")) as server:
        yield server
