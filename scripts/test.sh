#!/usr/bin/env bash
# Runs every test: installs what is missing, starts a throw-away S3 server on 127.0.0.1 for
# the run, builds and runs each leg below, stops the server. Arguments go to the main leg's
# ctest. KORVANE_LEGS picks legs by name (default: all of them):
#   main   build/ (or $BUILD_DIR): the unit and black-box tests
#   windows build-windows/: the mingw-w64 cross build's unit tests under wine
#   windows_blackbox  the black-box tests on that build's programs under wine
#   asan   build-asan/: the same tests on an AddressSanitizer + UndefinedBehaviorSanitizer build
#   tsan   build-tsan/: the unit tests on a ThreadSanitizer build
#   fuzz   build-fuzz/: each fuzz target for $KORVANE_FUZZ_SECONDS (60) on its corpus
# The builds run one after another, each on every core (through ccache, whose cache clones at
# any path share). A leg's tests start as soon as its build is done and run beside the later
# builds and the other legs; the black-box suites run in $KORVANE_BLACKBOX_WORKERS parallel
# workers (pytest-xdist), each test in a sandbox of its own. Each leg's output is shown when
# it ends, and the run ends with one line per leg: its result and its time.
# A sanitizer report in any process (a worker or a child program too) fails its leg.
set -euo pipefail
cd "$(dirname "$0")/.."
LEGS=${KORVANE_LEGS:-main windows windows_blackbox asan tsan fuzz}
FUZZ_SECONDS=${KORVANE_FUZZ_SECONDS:-60}
CORES=$(nproc)
BUILD_JOBS=${KORVANE_BUILD_JOBS:-$CORES}           # compile jobs of each build
TEST_JOBS=${KORVANE_TEST_JOBS:-$((CORES > 4 ? CORES : 4))}   # ctest's parallel tests per leg
BLACKBOX_WORKERS=${KORVANE_BLACKBOX_WORKERS:-$((CORES > 4 ? CORES : 4))}
# Builds in the order that lets the longest legs start first.
BUILDS=(windows asan main tsan fuzz)

scripts/setup.sh
scripts/check-source.sh

if command -v ccache >/dev/null; then
  # Read by CMake when it configures a build folder for the first time.
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  # Paths inside the tree are hashed relative to it, and the working folder is not hashed,
  # so a fresh clone elsewhere finds what an earlier clone compiled.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
export PYTEST_ADDOPTS="${PYTEST_ADDOPTS:-} -n $BLACKBOX_WORKERS"

# -- the S3 server of the run, and the legs still running when it ends --------------------
data=$(mktemp -d /tmp/korvane-rgw.XXXXXX)
reports=$(mktemp -d /tmp/korvane-sanitizer.XXXXXX)
logs=$(mktemp -d /tmp/korvane-legs.XXXXXX)
declare -A running=()   # leg -> process id of its job (its own process group)
building=""             # process id of the build's job while one runs
stop_everything() {
  local leg
  [ -n "$building" ] && { kill -- "-$building" 2>/dev/null || true; wait "$building" 2>/dev/null || true; }
  for leg in "${!running[@]}"; do kill -- "-${running[$leg]}" 2>/dev/null || true; done
  for leg in "${!running[@]}"; do wait "${running[$leg]}" 2>/dev/null || true; done
  scripts/rgw-server stop "$data" >/dev/null 2>&1 || true
  rm -rf "$data" "$reports" "$logs"
}
trap stop_everything EXIT
trap 'exit 130' INT TERM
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

# The sanitizer and fuzz builds keep line tables only (-g1): enough for the file and line of
# every frame of a report, at about a fifth less compile time than full debug information.
SANITIZER_BUILD_FLAGS="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# Fails when a sanitizer wrote a report under $reports/<leg>.* (each process writes its own).
check_reports() {
  local leg=$1
  if compgen -G "$reports/$leg.*" >/dev/null; then
    echo "test.sh: sanitizer reports in leg $leg:" >&2
    cat "$reports/$leg".* >&2
    return 1
  fi
}

# -- builds and legs ---------------------------------------------------------------------
# WINE_RERUNS: on a busy machine wine now and then ends a Windows program before its first
# line has run (no output at all), seen about once in every two to four full runs of this
# script. The two legs under wine therefore run a failed test once more; a fault of ours
# fails it twice, and every rerun is shown with its first failure and counted in the leg's
# line at the end. The Linux legs run each test once.

# The number of tests of a leg that failed once and passed when run again, from its output.
reruns_of() {
  case $1 in
    windows) grep -cE '\*\*\*(Failed|Exception|Timeout)' "$logs/$1.log" || true ;;
    windows_blackbox) grep -oE '[0-9]+ reruns?' "$logs/$1.log" | tail -n 1 | grep -oE '^[0-9]+' || echo 0 ;;
    *) echo 0 ;;
  esac
}

build_main() { BUILD_DIR=${BUILD_DIR:-build} CMAKE_BUILD_PARALLEL_LEVEL=$BUILD_JOBS scripts/build.sh; }

leg_main() {
  ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$TEST_JOBS" "$@"
}

# The Windows build: cross-built with mingw-w64, its unit tests run under wine against the
# same S3 server (wine passes the S3_* variables on to the Windows processes).
build_windows() {
  cmake --preset windows-mingw >/dev/null
  cmake --build --preset windows-mingw --parallel "$BUILD_JOBS"
}

