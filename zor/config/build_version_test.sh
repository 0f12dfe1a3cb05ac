#!/usr/bin/env bash
# The build-text script names the commit checked out when it runs, and leaves
# its header untouched while the commit stays the same.
#   build_version_test.sh <cmake> <build_commit.cmake>
set -euo pipefail
cmake=$1
script=$2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
out="$work/build_version.h"
git init -q "$repo"
commit() {
  echo "$1" >"$repo/file"
  git -C "$repo" add file
  git -C "$repo" -c user.name=t -c user.email=t@example.invalid commit -q -m "$1"
  git -C "$repo" rev-parse --short=12 HEAD
}
run() { "$cmake" "-DSOURCE_DIR=$repo" -DVERSION=1.2.3 "-DOUT=$out" -P "$script"; }
first=$(commit one)
run
grep -qx "#define ZORCONFIGURATION_VERSION \"1.2.3 (commit $first)\"" "$out" || { cat "$out"; exit 1; }
touch -d '2000-01-01' "$out"
run
[ "$(stat -c %Y "$out")" = "$(date -d 2000-01-01 +%s)" ] || { echo "rewritten without a change"; exit 1; }
second=$(commit two)
run
grep -qx "#define ZORCONFIGURATION_VERSION \"1.2.3 (commit $second)\"" "$out" || { cat "$out"; exit 1; }
echo "ok: $first then $second"
