"""Install and package: the Debian package made by scripts/package.sh, unpacked into a
scratch root, and `cmake --install` into a prefix; both programs answer from there."""
import os
import pathlib
import subprocess

import pytest

from conftest import BUILDS, ROOT, RUNNER

BUILD = pathlib.Path(RUNNER).resolve().parent


@pytest.fixture(scope="module")
def version():
    if "linux" not in BUILDS:
        # The package is made from the Linux build, which a Windows-only run may be building
        # at the same time.
        pytest.skip("the Debian package is made from the Linux build, not tested here")
    if not (BUILD / "CPackConfig.cmake").exists():
        pytest.skip(f"no CMake build with packaging at {BUILD}")
    out = subprocess.run([RUNNER, "--version"], capture_output=True, text=True, check=True)
    return out.stdout.split()[1]


def answers(bin_folder, version):
    for program in ("korvane_migration", "pelnix"):
        path = bin_folder / program
        usage = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=30)
        assert usage.returncode == 0 and usage.stdout.startswith("Usage:\n"), program
        shown = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30)
        assert shown.stdout == f"{program} {version}\n"


def test_debian_package_unpacks_and_both_programs_answer(tmp_path, version):
    made = subprocess.run([ROOT / "scripts/package.sh"], capture_output=True, text=True,
                          env={**os.environ, "BUILD_DIR": str(BUILD),
                               "PACKAGE_DIR": str(tmp_path / "out")}, timeout=600)
    assert made.returncode == 0, made.stderr
    package = pathlib.Path(made.stdout.strip())
    assert package.name == f"korvane-migration_{version}_amd64.deb"
    depends = subprocess.check_output(["dpkg-deb", "-f", package, "Depends"], text=True)
    assert "rclone" in [d.split()[0] for d in depends.split(", ")]
    assert "libcurl4" in depends
    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", package, root], check=True)
    answers(root / "usr/bin", version)
    docs = root / "usr/share/doc/korvane-migration"
    assert (docs / "operators-guide.md").read_text() == (ROOT / "docs/operators-guide.md").read_text()
    # The same commented sample task file as the Windows packages ship.
    assert (docs / "migrations.conf.sample").read_bytes() == (
        ROOT / "packaging/windows/migrations.conf.sample").read_bytes()


def test_cmake_install_puts_both_programs_in_bin(tmp_path, version):
    subprocess.run(["cmake", "--install", BUILD, "--prefix", tmp_path], check=True,
                   capture_output=True, timeout=300)
    answers(tmp_path / "bin", version)
