#!/usr/bin/env bash
# Drives a first installation of a running sandbox (scripts/sandbox.sh) through
# the service's HTTPS routes only, in the order an installer calls them, and
# prints each request (passwords masked) with a short answer. Stops with a
# non-zero status at the first answer that is not the expected one.
#
#   bash scripts/walkthrough.sh
#
# Environment: ZOR_SANDBOX (the sandbox folder, default ./sandbox),
# ZOR_SANDBOX_PORT (the service's port, default 8105).
set -euo pipefail

sandbox="${ZOR_SANDBOX:-./sandbox}"
port="${ZOR_SANDBOX_PORT:-8105}"
if [ ! -s "$sandbox/servers/servers.env" ]; then
  echo "no running sandbox in $sandbox (start it with: bash scripts/sandbox.sh)" >&2
  exit 1
fi
sandbox="$(cd "$sandbox" && pwd)"
# shellcheck disable=SC1091
. "$sandbox/servers/servers.env"

certs="$sandbox/etc/opt/kestro/zor/certs"
ca="$certs/rootCAs/SSCert.pem"
cert="$certs/servercert.pem"
key="$certs/serverkey.pem"
base="https://localhost:$port/api/v1/config"
# The database's TLS files as the product names them: the service puts
# ZOR_ROOT in front, and the store keeps them as given, so that a sandbox
# moved or restored into another folder goes on working.
db_ca="/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem"
db_cert="/etc/opt/kestro/zor/certs/servercert.pem"
db_key="/etc/opt/kestro/zor/certs/serverkey.pem"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

step=0
status=""
answer=""

fail() {
  echo "FAILED at step $step: $*" >&2
  exit 1
}

# The request as printed: passwords masked, tokens cut short.
masked() {
  jq -c 'with_entries(if (.key | test("pass")) then .value = "***"
    elif (.value | type) == "string" and (.value | length) > 40 and (.key | test("token")) then .value = .value[0:16] + "..."
    else . end)' <<<"$1"
}

# The answer as printed: long texts (tokens) cut short.
short() {
  if jq -e . >/dev/null 2>&1 <<<"$1"; then
    jq -c 'walk(if type == "string" and length > 40 then .[0:16] + "..." else . end)' <<<"$1"
  else
    printf '%s' "${1:0:200}"
  fi
}

# call <title> <expected status> <route> <JSON body> [token]
call() {
  local title=$1 want=$2 route=$3 body=$4 token=${5:-}
  step=$((step + 1))
  echo
  echo "$step. $title"
  echo "   POST /api/v1/config/$route $(masked "$body")"
  printf '%s' "$body" >"$work/request"
  local headers=("Content-Type: application/json")
  # Passwords and tokens go through files, never through the command line.
  : >"$work/headers"
  if [ -n "$token" ]; then
    printf 'Authorization: Bearer %s\n' "$token" >"$work/headers"
    echo "   (with the header Authorization: Bearer <token>)"
  fi
  status=$(curl -sS --cacert "$ca" --max-time 300 -o "$work/answer" -w '%{http_code}' \
    -X POST -H "${headers[0]}" -H @"$work/headers" --data-binary @"$work/request" "$base/$route") ||
    fail "no answer from $base/$route"
  answer="$(cat "$work/answer")"
  echo "   -> $status $(short "$answer")"
  [ "$status" = "$want" ] || fail "expected status $want"
}

# expect <jq condition on the answer> <what it means>
expect() {
  jq -e "$1" >/dev/null 2>&1 <<<"$answer" || fail "expected $2"
}

login_body() {
  jq -nc --arg dn "$1" --arg pass "$2" --arg host "$LDAP_HOST" --arg ca "$ca" \
    '{ldap_admin_dn: $dn, ldap_host: $host, ldap_pass: $pass, zorcacert: $ca}'
}

