#!/usr/bin/env bash
# Runs the operator's recipes of the README ("Running a node") on a sandbox of
# its own, so that they stay true: it starts scripts/sandbox.sh, makes the
# first installation (scripts/walkthrough.sh), then follows each recipe as
# written and checks what it promises. Stops with a non-zero status at the
# first recipe that does not hold.
#
#   bash scripts/recipes.sh
#
# Environment: ZOR_SANDBOX_BUILD (the build folder, default ./build, built
# already), ZOR_RECIPES_KEEP=1 (leave the sandbox folder in place). The
# sandbox lies in a new temporary folder, the service on a free port.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZOR_SANDBOX_BUILD:-build}"
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
work="$(mktemp -d)"
chmod 700 "$work"
sandbox="$work/sandbox"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sandbox_pid=""
log=""

stop_sandbox() {
  if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
    kill -TERM "$sandbox_pid"
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  sandbox_pid=""
}
cleanup() {
  stop_sandbox
  if [ "${ZOR_RECIPES_KEEP:-}" = "1" ]; then echo "sandbox kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

fail() {
  echo "RECIPE FAILED: $*" >&2
  [ -f "$log" ] && tail -n 20 "$log" >&2
  exit 1
}

# Starts the sandbox in $sandbox (the same data and ports as before, when it
# ran there already) and waits until the service listens.
start_sandbox() {
  : >"$work/sandbox.out"
  ZOR_SANDBOX="$sandbox" ZOR_SANDBOX_PORT="$port" ZOR_SANDBOX_BUILD="$build" ZOR_SANDBOX_SKIP_DEPS=1 \
    ZOR_SANDBOX_SKIP_BUILD=1 bash "$repo/scripts/sandbox.sh" >"$work/sandbox.out" 2>&1 &
  sandbox_pid=$!
  for _ in $(seq 1 1800); do
    grep -q "zorconfiguration listens on" "$work/sandbox.out" && break
    kill -0 "$sandbox_pid" 2>/dev/null || { cat "$work/sandbox.out" >&2; fail "the sandbox did not start"; }
    sleep 0.1
  done
  grep -q "zorconfiguration listens on" "$work/sandbox.out" || fail "the sandbox did not start within 180 s"
  # shellcheck disable=SC1091
  . "$sandbox/servers/servers.env"
  ca="$sandbox/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem"
  log="$sandbox/var/opt/kestro/log/zor/zorconfiguration.log"
  etc="$sandbox/etc/opt/kestro/zor"
}

# post <route> <JSON body> [token]: the answer's status in $status, its body in $answer.
post() {
  local route=$1 body=$2 token=${3:-}
  printf '%s' "$body" >"$work/request"
  : >"$work/headers"
  [ -z "$token" ] || printf 'Authorization: Bearer %s\n' "$token" >"$work/headers"
  status=$(curl -sS --cacert "$ca" --max-time 300 -o "$work/answer" -w '%{http_code}' -X POST \
    -H 'Content-Type: application/json' -H @"$work/headers" --data-binary @"$work/request" \
    "https://localhost:$port/api/v1/config/$route") || fail "no answer from $route"
  answer="$(cat "$work/answer")"
}
want() { [ "$status" = "$1" ] || fail "$2: expected status $1, got $status: $answer"; }

# A login of the sandbox's administrator; the tokens in $token and $reftoken.
login() {
  post validateldapcreds "$(jq -nc --arg dn "$LDAP_ADMIN_DN" --arg pass "${1:-$LDAP_ADMIN_PASSWORD}" \
    '{ldap_admin_dn: $dn, ldap_pass: $pass}')"
  token=$(jq -r '.authtoken // empty' <<<"$answer" 2>/dev/null || true)
  reftoken=$(jq -r '.reftoken // empty' <<<"$answer" 2>/dev/null || true)
}

# The full configuration as the walkthrough sends it, with the store servers $1.
full_configuration() {
  jq -nc --arg zk "$1" --arg kafka "$KAFKA_ADDRESS" --arg es "$ES_ADDRESS" \
    --arg dbuser "$DB_USER" --arg dbpass "$DB_PASS" --arg db "$DB_ADDRESS" \
    --arg dn "$LDAP_ADMIN_DN" --arg host "$LDAP_HOST" --arg pass "$LDAP_ADMIN_PASSWORD" \
    --arg ctx "$LDAP_SERVER_CTX" --arg gw "localhost:$port" \
    --arg ca "$etc/certs/rootCAs/SSCert.pem" --arg cert "$etc/certs/servercert.pem" --arg key "$etc/certs/serverkey.pem" \
    '{zk_uri: $zk, kafka_uri: $kafka, kafka_secure_mode: "no", es_uri: $es, es_secure_mode: "yes",
      db_user: $dbuser, db_pass: $dbpass, db_uri: $db, db_secure: "yes",
      db_client_ca: "/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem",
      db_client_cert: "/etc/opt/kestro/zor/certs/servercert.pem",
      db_client_key: "/etc/opt/kestro/zor/certs/serverkey.pem",
      zorservercert: $cert, zorserverkey: $key, zorcacert: $ca,
      ldap_admin_dn: $dn, ldap_host: $host, ldap_pass: $pass, ldap_server_ctx: $ctx,
      cluster_enabled: "false", db_conn_string: "", gatewayserver: $gw, domain_names: "", host_address: "127.0.0.1"}'
}

