#!/usr/bin/env bash
# Runs every test: installs what is missing, starts a throw-away S3 server on 127.0.0.1 for
# the run, runs each leg below in turn, stops the server. Arguments go to the main leg's
# ctest. KORVANE_LEGS picks legs by name (default: all of them, in this order):
#   main   build/ (or $BUILD_DIR): the unit and black-box tests
#   windows build-windows/: the mingw-w64 cross build's unit tests under wine
#   windows_blackbox  the black-box tests on that build's programs under wine
#   asan   build-asan/: the same tests on an AddressSanitizer + UndefinedBehaviorSanitizer build
#   tsan   build-tsan/: the unit tests on a ThreadSanitizer build
#   fuzz   build-fuzz/: each fuzz target for $KORVANE_FUZZ_SECONDS (60) on its corpus
# A sanitizer report in any process (a worker or a child program too) fails its leg.
set -euo pipefail
cd "$(dirname "$0")/.."
LEGS=${KORVANE_LEGS:-main windows windows_blackbox asan tsan fuzz}
FUZZ_SECONDS=${KORVANE_FUZZ_SECONDS:-60}
BUILD_JOBS=${KORVANE_BUILD_JOBS:-$(nproc)}   # compile jobs of the sanitizer and fuzz builds

scripts/setup.sh

# -- the S3 server of the run ------------------------------------------------------------
data=$(mktemp -d /tmp/korvane-rgw.XXXXXX)
reports=$(mktemp -d /tmp/korvane-sanitizer.XXXXXX)
wine_server_pid=""
stop_server() {
  if [ -n "$wine_server_pid" ]; then
    # The prefix's services end with the server only when it ends them itself; the prefix
    # is this run's own, so every process of it was started by this run.
    wineserver -k 2>/dev/null || true
    kill "$wine_server_pid" 2>/dev/null || true
    wait "$wine_server_pid" 2>/dev/null || true
  fi
  scripts/rgw-server stop "$data" >/dev/null 2>&1 || true
  rm -rf "$data" "$reports"
}
trap stop_server EXIT
port=$(scripts/free-port)
scripts/rgw-server "$data" "$port" >/dev/null
set -a; . "$data/env"; set +a
export KORVANE_RGW_DATA=$data

# -- helpers -----------------------------------------------------------------------------
# configure_and_build DIR [cmake arguments...] [-- targets...]
configure_and_build() {
  local dir=$1; shift
  local configure=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; targets=("$@"); }
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
  local build=(cmake --build "$dir" --parallel "$BUILD_JOBS")
  [ ${#targets[@]} -gt 0 ] && build+=(--target "${targets[@]}")
  "${build[@]}"
}

# Fails when a sanitizer wrote a report under $reports/<leg>.* (each process writes its own).
check_reports() {
  local leg=$1
  if compgen -G "$reports/$leg.*" >/dev/null; then
    echo "test.sh: sanitizer reports in leg $leg:" >&2
    cat "$reports/$leg".* >&2
    return 1
  fi
}

# -- legs --------------------------------------------------------------------------------
leg_main() {
  BUILD_DIR=${BUILD_DIR:-build} scripts/build.sh
  ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j 4 "$@"
}

# The Windows build: cross-built with mingw-w64, its unit tests run under wine against the
# same S3 server (wine passes the S3_* variables on to the Windows processes).
build_windows() {
  cmake --preset windows-mingw >/dev/null
  cmake --build --preset windows-mingw
}

leg_windows() {
  local build=build-windows
  build_windows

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
  ctest --test-dir "$build" --output-on-failure -j 4
}

# The black-box suite on the Windows build: the .exe files under wine against the same S3
# server, each sandbox with a wine prefix and server of its own (tests/blackbox/conftest.py).
leg_windows_blackbox() {
  build_windows
  KORVANE_BUILDS=windows WINDOWS_BUILD_DIR=$PWD/build-windows \
    /usr/bin/python3 -m pytest -q --tb=short tests/blackbox
}

leg_asan() {
  configure_and_build build-asan \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/asan" \
    ctest --test-dir build-asan --output-on-failure -j 4
  check_reports asan
}

leg_tsan() {
  configure_and_build build-tsan "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
    ctest --test-dir build-tsan --output-on-failure -j 4 -E '^blackbox$'
  check_reports tsan
}

leg_fuzz() {
  configure_and_build build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKORVANE_BUILD_FUZZ=ON \
    -DKORVANE_BUILD_TESTS=OFF -- task_file_fuzz remote_definitions_fuzz
  local target work
  for target in task_file remote_definitions; do
    # New inputs go to a scratch folder; the corpus in the tree stays as it is.
    work=$(mktemp -d "$reports/corpus.XXXXXX")
    build-fuzz/tests/fuzz/${target}_fuzz -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/${target}-" "$work" "tests/fuzz/corpus/$target" \
      2> >(tail -n 60 >&2)
  done
}

for leg in $LEGS; do
  started=$SECONDS
  echo "== leg $leg" >&2
  if [ "$leg" = main ]; then leg_main "$@"; else "leg_$leg"; fi
  echo "== leg $leg passed in $((SECONDS - started)) s" >&2
done
