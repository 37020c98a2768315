#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the source tree (scripts/check-source.sh),
# starts a throw-away S3 server on 127.0.0.1 for the run, builds and runs each leg below, and
# stops the server. Arguments go to the main leg's ctest. KORVANE_LEGS picks legs by name
# (default: all of them):
#   main              build/ (or $BUILD_DIR): the unit and black-box tests
#   windows           build-windows/: the mingw-w64 cross build's unit tests under wine
#   windows_blackbox  the black-box tests on that build's programs under wine
#   asan              build-asan/: the same tests as main on an AddressSanitizer +
#                     UndefinedBehaviorSanitizer build
#   tsan              build-tsan/: the unit tests on a ThreadSanitizer build
#   fuzz              build-fuzz/: each fuzz target for $KORVANE_FUZZ_SECONDS (60) on its corpus
# Each build is a preset of CMakePresets.json. The builds run one after another on
# $KORVANE_BUILD_JOBS cores (default: all) through ccache; a leg's tests start as soon as its
# build is done and run beside the later builds and the other legs, ctest with
# $KORVANE_TEST_JOBS parallel tests and the black-box suites with $KORVANE_BLACKBOX_WORKERS
# workers. Each leg's output is shown when it ends, and the run ends with one line per leg:
# its result and its time. A sanitizer report in any process fails its leg. The scheduling
# is scripts/legs.py.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check-source.sh
exec /usr/bin/python3 scripts/legs.py "$@"
