#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, starts a throw-away S3 server on
# 127.0.0.1 for the run, runs the unit and black-box tests, stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

data=$(mktemp -d /tmp/korvane-rgw.XXXXXX)
stop_server() { scripts/rgw-server stop "$data" >/dev/null 2>&1 || true; rm -rf "$data"; }
trap stop_server EXIT
port=$(scripts/free-port)
scripts/rgw-server "$data" "$port" >/dev/null
set -a; . "$data/env"; set +a
export KORVANE_RGW_DATA=$data

ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j 4 "$@"
