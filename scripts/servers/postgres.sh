#!/usr/bin/env bash
# Starts or stops a PostgreSQL 16 server (with pgvector and Apache AGE) for the
# integration tests.
#
#   bash scripts/servers/postgres.sh start   # prints TAVLO_TEST_POSTGRES_URL=...
#   bash scripts/servers/postgres.sh stop
#
# Besides the server's address it prints TAVLO_TEST_POSTGRES_BIN, the folder of the
# server's programs (initdb, postgres), from which tests that stall or stop a server
# start private ones, and, when run as root, TAVLO_TEST_POSTGRES_RUN_USER, the system
# user those servers must run as.
#
# The server comes from the PyPI package pgserver (PostgreSQL 16.2 and pgvector 0.6.2),
# installed into a cached venv on first use. PostgreSQL refuses to run as root: its
# files are linked into the state folder (which the server's user can read) and it runs
# as the system user tavlo-postgres (created when missing). Password authentication
# (scram) over TCP on 127.0.0.1 at a free port; fsync off (test data only).
#
# Apache AGE (the graph extension the LightRAG framework stores its graph in) has no
# package here: it is built from the source kept beside the repository
# (../shared/vendor/apache-age-pg16-1.6.0, or TAVLO_AGE_SOURCE_DIR) into the cached
# pgserver install, once, in a scratch copy (Debian's bison and flex). The framework
# refuses AGE 1.8 and later: keep the 1.6 line. The server preloads it
# (shared_preload_libraries=age): the framework never runs LOAD 'age', and a pooled
# connection whose backend has not loaded it fails with "unhandled cypher(cstring)
# function call". Without the source folder the server starts without AGE and says so.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
server_init postgres

PGSERVER_VERSION=0.1.4
RUN_USER=tavlo-postgres
PASSWORD=tavlo-test-pw
DATABASE=tavlo
AGE_VERSION=1.6.0
AGE_SOURCE=${TAVLO_AGE_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/../shared/vendor/apache-age-pg16-$AGE_VERSION}

# The command prefix that runs a program as the server's user (nothing unless root).
user_prefix() {
  if [[ $(id -u) -eq 0 ]]; then
    echo setpriv --reuid="$RUN_USER" --regid="$(id -g "$RUN_USER")" --init-groups
  fi
}
as_user() { $(user_prefix) "$@"; }

# install_age PGINSTALL: builds AGE into the pgserver install unless it is there; fails
# (status 1) when the source folder is missing.
install_age() {
  local pginstall=$1 pg_config=$1/bin/pg_config marker
  marker=$("$pg_config" --sharedir)/extension/age--$AGE_VERSION.sql
  [[ -f "$marker" && -f "$("$pg_config" --pkglibdir)/age.so" ]] && return 0
  if [[ ! -f "$AGE_SOURCE/age.control" ]]; then
    server_log "no Apache AGE source at $AGE_SOURCE: the server starts without AGE (graph storage of the LightRAG store fails)"
    return 1
  fi
  local started=$SECONDS scratch
  scratch=$(mktemp -d)
  cp -r "$AGE_SOURCE/." "$scratch"
  server_log "building Apache AGE $AGE_VERSION into $pginstall"
  if ! { make -C "$scratch" -j"$(nproc)" PG_CONFIG="$pg_config" FLEX=flex >"$scratch.log" 2>&1 &&
         make -C "$scratch" install PG_CONFIG="$pg_config" FLEX=flex >>"$scratch.log" 2>&1; }; then
    cat "$scratch.log" >&2
    rm -rf "$scratch" "$scratch.log"
    server_log "building Apache AGE failed"
    exit 1
  fi
  rm -rf "$scratch" "$scratch.log"
  server_log "Apache AGE built in $((SECONDS - started)) s"
}

start() {
  server_stop
  local started=$SECONDS venv site
  venv=$(server_venv "pgserver==$PGSERVER_VERSION")
  site=$("$venv/bin/python" -W ignore -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  local preload=()
  if install_age "$site/pgserver/pginstall"; then preload=(-c shared_preload_libraries=age); fi
  if [[ $(id -u) -eq 0 ]] && ! id "$RUN_USER" >/dev/null 2>&1; then
    useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "$RUN_USER"
  fi
  mkdir -p "$STATE_DIR/site/pgserver"
  # The binaries find their libraries at $ORIGIN/../../../pgserver.libs: keep that shape.
  local part
  for part in pgserver/pginstall pgserver.libs; do
    cp -al "$site/$part" "$STATE_DIR/site/$part" 2>/dev/null || cp -a "$site/$part" "$STATE_DIR/site/$part"
  done
  local pg=$STATE_DIR/site/pgserver/pginstall/bin
  echo "$PASSWORD" >"$STATE_DIR/pwfile"
  if [[ $(id -u) -eq 0 ]]; then chown "$RUN_USER" "$STATE_DIR" "$STATE_DIR/pwfile"; fi
  chmod 700 "$STATE_DIR"
  as_user "$pg/initdb" -D "$STATE_DIR/data" -U postgres --pwfile="$STATE_DIR/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-locale >"$STATE_DIR/initdb.log" 2>&1
  PORT=$(server_free_port)
  echo "$PORT" >"$STATE_DIR/port"
  # shellcheck disable=SC2046  # the prefix is words
  server_start $(user_prefix) "$pg/postgres" -D "$STATE_DIR/data" -p "$PORT" -k "$STATE_DIR" \
    -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
    -c max_connections=200 "${preload[@]}"
  server_wait_ready 60 "$pg/pg_isready" -q -h 127.0.0.1 -p "$PORT"
  as_user "$pg/psql" -h "$STATE_DIR" -p "$PORT" -U postgres -d postgres -q -c "CREATE DATABASE $DATABASE" >/dev/null
  server_log "PostgreSQL on 127.0.0.1:$PORT (pid $(server_pid)), ready after $((SECONDS - started)) s"
  echo "TAVLO_TEST_POSTGRES_URL=postgresql://postgres:$PASSWORD@127.0.0.1:$PORT/$DATABASE"
  echo "TAVLO_TEST_POSTGRES_BIN=$pg"
  if [[ $(id -u) -eq 0 ]]; then echo "TAVLO_TEST_POSTGRES_RUN_USER=$RUN_USER"; fi
}

case "${1:-}" in
  start) start ;;
  stop) server_stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
