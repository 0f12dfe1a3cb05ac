#!/usr/bin/env bash
# Builds the Go reference, writes the cases and compares the answers of the
# driver with those of Go's standard library, case by case.
#   run.sh <driver> <reference source dir> <work dir> <go>
set -euo pipefail
driver=$1 src=$2 work=$3 go=${4:-}
if [ -z "$go" ] || [ ! -x "$go" ]; then
  echo "Go's toolchain (Debian's golang-go) is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi
mkdir -p "$work/gocache" "$work/gopath"
work=$(cd "$work" && pwd) driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")
export GOCACHE="$work/gocache" GOPATH="$work/gopath" GOFLAGS=-mod=mod GOPROXY=off GOSUMDB=off GO111MODULE=on
(cd "$src" && "$go" build -o "$work/valuediff_ref" .)
ref=$work/valuediff_ref
"$ref" gen values > "$work/values.cases"
"$ref" gen time > "$work/time.cases"

failed=0
# compare <name> <cases> <zone>
compare() {
  local name=$1 cases=$2 zone=$3
  TZ=$zone "$ref" run < "$cases" > "$work/$name.want"
  TZ=$zone "$driver" < "$cases" > "$work/$name.got"
  local n
  n=$(paste -d '\n' "$cases" "$work/$name.want" "$work/$name.got" |
      awk -v name="$name" 'NR % 3 == 1 { c = $0 } NR % 3 == 2 { w = $0 }
        NR % 3 == 0 { if (w != $0) { bad++; if (bad <= 25) printf "%s case %d: %s\n  go:  %s\n  got: %s\n", name, NR / 3, c, w, $0 > "/dev/stderr" } }
        END { print bad + 0 }')
  local total
  total=$(wc -l < "$cases")
  echo "$name: $total cases, $n differences"
  if [ "$n" != 0 ]; then failed=1; fi
}

compare values "$work/values.cases" UTC
for zone in UTC Europe/Berlin America/New_York Asia/Kolkata Australia/Lord_Howe Asia/Kathmandu \
    America/St_Johns Pacific/Chatham Africa/Casablanca America/Sao_Paulo Pacific/Apia Europe/London Asia/Tokyo; do
  compare "time-${zone//\//_}" "$work/time.cases" "$zone"
done
exit $failed
