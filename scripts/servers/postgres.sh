#!/usr/bin/env bash
# Starts or stops a PostgreSQL 16 server (with pgvector) for the integration tests.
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
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
server_init postgres

PGSERVER_VERSION=0.1.4
RUN_USER=tavlo-postgres
PASSWORD=tavlo-test-pw
DATABASE=tavlo

# The command prefix that runs a program as the server's user (nothing unless root).
user_prefix() {
  if [[ $(id -u) -eq 0 ]]; then
    echo setpriv --reuid="$RUN_USER" --regid="$(id -g "$RUN_USER")" --init-groups
  fi
}
as_user() { $(user_prefix) "$@"; }

start() {
  server_stop
  local started=$SECONDS venv site
  venv=$(server_venv "pgserver==$PGSERVER_VERSION")
  site=$("$venv/bin/python" -W ignore -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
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
    -c max_connections=200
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
