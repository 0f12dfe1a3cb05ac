#!/usr/bin/env bash
# Load benchmark of zorconfiguration over HTTPS, beside nginx serving the same
# index.html over TLS with the same certificate on the same machine, in one
# run. Everything runs on 127.0.0.1 and stops by itself.
#
#   bash bench/service_bench.sh
#
# Runs (wrk, keep-alive connections):
#   static_64      GET / (the web application's index.html), 64 connections
#   token_64       POST /api/v1/config/createservercerts with an access token
#                  (token check and route rules; the handler does nothing, so
#                  the request is answered on the I/O thread)
#   token_path_64  POST /api/v1/config/doespathexist with the same token
#                  (its handler reads the JSON body and looks up one path, on
#                  the I/O thread)
#   token_pool_64  POST /api/v1/config/zorconfigupdate with the same token: a
#                  token-checked route that goes to a handler thread and back
#                  (its handler replaces the root's configuration status file
#                  with the body and answers 200)
#   static_1000    GET /, 1,000 connections
#   idle_10000     GET / from 8 connections while 10,000 idle TLS connections
#                  are held open; the service's resident memory is read then
#   hostile        a server of its own, nginx beside it, for each: memory
#                  per TLS 1.2 handshake without a ticket presenting a chain
#                  of 50 certificates (nginx with optional client
#                  certificates); a new client's GET / on new connections
#                  beside 13,000 silent ones (nginx at the same cap); and
#                  beside 64 clients asking for the node list without a token
#   *_debug        the three token routes once more, 64 connections, on a
#                  service started with its default log level (Debug), which
#                  writes the request log entries
# each against zorconfiguration and, where nginx can do the same, nginx; and
# prints requests per second, latency percentiles, errors, the processor time
# per request (the figure that holds on a shared machine) and the ratios to
# nginx. With BENCH_BASELINE, the token runs are made in the same run against
# that build folder's zorconfiguration too (base_*), for a before and after.
#
# Environment: BENCH_BUILD (build folder, default ./build), BENCH_BASELINE
# (another build folder, already built; default none), BENCH_SECONDS (per
# run, default 10), BENCH_THREADS (wrk threads, default 4), BENCH_LOGLVL (the
# service's log level, default info), BENCH_IDLE (idle connections, default
# 10000), BENCH_CHAIN_HANDSHAKES (3000), BENCH_SILENT (silent connections,
# 13000).
#
# To add a run: start a service with start_zor (its name, then flags), call
# run with a name, a URL and wrk arguments, and add the name to "report".
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$repo/build}"
seconds="${BENCH_SECONDS:-10}"
threads="${BENCH_THREADS:-4}"
loglvl="${BENCH_LOGLVL:-info}"
idle="${BENCH_IDLE:-10000}"
baseline="${BENCH_BASELINE:-}"

for tool in wrk nginx openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
# Clients and servers hold a descriptor per connection.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -gt $((idle + 1000)) ] || { echo "the descriptor limit $(ulimit -n) is too low for $idle idle connections" >&2; exit 1; }

cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorconfiguration >/dev/null

# In memory where the machine has it: zorconfigupdate syncs the status file it
# writes, and the figures are the service's, not the disk's.
tmp=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp=/dev/shm; fi
work="$(mktemp -d "$tmp/zorbench.XXXXXX")"
chmod 755 "$work"  # nginx workers (an unprivileged user when started as root) read the page
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# ---- a product root with a CA, a server certificate and the web application
root="$work/root"
certs="$root/etc/opt/kestro/zor/certs"
app="$root/opt/kestro/zor/config/manageapp"
mkdir -p "$certs/rootCAs" "$app" "$root/var/opt/kestro/log/zor" "$work/ca"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout "$work/ca/ca.key" \
  -out "$certs/rootCAs/SSCert.pem" -subj "/CN=bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$certs/serverkey.pem" -out "$work/ca/server.csr" \
  -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/ca/ext"
openssl x509 -req -sha256 -days 2 -in "$work/ca/server.csr" -CA "$certs/rootCAs/SSCert.pem" \
  -CAkey "$work/ca/ca.key" -CAcreateserial -CAserial "$work/ca/ca.srl" -extfile "$work/ca/ext" \
  -out "$certs/servercert.pem" 2>/dev/null
