#!/usr/bin/env bash
# Load benchmark of zorconfiguration over HTTPS keep-alive, beside nginx
# serving the same index.html over TLS with the same certificate on the same
# machine. Everything runs on 127.0.0.1 and stops by itself.
#
#   bash bench/service_bench.sh
#
# Measures (wrk, keep-alive connections):
#   1. zorconfiguration: GET / (the web application's index.html)
#   2. zorconfiguration: POST /api/v1/config/createservercerts with an access
#      token (token check and route rules; the handler does nothing)
#   3. nginx: GET / (the same index.html)
# and prints requests per second, latency percentiles and the ratios to nginx.
#
# Then the token-checked route once more on a second zorconfiguration started
# with its default log level (Debug), which writes the request log entries.
#
# Environment: BENCH_BUILD (build folder, default ./build), BENCH_SECONDS
# (per run, default 10), BENCH_CONNECTIONS (default 32), BENCH_THREADS (wrk
# threads, default 4), BENCH_LOGLVL (the service's log level, default info;
# "debug" adds the request log entries).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$repo/build}"
seconds="${BENCH_SECONDS:-10}"
conns="${BENCH_CONNECTIONS:-32}"
threads="${BENCH_THREADS:-4}"
loglvl="${BENCH_LOGLVL:-info}"

for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorconfiguration >/dev/null

work="$(mktemp -d /tmp/zorbench.XXXXXX)"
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

# ---- the two servers
zport="$(free_port)"
ZOR_ROOT="$root" "$build/zor/config/zorconfiguration" -port "$zport" -loglvl "$loglvl" \
  -logpath "$work/zorconfiguration.log" 2>"$work/zor.stderr" &
pids+=($!)

nport="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; }
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $certs/servercert.pem;
    ssl_certificate_key $certs/serverkey.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $app;
    index index.html;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

wait_port "$zport"
wait_port "$nport"
curl -sf -k "https://127.0.0.1:$zport/" >/dev/null
curl -sf -k -X POST -H "Authorization: Bearer $token" "https://127.0.0.1:$zport/api/v1/config/createservercerts" >/dev/null \
  || { echo "the token route did not answer 200" >&2; exit 1; }
curl -sf -k "https://127.0.0.1:$nport/" >/dev/null

# ---- runs
run() {  # name url [wrk args...]
  local name="$1" url="$2"
  shift 2
  wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$@" "$url" >"$work/$name.out" 2>&1
}
run zor_static "https://127.0.0.1:$zport/"
run zor_token "https://127.0.0.1:$zport/api/v1/config/createservercerts" -s "$work/post.lua"
run nginx_static "https://127.0.0.1:$nport/"

field() {  # file pattern -> value
  awk -v p="$2" '$1 == p { print $2; exit }' "$1"
}
rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }
errors() { awk '/Non-2xx|Socket errors/ { printf "%s ", $0 }' "$1"; }

echo
echo "wrk: $threads threads, $conns keep-alive connections, ${seconds}s per run; zorconfiguration log level $loglvl; $(nproc) cores"
printf '%-44s %12s %9s %9s %9s %9s\n' "run" "requests/s" "p50" "p75" "p90" "p99"
for name in zor_static zor_token nginx_static; do
  f="$work/$name.out"
  case "$name" in
    zor_static) label="zorconfiguration GET / (index.html)" ;;
    zor_token) label="zorconfiguration POST token-checked route" ;;
    nginx_static) label="nginx GET / (index.html)" ;;
  esac
  printf '%-44s %12s %9s %9s %9s %9s\n' "$label" "$(rps "$f")" "$(field "$f" 50%)" "$(field "$f" 75%)" \
    "$(field "$f" 90%)" "$(field "$f" 99%)"
  e="$(errors "$f")"
  [ -n "$e" ] && echo "    $e"
done
ns="$(rps "$work/nginx_static.out")"
awk -v a="$(rps "$work/zor_static.out")" -v b="$(rps "$work/zor_token.out")" -v n="$ns" 'BEGIN {
  printf "ratio zorconfiguration static / nginx static:      %.3f\n", a / n
  printf "ratio zorconfiguration token route / nginx static: %.3f\n", b / n
}'

# ---- the token route at the default log level (Debug)
dport="$(free_port)"
ZOR_ROOT="$root" "$build/zor/config/zorconfiguration" -port "$dport" \
  -logpath "$work/zorconfiguration-debug.log" 2>"$work/zor-debug.stderr" &
pids+=($!)
wait_port "$dport"
curl -sf -k -X POST -H "Authorization: Bearer $token" "https://127.0.0.1:$dport/api/v1/config/createservercerts" >/dev/null \
  || { echo "the token route at level Debug did not answer 200" >&2; exit 1; }
log_before="$(wc -l <"$work/zorconfiguration-debug.log")"
run zor_token_debug "https://127.0.0.1:$dport/api/v1/config/createservercerts" -s "$work/post.lua"
f="$work/zor_token_debug.out"
printf '%-44s %12s %9s %9s %9s %9s\n' "same route, log level Debug (default)" "$(rps "$f")" "$(field "$f" 50%)" \
  "$(field "$f" 75%)" "$(field "$f" 90%)" "$(field "$f" 99%)"
e="$(errors "$f")"
[ -n "$e" ] && echo "    $e"
awk -v b="$(rps "$f")" -v n="$ns" -v lines="$(($(wc -l <"$work/zorconfiguration-debug.log") - log_before))" \
  -v s="$seconds" 'BEGIN {
  printf "ratio token route at Debug / nginx static:        %.3f (%.0f log entries/s, %.1f per request)\n", b / n, lines / s, lines / (b * s)
}'
