#!/usr/bin/env bash
# Builds the Debian package korvane-migration_<version>_amd64.deb (both programs in
# /usr/bin, the README and the operator's guide in /usr/share/doc/korvane-migration) from
# the build in $BUILD_DIR (default build/, configured and built first when needed), into
# $PACKAGE_DIR (default $BUILD_DIR/packages). Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PACKAGE_DIR=${PACKAGE_DIR:-$BUILD_DIR/packages}
if [ ! -f "$BUILD_DIR/CPackConfig.cmake" ]; then
  BUILD_DIR=$BUILD_DIR scripts/build.sh >/dev/null
else
  cmake --build "$BUILD_DIR" >/dev/null
fi
mkdir -p "$PACKAGE_DIR"
cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$PACKAGE_DIR" >"$PACKAGE_DIR/cpack.log" 2>&1 \
  || { cat "$PACKAGE_DIR/cpack.log" >&2; exit 1; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")
package="$PACKAGE_DIR/korvane-migration_${version}_$(dpkg --print-architecture).deb"
[ -f "$package" ] || { echo "package: $package was not made" >&2; cat "$PACKAGE_DIR/cpack.log" >&2; exit 1; }
echo "$package"