printf '%s\n' TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 \
  >"$root/etc/opt/kestro/zor/cipher.config"
{
  echo '<!DOCTYPE html><html><head><meta charset="utf-8"><title>zor configuration</title></head><body>'
  for i in $(seq 1 40); do echo "<p>Line $i of the configuration application's index page.</p>"; done
  echo '</body></html>'
} >"$app/index.html"
# The status file that zorconfigupdate replaces (it never creates one).
echo '{}' >"$root/etc/opt/kestro/zor/configurationStatus.json"

# ---- an access token signed with the server key (RS256)
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
now="$(date +%s)"
header="$(printf '{"alg":"RS256","typ":"JWT"}' | b64url)"
claims="$(printf '{"exp":%d,"iat":%d,"iss":"zor","jti":"5d3c8f2e-6a4b-4c1d-9e7f-000000000bench","roles":"executeadmin","sub":"cn=bench","type":"uauth"}' \
  "$((now + 3600))" "$now" | b64url)"
signature="$(printf '%s.%s' "$header" "$claims" | openssl dgst -sha256 -sign "$certs/serverkey.pem" -binary | b64url)"
token="$header.$claims.$signature"
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
EOF
sed 's|^wrk.body = .*|wrk.body = "{\\"isPath\\":\\"/\\"}"|' "$work/post.lua" >"$work/post_path.lua"

# ---- the servers
declare -A port pid
start_zor() {  # name [flags...]
  local name="$1"
  shift
  start_zor_of "$build" "$name" "$@"
}
start_zor_of() {  # build-folder name [flags...]
  local from="$1" name="$2"
  shift 2
  port[$name]="$(free_port)"
  ZOR_ROOT="$root" "$from/zor/config/zorconfiguration" -port "${port[$name]}" \
    -logpath "$work/$name.log" "$@" 2>"$work/$name.stderr" &
  pid[$name]=$!
  pids+=($!)
  wait_port "${port[$name]}"
  curl -sf -k "https://127.0.0.1:${port[$name]}/" >/dev/null
}
start_nginx() {  # [name [worker connections [more server settings]]]
  local name="${1:-nginx}" conns="${2:-4096}" more="${3:-}"
  port[$name]="$(free_port)"
  mkdir -p "$work/$name"
  cat >"$work/$name/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile 20000;
pid $work/$name/nginx.pid;
error_log $work/$name/error.log;
events { worker_connections $conns; }
http {
  access_log off;
  client_body_temp_path $work/$name/body;
  proxy_temp_path $work/$name/proxy;
  fastcgi_temp_path $work/$name/fastcgi;
  uwsgi_temp_path $work/$name/uwsgi;
  scgi_temp_path $work/$name/scgi;
  types { text/html html; }
  server {
    listen 127.0.0.1:${port[$name]} ssl;
    ssl_certificate $certs/servercert.pem;
    ssl_certificate_key $certs/serverkey.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $app;
    index index.html;
    $more
  }
}
EOF
  nginx -p "$work/$name" -c "$work/$name/nginx.conf" -g 'daemon off;' &
  pid[$name]=$!
  pids+=($!)
  wait_port "${port[$name]}"
  curl -sf -k "https://127.0.0.1:${port[$name]}/" >/dev/null
}

start_zor zor -loglvl "$loglvl"
start_nginx
curl -sf -k -X POST -H "Authorization: Bearer $token" "https://127.0.0.1:${port[zor]}/api/v1/config/createservercerts" \
  >/dev/null || { echo "the token route did not answer 200" >&2; exit 1; }
curl -sf -k -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  -d '{"isPath":"/"}' "https://127.0.0.1:${port[zor]}/api/v1/config/doespathexist" >/dev/null ||
  { echo "the token route with a path lookup did not answer 200" >&2; exit 1; }
curl -sf -k -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  -d '{}' "https://127.0.0.1:${port[zor]}/api/v1/config/zorconfigupdate" >/dev/null ||
  { echo "the token route via a handler thread did not answer 200" >&2; exit 1; }

