#!/usr/bin/env bash
# Checks of the source tree that need no build, run by scripts/test.sh before it builds:
#   - every C++ file is formatted as .clang-format says (clang-format --dry-run).
# Prints each finding and exits 1 when there is any. `scripts/check-source.sh --fix` formats
# the files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi
unformatted=()
for file in "${sources[@]}"; do
  [ -f "$file" ] || continue
  clang-format --dry-run "$file" 2>&1 | grep -q . && unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-source: ${#unformatted[@]} file(s) differ from .clang-format (scripts/check-source.sh --fix formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