zk_line() { sed -n 's/^ZK_URI *= *//p' "$etc/config" | tail -n 1; }

echo "Sandbox in $sandbox, service on port $port"
start_sandbox
ZOR_SANDBOX="$sandbox" ZOR_SANDBOX_PORT="$port" bash "$repo/scripts/walkthrough.sh" >"$work/walkthrough.out" 2>&1 ||
  { cat "$work/walkthrough.out" >&2; fail "the walkthrough"; }
echo "ok   first installation (walkthrough)"

# -- Why a login failed ----------------------------------------------------------
login "not the password"
want 500 "a wrong password"
grep -F 'msg="Ldap validation failed: ' "$log" | grep -F " dn=\"$LDAP_ADMIN_DN\"" | grep -qF ' client="127.0.0.1:' ||
  fail "the failed login's entry names its DN and client"
grep -F 'msg="Bind for admin failed: ' "$log" | grep -F " dn=\"$LDAP_ADMIN_DN\"" | grep -qF 'Invalid credentials' ||
  fail "the bind's entry names the directory's reason"
echo "ok   why a login failed"

# -- Changing the database password ------------------------------------------------
change_db_password() {
  login
  want 200 "the login before the change"
  mariadb --defaults-file="$DB_ROOT_OPTIONS" -e "ALTER USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$1'"
  post updatedbcreds "$(jq -nc --arg u "$DB_USER" --arg p "$1" --arg db "$DB_ADDRESS" --arg zk "$(zk_line)" \
    '{db_user: $u, db_pass: $p, db_uri: $db, db_secure: "yes",
      db_client_ca: "/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem",
      db_client_cert: "/etc/opt/kestro/zor/certs/servercert.pem",
      db_client_key: "/etc/opt/kestro/zor/certs/serverkey.pem", zkUri: $zk}')" "$token"
  want 200 "updatedbcreds"
  login
  want 200 "a login, which reads the role table with the stored password"
}
old_db_pass="$DB_PASS"
change_db_password "recipe-$RANDOM-pass"
change_db_password "$old_db_pass"
echo "ok   changing the database password"

# -- Moving the node to other store servers ------------------------------------------
# The same server under its other name stands in for another ensemble.
move_store() {
  login
  want 200 "the login before the move"
  post configurezor "$(full_configuration "$1")" "$token"
  want 200 "configurezor with the new zk_uri"
  [ "$(zk_line)" = "$1" ] || fail "the local file's ZK_URI line names $1 (it names $(zk_line))"
  post initializekeysanddb "$(jq -nc --arg zk "$1" '{zk_uri: $zk}')" "$token"
  want 200 "initializekeysanddb on the new servers"
  login
  want 200 "the login after the move"
}
other_name="localhost:${ZK_ADDRESS##*:}"
move_store "$other_name"
move_store "$ZK_ADDRESS"
echo "ok   moving the node to other store servers"

# -- An in-place upgrade keeps the sessions ---------------------------------------------
login
want 200 "the login before the upgrade"
session_token=$token
session_ref=$reftoken
stop_sandbox
start_sandbox
grep -q "msg=\"Starting zorconfiguration [0-9.]* (commit [0-9a-z]*)" "$log" || fail "the start names its build"
post refreshauthtoken "$(jq -nc --arg r "$session_ref" --arg a "$session_token" '{reftoken: $r, authtoken: $a}')" \
  "$session_ref"
want 200 "a session of before the restart"
echo "ok   in-place upgrade"

# -- Back up, then restore into another folder --------------------------------------------
stop_sandbox
tar -C "$sandbox" -cpf "$work/node-backup.tar" etc/opt/kestro/zor
# The node's own files lost; the stores (here in servers/) kept.
moved="$work/restored"
mkdir -p "$moved"
cp -a "$sandbox/servers" "$sandbox/ca" "$sandbox/opt" "$sandbox/var" "$moved/"
rm -rf "$sandbox"
tar -C "$moved" -xpf "$work/node-backup.tar"
sandbox="$moved"
start_sandbox
login
want 200 "the administrator's login on the restored node"
post validateldapcreds "$(jq -nc --arg dn "$LDAP_USER_DN" --arg pass "$LDAP_USER_PASSWORD" \
  '{ldap_admin_dn: $dn, ldap_pass: $pass}')"
want 401 "a user in no role on the restored node (it counts as configured)"
post getzorconfiguration "$(jq -nc --arg zk "$(zk_line)" '{zk_uri: $zk}')" "$token"
want 200 "reading the configuration back"
echo "ok   back up and restore"

# -- The example unit file ------------------------------------------------------------
if command -v systemd-analyze >/dev/null 2>&1; then
  unit="$work/zorconfiguration.service"
  sed "s|/opt/kestro/zor/bin/zorconfiguration|$build/zor/config/zorconfiguration|" \
    "$repo/scripts/zorconfiguration.service" >"$unit"
  systemd-analyze verify "$unit" >"$work/verify.out" 2>&1 || { cat "$work/verify.out" >&2; fail "the unit file"; }
  echo "ok   the example unit file (systemd-analyze verify)"
else
  echo "skip the example unit file: no systemd-analyze"
fi

echo "All recipes hold."