# ---- runs
# Processor time (ticks) of a server: the service's process, or nginx's
# master and workers.
cpu_ticks() {  # server name
  local p t=0
  for p in ${pid[$1]} $(pgrep -P "${pid[$1]}" 2>/dev/null); do
    t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$t"
}
run() {  # name url connections [wrk args...]
  local name="$1" url="$2" conns="$3"
  shift 3
  local url_port server="" s before
  url_port="$(awk -v u="$url" 'BEGIN { split(u, a, ":"); split(a[3], b, "/"); print b[1] }')"
  for s in "${!port[@]}"; do [ "${port[$s]}" != "$url_port" ] || server="$s"; done
  before="$(cpu_ticks "$server")"
  wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$@" "$url" >"$work/$name.out" 2>&1
  echo "$(($(cpu_ticks "$server") - before))" >"$work/$name.cpu"
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

run zor_static_64 "https://127.0.0.1:${port[zor]}/" 64
run nginx_static_64 "https://127.0.0.1:${port[nginx]}/" 64
run zor_token_64 "https://127.0.0.1:${port[zor]}/api/v1/config/createservercerts" 64 -s "$work/post.lua"
run zor_token_path_64 "https://127.0.0.1:${port[zor]}/api/v1/config/doespathexist" 64 -s "$work/post_path.lua"
run zor_token_pool_64 "https://127.0.0.1:${port[zor]}/api/v1/config/zorconfigupdate" 64 -s "$work/post.lua"
run zor_static_1000 "https://127.0.0.1:${port[zor]}/" 1000
run nginx_static_1000 "https://127.0.0.1:${port[nginx]}/" 1000

# Idle connections: a service of its own whose header time-out outlasts the
# run, so that connections that never send a request stay open.
start_zor zor_idle -loglvl "$loglvl" -readheadertimeout 300
rss_before="$(rss_kb "${pid[zor_idle]}")"
cat >"$work/hold.py" <<'EOF'
import asyncio, ssl, sys
async def main(port, n):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    gate = asyncio.Semaphore(200)
    held, failed = [], 0
    async def one():
        nonlocal failed
        async with gate:
            try:
                held.append(await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=ctx), 60))
            except Exception:
                failed += 1
    await asyncio.gather(*(one() for _ in range(n)))
    print(f"held {len(held)} failed {failed}", flush=True)
    await asyncio.sleep(3600)
asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
EOF
python3 "$work/hold.py" "${port[zor_idle]}" "$idle" >"$work/hold.out" 2>&1 &
hold=$!
pids+=($hold)
for _ in $(seq 1 600); do
  grep -q '^held' "$work/hold.out" && break
  kill -0 "$hold" 2>/dev/null || break
  sleep 0.5
done
held="$(cat "$work/hold.out")"
run zor_idle_10000 "https://127.0.0.1:${port[zor_idle]}/" 8
rss_idle="$(rss_kb "${pid[zor_idle]}")"
open_fds="$(ls "/proc/${pid[zor_idle]}/fd" | wc -l)"
kill "$hold"

# ---- Hostile clients, each against a server of its own (nginx beside it in
# the same run where it can do the same).
cat >"$work/attack.py" <<'EOF'
# Hostile and normal clients for bench/service_bench.sh.
#   chain PORT N CERT KEY      N TLS 1.2 handshakes without a ticket, each presenting CERT's chain, one GET each
#   silent PORT N              N plain TCP connections that never say a word, dialled again when closed
#   probe PORT SECONDS         new TLS connections one after the other, a GET / each: p50, p99, answers
#   programs PORT N            N kept-alive clients asking for the node list over and over
import asyncio, ssl, socket, sys, time, threading

