#!/usr/bin/env bash
# Runs the SQL Server cases of the given test programs with the recording
# driver keeping every text it is sent, then parses those texts with a T-SQL
# grammar (check.js), with every text constant of the stores' sources that a
# SQL Server connection can be sent.
# Usage: run.sh SOURCE_ROOT TEST_PROGRAM...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/antlr4ts-sql" ]; then
  echo "the T-SQL grammar is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
root=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for prog in "$@"; do
  out="$work/$(basename "$prog").texts"
  # A failing case still hands over the texts it sent: they are parsed too.
  if ! ZOR_MSSQL_TEXTS="$out" "$prog" --gtest_filter='*MsSql*' --gtest_brief=1 >"$work/log" 2>&1; then
    grep -E '^\[  FAILED' "$work/log" >&2 || cat "$work/log" >&2
    echo "$prog: its SQL Server cases failed" >&2
    status=1
  fi
  [ -s "$out" ] || { echo "$prog sent no SQL Server text" >&2; status=1; }
done
node "$here/check.js" "$work"/*.texts \
  --sources "$root/zor/microservices/common/db/pyxsql" \
  --sources "$root/zor/microservices/mgmt/mdb" \
  --sources "$root/zor/microservices/auth/adb" || status=1
exit $status
