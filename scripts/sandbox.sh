#!/usr/bin/env bash
# Builds zorconfiguration and runs it in the foreground against a sandbox root
# folder instead of the host's product folders (ZOR_ROOT prefixes every
# product path). Certificates are made once; running again reuses them.
#
#   scripts/sandbox.sh                     # sandbox in ./sandbox, port 8105
#   ZOR_SANDBOX=/tmp/zor ZOR_SANDBOX_PORT=9443 scripts/sandbox.sh
#
# Environment: ZOR_SANDBOX (sandbox folder, default ./sandbox),
# ZOR_SANDBOX_PORT (default 8105), ZOR_SANDBOX_BUILD (build folder, default
# ./build), ZOR_SANDBOX_SKIP_DEPS=1 (skip the package check, e.g. when not root).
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
cmake -S . -B "$build"
cmake --build "$build" -j"$(nproc)" --target zorconfiguration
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

echo "zorconfiguration listens on https://localhost:$port/ (CA: $root_ca)"
echo "  try: curl --cacert $root_ca https://localhost:$port/"
echo "       curl --cacert $root_ca -X POST https://localhost:$port/api/v1/config/zorconfigstatus"
export ZOR_ROOT="$sandbox"
exec "$build/zor/config/zorconfiguration" -port "$port" -logpath "$logs/zorconfiguration.log"