def client_ctx(cert=None, key=None, no_ticket=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if no_ticket:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.options |= ssl.OP_NO_TICKET
    if cert:
        ctx.load_cert_chain(cert, key)
    return ctx

def get(ctx, port, path="/", timeout=30):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                data += b
            return data[:12]

def chain(port, n, cert, key):
    ctx = client_ctx(cert, key, True)
    left = [n]
    lock = threading.Lock()
    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                get(ctx, port)
            except Exception:
                pass
    ts = [threading.Thread(target=worker) for _ in range(8)]
    for t in ts: t.start()
    for t in ts: t.join()

async def silent(port, n):
    async def one():
        while True:
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                await r.read(1)  # until the server closes
                w.close()
            except Exception:
                await asyncio.sleep(0.05)
    gate = []
    for i in range(n):
        gate.append(asyncio.ensure_future(one()))
        if i % 200 == 0:
            await asyncio.sleep(0.01)
    print("silent up", flush=True)
    await asyncio.gather(*gate)

def probe(port, seconds):
    ctx = client_ctx()
    took, ok = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        try:
            if get(ctx, port, timeout=10).startswith(b"HTTP/1.1 200"):
                ok += 1
        except Exception:
            pass
        took.append((time.monotonic() - t0) * 1000)
    took.sort()
    print(f"p50 {took[len(took) // 2]:.1f} ms p99 {took[min(len(took) - 1, len(took) * 99 // 100)]:.1f} ms answers {ok}")

def programs(port, n):
    ctx = client_ctx()
    req = b"POST /api/v1/config/checkinfranodes HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"
    def worker():
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
                    with ctx.wrap_socket(raw) as s:
                        f = s.makefile("rb")
                        while True:
                            s.sendall(req)
                            length = 0
                            while True:
                                line = f.readline()
                                if not line:
                                    raise EOFError
                                if line.lower().startswith(b"content-length:"):
                                    length = int(line.split(b":")[1])
                                if line in (b"\r\n", b"\n"):
                                    break
                            f.read(length)
            except Exception:
                time.sleep(0.01)
    for _ in range(n):
        threading.Thread(target=worker, daemon=True).start()
    time.sleep(3600)

mode = sys.argv[1]
if mode == "chain":
    chain(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
elif mode == "silent":
    asyncio.run(silent(int(sys.argv[2]), int(sys.argv[3])))
elif mode == "probe":
    probe(int(sys.argv[2]), float(sys.argv[3]))
elif mode == "programs":
    programs(int(sys.argv[2]), int(sys.argv[3]))
EOF
# Resident memory (KiB) of a server: the service's process, or nginx's
# master and workers.
server_rss() {  # server name
  local p t=0
  for p in ${pid[$1]} $(pgrep -P "${pid[$1]}" 2>/dev/null); do t=$((t + $(rss_kb "$p"))); done
  echo "$t"
}

# Sessions: TLS 1.2 handshakes that offer no ticket, each presenting a chain
# of 50 certificates (under the 20 KiB the service takes), one GET each;
# nginx asks for client certificates too (optional, any issuer).
openssl ecparam -name prime256v1 -genkey -noout -out "$work/chain.key" 2>/dev/null
: >"$work/chain.pem"
for i in $(seq 1 50); do
  openssl req -x509 -new -key "$work/chain.key" -subj "/CN=hop $i" -days 1 2>/dev/null >>"$work/chain.pem"
done
chain_handshakes="${BENCH_CHAIN_HANDSHAKES:-3000}"
start_zor zor_chain -loglvl "$loglvl"
start_nginx nginx_chain 4096 "ssl_verify_client optional_no_ca; ssl_verify_depth 100;"
declare -A chain_kib
for s in zor_chain nginx_chain; do
  before="$(server_rss "$s")"
  python3 "$work/attack.py" chain "${port[$s]}" "$chain_handshakes" "$work/chain.pem" "$work/chain.key"
  sleep 1
  chain_kib[$s]="$(awk -v a="$(server_rss "$s")" -v b="$before" -v n="$chain_handshakes" 'BEGIN { printf "%.1f", (a - b) / n }')"
done

# Silent connections: plain TCP connections that never say a word, dialled
# again whenever closed, beyond the connection cap; nginx with the same cap
# (its worker connections over its workers). A new client's GET / on a new
# connection each, one after the other.
silent="${BENCH_SILENT:-13000}"
start_zor zor_silent -loglvl "$loglvl"
start_nginx nginx_silent "$((12000 / $(nproc)))"
declare -A silent_probe
for s in zor_silent nginx_silent; do
  python3 "$work/attack.py" silent "${port[$s]}" "$silent" >"$work/$s.silent" 2>&1 &
  att=$!
  pids+=($att)
  for _ in $(seq 1 120); do grep -q up "$work/$s.silent" && break; sleep 0.5; done
  sleep 3
  silent_probe[$s]="$(python3 "$work/attack.py" probe "${port[$s]}" "$seconds")"
  kill "$att"
done

# Programs: 64 kept-alive clients asking for the node list without a token
# (a stand-in program that answers at once); a new client's GET / alone and
# beside them, and the processor time of the service and its programs.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "node1,Ready"\n' >"$work/bin/docker"
chmod 755 "$work/bin/docker"
PATH="$work/bin:$PATH" start_zor zor_programs -loglvl "$loglvl"
programs_alone="$(python3 "$work/attack.py" probe "${port[zor_programs]}" "$seconds")"
python3 "$work/attack.py" programs "${port[zor_programs]}" 64 &
att=$!
pids+=($att)
sleep 2
stat_ticks() { sed 's/.*) //' "/proc/${pid[zor_programs]}/stat" | awk '{print $12 + $13, $14 + $15}'; }
read -r own0 kids0 <<<"$(stat_ticks)"
programs_beside="$(python3 "$work/attack.py" probe "${port[zor_programs]}" "$seconds")"
read -r own1 kids1 <<<"$(stat_ticks)"
kill "$att"

# The token routes at the default log level (Debug).
start_zor zor_debug
curl -sf -k -X POST -H "Authorization: Bearer $token" "https://127.0.0.1:${port[zor_debug]}/api/v1/config/createservercerts" \
  >/dev/null || { echo "the token route at level Debug did not answer 200" >&2; exit 1; }
log_before="$(wc -l <"$work/zor_debug.log")"
log_bytes_before="$(wc -c <"$work/zor_debug.log")"
run zor_token_debug "https://127.0.0.1:${port[zor_debug]}/api/v1/config/createservercerts" 64 -s "$work/post.lua"
debug_lines="$(($(wc -l <"$work/zor_debug.log") - log_before))"
debug_bytes="$(($(wc -c <"$work/zor_debug.log") - log_bytes_before))"
run zor_token_path_debug "https://127.0.0.1:${port[zor_debug]}/api/v1/config/doespathexist" 64 -s "$work/post_path.lua"
run zor_token_pool_debug "https://127.0.0.1:${port[zor_debug]}/api/v1/config/zorconfigupdate" 64 -s "$work/post.lua"

# The same token runs against the baseline build, at both levels.
base_runs=()
if [ -n "$baseline" ]; then
  start_zor_of "$baseline" base -loglvl "$loglvl"
  start_zor_of "$baseline" base_debug
  for level in "" _debug; do
    p="${port[base$level]}"
    run "base_token$level" "https://127.0.0.1:$p/api/v1/config/createservercerts" 64 -s "$work/post.lua"
    run "base_token_path$level" "https://127.0.0.1:$p/api/v1/config/doespathexist" 64 -s "$work/post_path.lua"
    run "base_token_pool$level" "https://127.0.0.1:$p/api/v1/config/zorconfigupdate" 64 -s "$work/post.lua"
    base_runs+=("base_token$level" "base_token_path$level" "base_token_pool$level")
  done
fi

# ---- report
field() {  # file pattern -> value
  awk -v p="$2" '$1 == p { print $2; exit }' "$1"
}
rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }
errors() { awk '/Non-2xx|Socket errors/ { printf "%s ", $0 }' "$1"; }
label() {
  case "$1" in
    zor_static_64) echo "zorconfiguration GET /, 64 conns" ;;
    nginx_static_64) echo "nginx GET /, 64 conns" ;;
    zor_token_64) echo "zorconfiguration POST token route, 64 conns" ;;
    zor_token_path_64) echo "token route with a path lookup, 64 conns" ;;
    zor_token_pool_64) echo "token route via a handler thread, 64 conns" ;;
    zor_static_1000) echo "zorconfiguration GET /, 1000 conns" ;;
    nginx_static_1000) echo "nginx GET /, 1000 conns" ;;
    zor_idle_10000) echo "zorconfiguration GET /, 8 conns + $idle idle" ;;
    zor_token_debug) echo "token route, log level Debug (default)" ;;
    zor_token_path_debug) echo "path lookup route, log level Debug" ;;
    zor_token_pool_debug) echo "route via a handler thread, log level Debug" ;;
    base_token) echo "baseline: token route" ;;
    base_token_path) echo "baseline: path lookup route" ;;
    base_token_pool) echo "baseline: route via a handler thread" ;;
    base_token_debug) echo "baseline: token route, Debug" ;;
    base_token_path_debug) echo "baseline: path lookup route, Debug" ;;
    base_token_pool_debug) echo "baseline: route via a handler thread, Debug" ;;
    *) echo "$1" ;;
  esac
}
report=(zor_static_64 nginx_static_64 zor_token_64 zor_token_path_64 zor_token_pool_64 zor_static_1000 nginx_static_1000
  zor_idle_10000 zor_token_debug zor_token_path_debug zor_token_pool_debug "${base_runs[@]}")

