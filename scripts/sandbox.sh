#!/usr/bin/env bash
# Builds zorconfiguration and runs it in the foreground against a sandbox root
# folder instead of the host's product folders (ZOR_ROOT prefixes every
# product path), together with private stores on free loopback ports: ZooKeeper
# (TLS, digest user), MariaDB (TLS), slapd (ldaps) and stand-ins of the message
# bus and the search index, all with certificates of the sandbox CA. It also
# leaves on the sandbox node what an installer leaves on a real one. Everything
# is made once; running again reuses it (data, passwords, ports when free).
# Ctrl-C stops the service and the stores.
#
#   scripts/sandbox.sh                     # sandbox in ./sandbox, port 8105
#   ZOR_SANDBOX=/tmp/zor ZOR_SANDBOX_PORT=9443 scripts/sandbox.sh
#
# Environment: ZOR_SANDBOX (sandbox folder, default ./sandbox),
# ZOR_SANDBOX_PORT (default 8105), ZOR_SANDBOX_BUILD (build folder, default
# ./build), ZOR_SANDBOX_SKIP_DEPS=1 (skip the package check, e.g. when not root),
# ZOR_SANDBOX_SKIP_BUILD=1 (use the programs already built).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sandbox="${ZOR_SANDBOX:-./sandbox}"
port="${ZOR_SANDBOX_PORT:-8105}"
build="${ZOR_SANDBOX_BUILD:-build}"
mkdir -p "$sandbox"
sandbox="$(cd "$sandbox" && pwd)"

if [ "${ZOR_SANDBOX_SKIP_DEPS:-}" != "1" ]; then
  bash "$repo/scripts/install-deps.sh"
fi

cd "$repo"
if [ "${ZOR_SANDBOX_SKIP_BUILD:-}" != "1" ]; then
  cmake -S . -B "$build"
  cmake --build "$build" -j"$(nproc)" --target zorconfiguration sandbox_servers
fi
build="$(cd "$build" && pwd)"

certs="$sandbox/etc/opt/kestro/zor/certs"
ca_dir="$sandbox/ca"  # the sandbox CA's key stays outside the product folders
app="$sandbox/opt/kestro/zor/config/manageapp"
logs="$sandbox/var/opt/kestro/log/zor"
mkdir -p "$certs/rootCAs" "$ca_dir" "$app" "$logs"
chmod 700 "$ca_dir"

root_ca="$certs/rootCAs/SSCert.pem"
if [ ! -s "$root_ca" ] || [ ! -s "$ca_dir/ca.key" ] || [ ! -s "$certs/servercert.pem" ] || [ ! -s "$certs/serverkey.pem" ]; then
  echo "Making the sandbox CA and server certificate in $sandbox"
  (
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
      -keyout "$ca_dir/ca.key" -out "$root_ca" -subj "/O=zor sandbox/CN=zor sandbox CA" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -sha256 \
      -keyout "$certs/serverkey.pem" -out "$ca_dir/server.csr" -subj "/O=zor sandbox/CN=localhost" 2>/dev/null
    printf '%s\n' \
      "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" \
      "extendedKeyUsage=serverAuth,clientAuth" \
      "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$ca_dir/server.ext"
    openssl x509 -req -sha256 -days 825 -in "$ca_dir/server.csr" \
      -CA "$root_ca" -CAkey "$ca_dir/ca.key" -CAcreateserial -CAserial "$ca_dir/ca.srl" \
      -extfile "$ca_dir/server.ext" -out "$certs/servercert.pem" 2>/dev/null
  )
  chmod 644 "$root_ca" "$certs/servercert.pem"
  chmod 600 "$certs/serverkey.pem"
fi

# The TLS 1.2 suites of the server (TLS 1.3 uses its standard suites).
if [ ! -e "$sandbox/etc/opt/kestro/zor/cipher.config" ]; then
  printf '%s\n' \
    TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 \
    TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 \
    TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256 >"$sandbox/etc/opt/kestro/zor/cipher.config"
fi

if [ ! -e "$app/index.html" ]; then
  cat >"$app/index.html" <<'EOF'
<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>zor configuration (sandbox)</title></head>
<body><h1>zor configuration</h1><p>Sandbox web application.</p></body>
</html>
EOF
fi


