#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts a throw-away S3 server on
# 127.0.0.1 for the run, runs the unit and black-box tests, then the Windows build's unit
# tests under wine, and stops the servers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

data=$(mktemp -d /tmp/korvane-rgw.XXXXXX)
stop_server() { scripts/rgw-server stop "$data" >/dev/null 2>&1 || true; rm -rf "$data"; }
wine_server_pid=""
stop_all() {
  if [ -n "$wine_server_pid" ]; then
    # The prefix's services end with the server only when it ends them itself; the prefix
    # is this run's own, so every process of it was started by this run.
    wineserver -k 2>/dev/null || true
    kill "$wine_server_pid" 2>/dev/null || true
    wait "$wine_server_pid" 2>/dev/null || true
  fi
  stop_server
}
trap stop_all EXIT
port=$(scripts/free-port)
scripts/rgw-server "$data" "$port" >/dev/null
set -a; . "$data/env"; set +a
export KORVANE_RGW_DATA=$data

ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j 4 "$@"

# The Windows build: cross-built with mingw-w64, its unit tests run under wine against the
# same S3 server (wine passes the S3_* variables on to the Windows processes).
windows_leg() {
  local build=build-windows
  cmake --preset windows-mingw >/dev/null
  cmake --build --preset windows-mingw

  # A private wine prefix, made once and kept in the build folder.
  export WINEPREFIX=$PWD/$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
  mkdir -p "$WINEPREFIX"
  # One wine server and the prefix's own services for the whole run, started before any
  # test with their output away from CTest: a server or service started by a test would
  # keep that test's output pipe open, and CTest would wait for it.
  wineserver -w
  wineserver -f -p >/dev/null 2>&1 &
  wine_server_pid=$!
  sleep 1
  if [ -f "$WINEPREFIX/system.reg" ]; then wineboot >/dev/null 2>&1; else wineboot -i >/dev/null 2>&1; fi
  ctest --test-dir "$build" --output-on-failure -j 4 "$@"
}
windows_leg "$@"

# The black-box suite on the Windows build: the .exe files under wine against the same S3
# server, each sandbox with a wine prefix and server of its own (tests/blackbox/conftest.py).
windows_blackbox_leg() {
  local start=$SECONDS
  KORVANE_BUILDS=windows WINDOWS_BUILD_DIR=$PWD/build-windows \
    /usr/bin/python3 -m pytest -q --tb=short tests/blackbox
  echo "Windows black-box leg: $((SECONDS - start)) s"
}
windows_blackbox_leg
