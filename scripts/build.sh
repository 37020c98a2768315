#!/usr/bin/env bash
# Configures and builds the preset "linux" (CMakePresets.json) into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --preset linux -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR"