echo
echo "wrk: $threads threads, ${seconds}s per run; zorconfiguration log level $loglvl; $(nproc) cores"
hz="$(getconf CLK_TCK)"
# Processor time per request: the server's own (user and system) over the run,
# divided by the requests wrk counted.
cpu_us() {  # name
  awk -v t="$(cat "$work/$1.cpu")" -v r="$(rps "$work/$1.out")" -v s="$seconds" -v hz="$hz" \
    'BEGIN { if (r > 0) printf "%.1f", t / hz * 1e6 / (r * s); else print "-" }'
}
nginx_cpu="$(cpu_us nginx_static_64)"
printf '%-52s %12s %9s %9s %9s %9s %10s %8s\n' "run" "requests/s" "p50" "p75" "p90" "p99" "cpu us/req" "x nginx"
for name in "${report[@]}"; do
  f="$work/$name.out"
  c="$(cpu_us "$name")"
  x="$(awk -v c="$c" -v n="$nginx_cpu" 'BEGIN { if (c != "-" && n != "-" && n > 0) printf "%.2f", c / n; else print "-" }')"
  printf '%-52s %12s %9s %9s %9s %9s %10s %8s\n' "$(label "$name")" "$(rps "$f")" "$(field "$f" 50%)" "$(field "$f" 75%)" \
    "$(field "$f" 90%)" "$(field "$f" 99%)" "$c" "$x"
  e="$(errors "$f")"
  if [ -n "$e" ]; then echo "    $e"; fi