infra=$(jq -nc --arg zk "$ZK_ADDRESS" --arg kafka "$KAFKA_ADDRESS" --arg es "$ES_ADDRESS" \
  --arg dbuser "$DB_USER" --arg dbpass "$DB_PASS" --arg db "$DB_ADDRESS" \
  --arg ca "$ca" --arg cert "$cert" --arg key "$key" \
  --arg dbca "$db_ca" --arg dbcert "$db_cert" --arg dbkey "$db_key" \
  '{zk_uri: $zk, kafka_uri: $kafka, kafka_secure_mode: "no", es_uri: $es, es_secure_mode: "yes",
    db_user: $dbuser, db_pass: $dbpass, db_uri: $db, db_secure: "yes",
    db_client_ca: $dbca, db_client_cert: $dbcert, db_client_key: $dbkey,
    zorservercert: $cert, zorserverkey: $key, zorcacert: $ca}')

echo "A first installation of the sandbox at https://localhost:$port/"

call "The node's configuration status (no token)" 200 zorconfigstatus ''
expect 'has("zorConfigSuccess") and has("configType")' "the status keys"

call "Administrator login, naming the directory in the request" 200 validateldapcreds \
  "$(login_body "$LDAP_ADMIN_DN" "$LDAP_ADMIN_PASSWORD")"
expect '(.authtoken | length) > 0 and (.reftoken | length) > 0' "an access and a refresh token"
token=$(jq -r .authtoken <<<"$answer")

call "Check the coordination store, message bus, database and search index" 200 validatedependency \
  "$infra" "$token"

call "Make the node key pair (before the full configuration, which reads it)" 200 createchaincerts '' "$token"

full=$(jq -c --arg dn "$LDAP_ADMIN_DN" --arg host "$LDAP_HOST" --arg pass "$LDAP_ADMIN_PASSWORD" \
  --arg ctx "$LDAP_SERVER_CTX" --arg gw "localhost:$port" \
  '. + {ldap_admin_dn: $dn, ldap_host: $host, ldap_pass: $pass, ldap_server_ctx: $ctx,
        cluster_enabled: "false", db_conn_string: "", gatewayserver: $gw, domain_names: "",
        host_address: "127.0.0.1"}' <<<"$infra")
call "The full configuration" 200 configurezor "$full" "$token"

call "Read the configuration back" 200 getzorconfiguration "$(jq -nc --arg zk "$ZK_ADDRESS" '{zk_uri: $zk}')" "$token"
jq -e --arg dn "$LDAP_ADMIN_DN" --arg db "$DB_ADDRESS" --arg host "$LDAP_HOST" \
  '.ldap_admin_dn == $dn and .db_uri == $db and .ldap_host == $host and (has("db_pass") | not)' \
  >/dev/null <<<"$answer" || fail "the stored administrator, database and directory, and no password"

call "Keys and the product database" 200 initializekeysanddb "$(jq -nc --arg zk "$ZK_ADDRESS" '{zk_uri: $zk}')" "$token"

call "Administrator login again, now bound to the configured directory" 200 validateldapcreds \
  "$(login_body "$LDAP_ADMIN_DN" "$LDAP_ADMIN_PASSWORD")"
expect '(.authtoken | length) > 0 and (.reftoken | length) > 0' "an access and a refresh token"
token=$(jq -r .authtoken <<<"$answer")
reftoken=$(jq -r .reftoken <<<"$answer")

call "A directory user who is no administrator binds, but gets no token" 401 validateldapcreds \
  "$(login_body "$LDAP_USER_DN" "$LDAP_USER_PASSWORD")"
expect '.error.code == "ErrAccessDenied"' "ErrAccessDenied"

call "A token-checked route with the new access token" 200 zordetailedconfigstatus '' "$token"
expect 'type == "object"' "the status file"

call "A new access token from the refresh token" 200 refreshauthtoken \
  "$(jq -nc --arg r "$reftoken" --arg a "$token" '{reftoken: $r, authtoken: $a}')" "$reftoken"
expect '(.authtoken | length) > 0' "a new access token"

echo
echo "The first installation is complete: $step steps answered as expected."
