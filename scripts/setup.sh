#!/usr/bin/env bash
# Installs the Debian packages that building, the demo and the tests need. Safe to run
# again: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config dpkg-dev file
  libcurl4-openssl-dev libssl-dev libpugixml-dev libfmt-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  chromium rclone curl python3 python3-pytest python3-pytest-xdist python3-pytest-rerunfailures python3-boto3 tmux ccache
  ceph-mon ceph-osd radosgw ceph-common
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 wixl msitools zip unzip
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root to install: ${missing[*]}" >&2; exit 1; }
  SUDO=sudo
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt=($SUDO apt-get -y -q -o DPkg::Lock::Timeout=300)
if ! "${apt[@]}" install --no-install-recommends "${missing[@]}" >/tmp/korvane-apt.log 2>&1; then
  "${apt[@]}" update >>/tmp/korvane-apt.log 2>&1
  "${apt[@]}" install --no-install-recommends "${missing[@]}" >>/tmp/korvane-apt.log 2>&1 \
    || { tail -n 30 /tmp/korvane-apt.log >&2; exit 1; }
fi