done
awk -v a="$(rps "$work/zor_static_64.out")" -v n="$(rps "$work/nginx_static_64.out")" \
  -v b="$(rps "$work/zor_token_64.out")" -v c="$(rps "$work/zor_static_1000.out")" \
  -v m="$(rps "$work/nginx_static_1000.out")" -v q="$(rps "$work/zor_token_pool_64.out")" 'BEGIN {
  printf "ratio zorconfiguration / nginx, static, 64 conns:    %.3f\n", a / n
  printf "ratio zorconfiguration / nginx, static, 1000 conns:  %.3f\n", c / m
  printf "ratio token route / nginx static, 64 conns:          %.3f\n", b / n
  printf "ratio token route via a handler thread / nginx:      %.3f\n", q / n
}'
awk -v b="$(rps "$work/zor_token_debug.out")" -v n="$(rps "$work/nginx_static_64.out")" -v lines="$debug_lines" \
  -v s="$seconds" 'BEGIN {
  printf "ratio token route at Debug / nginx static, 64 conns: %.3f (%.0f log entries/s, %.1f per request)\n", b / n, lines / s, lines / (b * s)
}'
awk -v b="$(rps "$work/zor_token_debug.out")" -v bytes="$debug_bytes" -v s="$seconds" 'BEGIN {
  printf "log written per request at Debug: %.0f bytes\n", bytes / (b * s)
}'
echo "idle connections: $held; service descriptors open: $open_fds"
echo "memory per TLS 1.2 handshake without a ticket, a chain of 50 certificates ($chain_handshakes handshakes):" \
  "zorconfiguration ${chain_kib[zor_chain]} KiB, nginx (optional client certificates) ${chain_kib[nginx_chain]} KiB"
echo "a new client beside $silent silent connections: zorconfiguration ${silent_probe[zor_silent]};" \
  "nginx at the same cap ${silent_probe[nginx_silent]}"
echo "a new client beside 64 clients asking for the node list: alone $programs_alone; beside $programs_beside;" \
  "processor $(awk -v t="$((own1 - own0))" -v hz="$hz" 'BEGIN { printf "%.1f", t / hz }') s for the service," \
  "$(awk -v t="$((kids1 - kids0))" -v hz="$hz" 'BEGIN { printf "%.1f", t / hz }') s for its programs in ${seconds} s"
echo "resident memory of the idle-connection service: $((rss_before / 1024)) MiB before, $((rss_idle / 1024)) MiB with the idle connections"
