#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local sandbox need.
# Quick when everything is already there.
set -euo pipefail

PKGS=(
  build-essential cmake ccache pkg-config git ca-certificates openssl iproute2 procps
  libssl-dev libboost-dev libcurl4-openssl-dev nlohmann-json3-dev uuid-dev
  libldap-dev unixodbc unixodbc-dev odbc-mariadb tdsodbc librdkafka-dev
  libpugixml-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zookeeper libnetty-java default-jre-headless
  mariadb-server mariadb-client
  slapd ldap-utils
  curl jq gdb stress-ng
  wrk nginx
  clang-14 libclang-rt-14-dev llvm-14 clang-format-14
  golang-go tzdata
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Keep package maintainer scripts from starting system-wide servers; the tests
  # start private ones.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  echo "slapd slapd/no_configuration boolean true" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The T-SQL grammar that checks the SQL Server texts in the tests, at the
# versions of its lock file. Node.js from Debian unless the machine has one.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm
fi
tsql="$(cd "$(dirname "$0")" && pwd)/tsql-check"
if [ ! -d "$tsql/node_modules/antlr4ts-sql" ]; then
  npm ci --prefix "$tsql" --no-audit --no-fund --ignore-scripts
fi
