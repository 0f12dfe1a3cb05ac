#!/usr/bin/env bash
# Starts a fresh sandbox from the built programs, runs the first-installation
# walkthrough against it, and stops the sandbox again.
#
#   walkthrough_test.sh <repository> <build folder>
set -euo pipefail

repo="$1"
build="$2"
sandbox="$build/walkthrough-sandbox"
rm -rf "$sandbox"
mkdir -p "$sandbox"

# Below the ephemeral range, where the free ports that servers started by other
# tests ask the kernel for come from.
low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
port=""
for _ in $(seq 1 50); do
  p=$((10000 + RANDOM % (low - 10000)))
  if [ -z "$(ss -Hltn "sport = :$p" 2>/dev/null)" ]; then
    port=$p
    break
  fi
done
[ -n "$port" ] || { echo "no free port" >&2; exit 1; }

export ZOR_SANDBOX="$sandbox" ZOR_SANDBOX_PORT="$port" ZOR_SANDBOX_BUILD="$build"
export ZOR_SANDBOX_SKIP_DEPS=1 ZOR_SANDBOX_SKIP_BUILD=1
bash "$repo/scripts/sandbox.sh" >"$sandbox.log" 2>&1 &
sandbox_pid=$!
stop() {
  kill -TERM "$sandbox_pid" 2>/dev/null || true
  wait "$sandbox_pid" 2>/dev/null || true
}
trap stop EXIT

ca="$sandbox/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem"
up=""
for _ in $(seq 1 600); do
  if ! kill -0 "$sandbox_pid" 2>/dev/null; then break; fi
  if [ -s "$sandbox/servers/servers.env" ] &&
    curl -s --cacert "$ca" --max-time 5 -o /dev/null -X POST "https://localhost:$port/api/v1/config/zorconfigstatus"; then
    up=1
    break
  fi
  sleep 0.5
done
if [ -z "$up" ]; then
  echo "the sandbox did not come up; its output:" >&2
  cat "$sandbox.log" >&2
  exit 1
fi

if ! bash "$repo/scripts/walkthrough.sh"; then
  echo "--- the sandbox's output:" >&2
  cat "$sandbox.log" >&2
  echo "--- the service's log (last lines):" >&2
  tail -n 40 "$sandbox/var/opt/kestro/log/zor/zorconfiguration.log" >&2 || true
  exit 1
fi

# Once the walkthrough is over (it reached the stand-ins through the
# dependency check), neither the service nor the sandbox's servers program
# uses the processor: at most 2 % of one core over 10 s, all threads counted.
cpu_ticks() {  # utime + stime of a process, ended threads included
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'
}
service=$(pgrep -f "^$build/zor/config/zorconfiguration -port $port " | head -n 1)
servers=$(pgrep -f "^$build/testsupport/sandbox/sandbox_servers " | while read -r p; do
  if tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qx "$sandbox/servers"; then echo "$p"; fi
done | head -n 1)
[ -n "$service" ] && [ -n "$servers" ] || { echo "cannot find the sandbox's processes" >&2; exit 1; }
sleep 1
s0=$(cpu_ticks "$service")
b0=$(cpu_ticks "$servers")
sleep 10
s1=$(cpu_ticks "$service")
b1=$(cpu_ticks "$servers")
hz=$(getconf CLK_TCK)
idle_ok=1
for what in "zorconfiguration $((s1 - s0))" "sandbox_servers $((b1 - b0))"; do
  set -- $what
  echo "$1: $2 ticks (1/$hz s) of processor time in 10 s without a request"
  if [ "$2" -gt $((hz * 10 * 2 / 100)) ]; then
    echo "$1 kept the processor busy while idle" >&2
    idle_ok=""
  fi
done

# A second sandbox asked for the port that the first one's service holds says
# so and stops, without claiming that it listens.
busy="$build/walkthrough-sandbox-busy"
rm -rf "$busy"
mkdir -p "$busy"
busy_status=0
ZOR_SANDBOX="$busy" timeout 300 bash "$repo/scripts/sandbox.sh" >"$busy.log" 2>&1 || busy_status=$?
busy_ok=1
if [ "$busy_status" = 0 ] || ! grep -q "port $port is in use" "$busy.log" || grep -q "listens on" "$busy.log"; then
  echo "a sandbox on a port in use did not say so (exit status $busy_status); its output:" >&2
  cat "$busy.log" >&2
  busy_ok=""
fi
[ -n "$idle_ok" ] && [ -n "$busy_ok" ] || exit 1
