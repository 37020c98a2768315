#!/usr/bin/env bash
# Checks of the source tree that need no build, run by scripts/test.sh before it builds:
#   - every C++ file is formatted as .clang-format says (clang-format --dry-run);
#   - the programs' sources (korvane_migration/, status/) close no descriptor, directory
#     stream or handle by hand: ::close, closedir, CloseHandle and FindClose are called by
#     the owner types of platform/posix_fd.h and platform/win32_handle.h alone, which
#     everything else uses.
# Prints each finding and exits 1 when there is any. `scripts/check-source.sh --fix` formats
# the files in place instead (the close calls are left to be mended by hand).
set -euo pipefail
cd "$(dirname "$0")/.."
# Tracked files and new ones not yet added (but not those git ignores, such as the builds).
mapfile -t sources < <(git ls-files --cached --others --exclude-standard '*.cc' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi
failed=0

unformatted=()
for file in "${sources[@]}"; do
  [ -f "$file" ] || continue
  clang-format --dry-run "$file" 2>&1 | grep -q . && unformatted+=("$file")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-source: ${#unformatted[@]} file(s) differ from .clang-format (scripts/check-source.sh --fix formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  failed=1
fi

# A call of one of the closing functions, with or without "::", that is no member call
# (".close(", "->close(", "Owner::close(") and no declaration of a member named close;
# comments do not count. Each finding shows the line as it is written.
owners=(korvane_migration/platform/posix_fd.h korvane_migration/platform/win32_handle.h)
close_call='(^|[^[:alnum:]_.>:])(::)?(close|closedir|CloseHandle|FindClose)[[:space:]]*\('
close_declaration='(void|bool|int|auto)[[:space:]]+close[[:space:]]*\('
closes=()
for file in "${sources[@]}"; do
  case "$file" in korvane_migration/* | status/*) ;; *) continue ;; esac
  [[ " ${owners[*]} " == *" $file "* ]] && continue
  [ -f "$file" ] || continue
  while IFS=: read -r number _; do
    closes+=("$file:$number: $(sed -n "${number}s/^[[:space:]]*//p" "$file")")
  done < <(sed -E -e 's|//.*||' -e "s/$close_declaration//g" "$file" | grep -nE "$close_call" || true)
done
if [ ${#closes[@]} -gt 0 ]; then
  echo "check-source: ${#closes[@]} close call(s) outside the owner types of ${owners[*]} (own the descriptor or handle with ScopedFd, ScopedDir, ScopedHandle or ScopedFindHandle):" >&2
  printf '  %s\n' "${closes[@]}" >&2
  failed=1
fi
exit $failed
