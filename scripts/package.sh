#!/usr/bin/env bash
# Makes the packages, from a build that is configured and built first when needed, into
# $PACKAGE_DIR (default $BUILD_DIR/packages), and prints each package's path:
#
#   scripts/package.sh           the Debian package korvane-migration_<version>_amd64.deb
#                                (both programs in /usr/bin, the README, the operator's guide
#                                and migrations.conf.sample in /usr/share/doc/korvane-migration),
#                                from $BUILD_DIR
#                                (default build/)
#   scripts/package.sh windows   from the mingw-w64 build $BUILD_DIR (default build-windows/):
#                                korvane-migration-<version>-windows-x64.zip (one folder with
#                                both .exe files, the guide, the README and
#                                migrations.conf.sample) and korvane-migration-<version>-x64.msi
#                                (packaging/windows/korvane-migration.wxs, built by
#                                packaging/windows/make_msi.py)
#
# The version is the project's (project(VERSION ...) in CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-deb}
case $target in
  deb) BUILD_DIR=${BUILD_DIR:-build} ;;
  windows) BUILD_DIR=${BUILD_DIR:-build-windows} ;;
  *) echo "usage: scripts/package.sh [deb|windows]" >&2; exit 2 ;;
esac
PACKAGE_DIR=${PACKAGE_DIR:-$BUILD_DIR/packages}

# The build's preset (CMakePresets.json), in $BUILD_DIR.
[ -f "$BUILD_DIR/CPackConfig.cmake" ] ||
  cmake --preset "$([ "$target" = windows ] && echo windows-mingw || echo linux)" -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" >/dev/null
mkdir -p "$PACKAGE_DIR"
PACKAGE_DIR=$(realpath "$PACKAGE_DIR")
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")

# cpack GENERATOR FILE: makes FILE in $PACKAGE_DIR, or fails showing CPack's output.
cpack_one() {
  local generator=$1 file=$PACKAGE_DIR/$2
  cpack --config "$BUILD_DIR/CPackConfig.cmake" -G "$generator" -B "$PACKAGE_DIR" \
    >"$PACKAGE_DIR/cpack.log" 2>&1 || { cat "$PACKAGE_DIR/cpack.log" >&2; exit 1; }
  [ -f "$file" ] || { echo "package: $file was not made" >&2; cat "$PACKAGE_DIR/cpack.log" >&2; exit 1; }
  echo "$file"
}

if [ "$target" = deb ]; then
  cpack_one DEB "korvane-migration_${version}_$(dpkg --print-architecture).deb"
  exit 0
fi

zip_name=korvane-migration-${version}-windows-x64
cpack_one ZIP "$zip_name.zip"
# The MSI is built from the very files the zip holds.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
unzip -q "$PACKAGE_DIR/$zip_name.zip" -d "$files"
msi=$PACKAGE_DIR/korvane-migration-${version}-x64.msi
packaging/windows/make_msi.py "$files/$zip_name" "$version" "$msi"
echo "$msi"