leg_windows() {
  # A private wine prefix, made once and kept in the build folder.
  export WINEPREFIX=$PWD/build-windows/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
  mkdir -p "$WINEPREFIX"
  # One wine server and the prefix's own services for the whole leg, started before any
  # test with their output away from CTest: a server or service started by a test would
  # keep that test's output pipe open, and CTest would wait for it.
  wineserver -w
  wineserver -f -p >/dev/null 2>&1 &
  local server=$!
  # The prefix's services end with the server only when it ends them itself; the prefix
  # is this leg's own, so every process of it was started here.
  trap "wineserver -k 2>/dev/null || true; kill $server 2>/dev/null || true; wait $server 2>/dev/null || true" EXIT
  trap 'exit 143' TERM
  sleep 1
  if [ -f "$WINEPREFIX/system.reg" ]; then wineboot >/dev/null 2>&1; else wineboot -i >/dev/null 2>&1; fi
  # A failed test is run once more (see WINE_RERUNS); the first failure's output is shown.
  ctest --test-dir build-windows --output-on-failure -j "$TEST_JOBS" --repeat until-pass:2
}

# The black-box suite on the Windows build: the .exe files under wine against the same S3
# server, each sandbox with a wine prefix and server of its own (tests/blackbox/conftest.py).
leg_windows_blackbox() {
  # A failed test is run once more (see WINE_RERUNS); tests/blackbox/conftest.py shows why
  # it failed the first time.
  KORVANE_BUILDS=windows WINDOWS_BUILD_DIR=$PWD/build-windows \
    /usr/bin/python3 -m pytest -q --tb=short --reruns 1 tests/blackbox
}

build_asan() {
  configure_and_build build-asan "$SANITIZER_BUILD_FLAGS" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
}

leg_asan() {
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/asan" \
    ctest --test-dir build-asan --output-on-failure -j "$TEST_JOBS"
  check_reports asan
}

build_tsan() {
  configure_and_build build-tsan "$SANITIZER_BUILD_FLAGS" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
}

leg_tsan() {
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan" \
    ctest --test-dir build-tsan --output-on-failure -j "$TEST_JOBS" -E '^blackbox$'
  check_reports tsan
}

build_fuzz() {
  configure_and_build build-fuzz "$SANITIZER_BUILD_FLAGS" -DCMAKE_CXX_COMPILER=clang++ -DKORVANE_BUILD_FUZZ=ON \
    -DKORVANE_BUILD_TESTS=OFF -- task_file_fuzz remote_definitions_fuzz
}

# The targets fuzz at the same time, each on one core.
leg_fuzz() {
  local target work failed=0 fuzzers=()
  for target in task_file remote_definitions; do
    # New inputs go to a scratch folder; the corpus in the tree stays as it is.
    work=$(mktemp -d "$reports/corpus.XXXXXX")
    build-fuzz/tests/fuzz/${target}_fuzz -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/${target}-" "$work" "tests/fuzz/corpus/$target" \
      >"$logs/fuzz-$target.out" 2>&1 &
    fuzzers+=($!)
  done
  for target in 0 1; do wait "${fuzzers[$target]}" || failed=1; done
  for target in task_file remote_definitions; do
    echo "-- $target"
    tail -n 60 "$logs/fuzz-$target.out"
  done
  return $failed
}

build_of() {
  case $1 in windows_blackbox) echo windows ;; *) echo "$1" ;; esac
}

# -- the run -----------------------------------------------------------------------------
for leg in $LEGS; do
  declare -F "leg_$leg" >/dev/null || { echo "test.sh: no leg named $leg" >&2; exit 2; }
done

set -m   # each leg's job is a process group of its own, ended by its id if the run stops
declare -A build_seconds=() result=()
run_started=$SECONDS
for build in "${BUILDS[@]}"; do
  legs=()
  for leg in $LEGS; do [ "$(build_of "$leg")" = "$build" ] && legs+=("$leg"); done
  [ ${#legs[@]} -gt 0 ] || continue
  echo "== build $build" >&2
  started=$SECONDS
  # A job waited for, so that a signal to the run is taken at once.
  (set -e; "build_$build") >"$logs/build-$build.log" 2>&1 &
  building=$!
  status=0
  wait "$building" || status=$?
  building=""
  build_seconds[$build]=$((SECONDS - started))
  if [ $status -ne 0 ]; then
    cat "$logs/build-$build.log" >&2
    for leg in "${legs[@]}"; do result[$leg]="failed: its build failed"; done
    continue
  fi
  for leg in "${legs[@]}"; do
    arguments=()
    [ "$leg" = main ] && arguments=("$@")
    (
      set +e
      started=$SECONDS
      (set -e; "leg_$leg" "${arguments[@]}")
      status=$?
      echo "$status $((SECONDS - started))" >"$logs/$leg.result"
      exit $status
    ) >"$logs/$leg.log" 2>&1 &
    running[$leg]=$!
  done
done

while [ ${#running[@]} -gt 0 ]; do
  wait -n -p finished "${running[@]}" || true
  for leg in "${!running[@]}"; do
    [ "${running[$leg]}" = "$finished" ] || continue
    unset "running[$leg]"
    status=1 seconds=0   # a leg that ended without its result line was killed
    [ -f "$logs/$leg.result" ] && read -r status seconds <"$logs/$leg.result"
    echo "== leg $leg" >&2
    cat "$logs/$leg.log" >&2
    if [ "$status" = 0 ]; then result[$leg]="passed"; else result[$leg]="failed"; fi
    result[$leg]+=" in $((${build_seconds[$(build_of "$leg")]} + seconds)) s (build ${build_seconds[$(build_of "$leg")]} s, tests $seconds s)"
    reruns=$(reruns_of "$leg")
    [ "$status" = 0 ] && [ "$reruns" != 0 ] && result[$leg]+=", $reruns passed only when run again"
  done
done

failed=0
echo "== $CORES cores, $((SECONDS - run_started)) s in all" >&2
for leg in $LEGS; do
  echo "== leg $leg ${result[$leg]}" >&2
  [[ ${result[$leg]} == passed* ]] || failed=1
done
exit $failed