# What an installer leaves on a node before the service first runs.
etc="$sandbox/etc/opt/kestro/zor"
mkdir -p "$etc/.creds" "$sandbox/opt/kestro/zor/bin"
chmod 700 "$etc/.creds"
if [ ! -e "$etc/configurationStatus.json" ]; then
  printf '%s\n' '{"zorConfigSuccess":false,"configType":""}' >"$etc/configurationStatus.json"
fi
# The local configuration file: the full configuration rewrites these lines.
if [ ! -e "$etc/config" ]; then
  printf '%s\n' "ZK_URI = " "SECURE_DB_CONNECTION = " "DB_CLIENT_CERT_PATH = " >"$etc/config"
fi
dep_script="$sandbox/opt/kestro/zor/bin/dependency_config.sh"
dep_record="$logs/dependency_config.args"
if [ ! -e "$dep_script" ]; then
  {
    echo '#!/bin/sh'
    echo '# Sandbox stand-in of the product dependency script: records its arguments,'
    echo '# one run a line (the value after -pwd masked), and succeeds.'
    echo "record='$dep_record'"
    cat <<'EOF'
line=""
mask=0
for a in "$@"; do
  if [ "$mask" = 1 ]; then a='***'; fi
  mask=0
  if [ "$a" = "-pwd" ]; then mask=1; fi
  line="$line $a"
done
printf '%s\n' "${line# }" >>"$record"
echo "recorded:$line"
EOF
  } >"$dep_script"
  chmod 755 "$dep_script"
fi

# The stores, in the background until this script ends.
servers="$sandbox/servers"
mkdir -p "$servers"
chmod 700 "$servers"
rm -f "$servers/servers.env"
"$build/testsupport/sandbox/sandbox_servers" "$servers" "$root_ca" "$ca_dir/ca.key" \
  "$certs/servercert.pem" "$certs/serverkey.pem" &
servers_pid=$!
service_pid=""
stop_all() {
  for pid in $service_pid $servers_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq 1 1800); do
  [ -s "$servers/servers.env" ] && break
  if ! kill -0 "$servers_pid" 2>/dev/null; then
    echo "the sandbox's servers did not start" >&2
    exit 1
  fi
  sleep 0.1
done
[ -s "$servers/servers.env" ] || { echo "the sandbox's servers did not start within 180 s" >&2; exit 1; }
# shellcheck disable=SC1091
. "$servers/servers.env"

# The coordination-store credentials, read by the service once at start.
(
  umask 077
  printf 'ZK_USER=%s\nZK_PASS=%s\n' "$ZK_USER" "$ZK_PASS" >"$etc/zkcreds.new"
  mv -f "$etc/zkcreds.new" "$etc/zkcreds"
)
chmod 600 "$etc/zkcreds"

# Whether something accepts connections on the service's port.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if port_open; then
  echo "port $port is in use by another program: stop it or choose another port with ZOR_SANDBOX_PORT" >&2
  exit 1
fi
export ZOR_ROOT="$sandbox"
unset ZK_USER ZK_PASS DB_USER DB_PASS
# In the background, so that a signal to this script reaches its trap at once.
"$build/zor/config/zorconfiguration" -port "$port" -logpath "$logs/zorconfiguration.log" &
service_pid=$!
# The address is printed once the service listens on it.
for _ in $(seq 1 600); do
  port_open && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    wait "$service_pid" && status=0 || status=$?
    echo "zorconfiguration did not start (exit status $status; its reason is above and in $logs/zorconfiguration.log)" >&2
    exit 1
  fi
  sleep 0.1
done
port_open || { echo "zorconfiguration does not listen on port $port after 60 s" >&2; exit 1; }

cat <<EOF

zorconfiguration listens on https://localhost:$port/ (CA: $root_ca)
  directory administrator: $LDAP_ADMIN_DN  password: $LDAP_ADMIN_PASSWORD
  a directory user who may not administer: $LDAP_USER_DN  password: $LDAP_USER_PASSWORD
  the stores' addresses and passwords: $servers/servers.env
Next, from another shell:
  bash scripts/walkthrough.sh     # a first installation through the HTTPS routes
  curl --cacert $root_ca -X POST https://localhost:$port/api/v1/config/zorconfigstatus
Ctrl-C stops the service and the stores.

EOF
wait "$service_pid"
