#!/usr/bin/env bash
# Fails when clang-format (14, as installed by scripts/install-deps.sh) would
# change a C or C++ file that git tracks, and names those files; the tree is
# to stay as .clang-format formats it.
#
#   bash scripts/check-format.sh          # every tracked source file
#   bash scripts/check-format.sh FILE...  # only these
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-}
if [ -z "$format" ]; then
  format=$(command -v clang-format-14 || command -v clang-format || true)
fi
[ -n "$format" ] || { echo "clang-format is missing: bash scripts/install-deps.sh" >&2; exit 2; }
case "$("$format" --version)" in
  *"version 14."*) ;;
  *) echo "$format is not clang-format 14, whose output the tree is pinned to" >&2; exit 2 ;;
esac

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.h' '*.c' '*.cpp' '*.cc')
fi
# One clang-format per 16 files, as many side by side as there are cores; a
# file it would change is reported as a -Wclang-format-violations error.
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$(nproc)" "$format" --style=file --dry-run -Werror --ferror-limit=1 2>&1 >/dev/null || true)
mapfile -t differ < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [ ${#differ[@]} -gt 0 ]; then
  echo "clang-format would change ${#differ[@]} of ${#files[@]} files (clang-format -i FILE, or keep a table between // clang-format off and // clang-format on):" >&2
  printf '    %s\n' "${differ[@]}" >&2
  for f in "${differ[@]:0:5}"; do "$format" --style=file "$f" | diff -u "$f" - | head -40 >&2 || true; done
  exit 1
fi
if grep -q 'error' <<<"$report"; then
  echo "$report" >&2
  exit 2
fi
echo "clang-format leaves all ${#files[@]} files as they are"
