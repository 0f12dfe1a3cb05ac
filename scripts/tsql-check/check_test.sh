#!/usr/bin/env bash
# The grammar check itself, on copies of the catalog store's sources: as they
# are they pass; a MySQL-only form in a shared text, in a text a macro makes
# or in one with a format verb fails the check, naming the text; a text
# constant the check cannot read fails it too.
# Usage: check_test.sh SOURCE_ROOT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/antlr4ts-sql" ]; then
  echo "the T-SQL grammar is not installed: run scripts/install-deps.sh" >&2
  exit 1
fi
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# A fresh copy of the store's sources with one edit (a perl expression on one
# file, "" for none), checked; want: "pass", or a text the report must hold.
case_of() {
  local name=$1 file=$2 edit=$3 want=$4
  rm -rf "$work/src" && cp -r "$root/zor/microservices/common/db/pyxsql" "$work/src"
  if [ -n "$edit" ]; then
    perl -0pi -e "$edit" "$work/src/$file"
    if cmp -s "$work/src/$file" "$root/zor/microservices/common/db/pyxsql/$file"; then
      echo "$name: the edit changed nothing" >&2
      status=1
      return
    fi
  fi
  local rc=0
  node "$here/check.js" --sources "$work/src" >"$work/out" 2>&1 || rc=$?
  if [ "$want" = pass ]; then
    [ $rc -eq 0 ] || { echo "$name: failed the check" >&2; cat "$work/out" >&2; status=1; }
  elif [ $rc -eq 0 ] || ! grep -qF -- "$want" "$work/out"; then
    echo "$name: passed the check or did not name '$want' (exit $rc)" >&2
    tail -3 "$work/out" >&2
    status=1
  fi
}

case_of "as they are" "" "" pass
case_of "a shared text" agents_queries.h 's/(kFindAgentByName\[\] =[^;]*?)";/$1 LIMIT 1";/s' " LIMIT 1"
case_of "a text a macro makes" tiers_queries.h 's/(#define PYXSQL_TIER_VIEW_ALL.*?FROM )policy_tiers_view/$1`policy_tiers_view`/s' \
  '`policy_tiers_view`'
case_of "a text with a format verb" enckeys_queries.h 's/(kCountRowsOf\[\] = "[^"]*)"/$1 LIMIT 1"/' "FROM zor_name LIMIT 1"
case_of "a text the check cannot read" agents_queries.h 's/\n}  \/\/ namespace/\ninline constexpr char kUnreadText[] = NO_SUCH_MACRO " x";\n}  \/\/ namespace/' \
  "kUnreadText: NO_SUCH_MACRO is not a text"
exit $status
