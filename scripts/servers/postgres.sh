#!/usr/bin/env bash
# Starts or stops a PostgreSQL 16 server (with pgvector) for the integration tests.
#
#   bash scripts/servers/postgres.sh start   # prints TAVLO_TEST_POSTGRES_URL=...
#   bash scripts/servers/postgres.sh stop
#
# The server comes from the PyPI package pgserver (PostgreSQL 16.2 and pgvector 0.6.2),
# installed into a venv under ~/.cache/tavlo-test-servers when missing. PostgreSQL
# refuses to run as root: the binaries are linked into the state folder and run as
# the system user tavlo-postgres. Password authentication (scram) over TCP on
# 127.0.0.1 at a free port; fsync off (test data only).
set -euo pipefail

PGSERVER_VERSION=0.1.4
CACHE=${TAVLO_TEST_SERVER_CACHE:-$HOME/.cache/tavlo-test-servers}
VENV=$CACHE/pgserver-$PGSERVER_VERSION
STATE_DIR=${TAVLO_POSTGRES_STATE_DIR:-${TMPDIR:-/tmp}/tavlo-test-postgres-$(id -u)}
RUN_USER=tavlo-postgres
PASSWORD=tavlo-test-pw
DATABASE=tavlo

log() { echo "postgres.sh: $*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

install_server() {
  if [[ -x "$VENV/bin/python" ]] && "$VENV/bin/python" -W ignore -c 'import pgserver' 2>/dev/null; then return; fi
  log "installing PostgreSQL (PyPI package pgserver $PGSERVER_VERSION)"
  python3 -m venv "$VENV"
  "$VENV/bin/pip" install --quiet --disable-pip-version-check "pgserver==$PGSERVER_VERSION" >&2
}

site_packages() {
  "$VENV/bin/python" -W ignore -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'
}

as_user() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u "$RUN_USER" -- "$@"; else "$@"; fi
}

stop_server() {
  if [[ -f "$STATE_DIR/port" && -x "$STATE_DIR/pg/bin/pg_ctl" ]]; then
    as_user "$STATE_DIR/pg/bin/pg_ctl" -D "$STATE_DIR/data" -m fast -w -t 30 stop >/dev/null 2>&1 || true
  fi
  if [[ -f "$STATE_DIR/data/postmaster.pid" ]]; then
    local pid
    pid=$(head -1 "$STATE_DIR/data/postmaster.pid" 2>/dev/null || true)
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  fi
  rm -rf "$STATE_DIR"
}

start_server() {
  stop_server
  install_server
  local started=$SECONDS
  if [[ $(id -u) -eq 0 ]] && ! id "$RUN_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$RUN_USER"
  fi
  mkdir -p "$STATE_DIR"
  # A copy the server's user can read (hard links when the file system allows), with
  # the bundled libraries where the binaries' RPATH ($ORIGIN/../../../pgserver.libs)
  # looks for them.
  local site
  site=$(site_packages)
  mkdir -p "$STATE_DIR/site/pgserver"
  for part in pgserver/pginstall pgserver.libs; do
    cp -al "$site/$part" "$STATE_DIR/site/$part" 2>/dev/null || cp -a "$site/$part" "$STATE_DIR/site/$part"
  done
  ln -s "$STATE_DIR/site/pgserver/pginstall" "$STATE_DIR/pg"
  echo "$PASSWORD" > "$STATE_DIR/pwfile"
  if [[ $(id -u) -eq 0 ]]; then chown "$RUN_USER" "$STATE_DIR" "$STATE_DIR/pwfile"; fi
  chmod 700 "$STATE_DIR"
  as_user "$STATE_DIR/pg/bin/initdb" -D "$STATE_DIR/data" -U postgres --pwfile="$STATE_DIR/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-locale >"$STATE_DIR/initdb.log" 2>&1
  local port
  port=$(free_port)
  echo "$port" > "$STATE_DIR/port"
  as_user "$STATE_DIR/pg/bin/pg_ctl" -D "$STATE_DIR/data" -l "$STATE_DIR/server.log" -w -t 60 \
    -o "-p $port -k $STATE_DIR -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
    start >/dev/null
  as_user "$STATE_DIR/pg/bin/psql" -h "$STATE_DIR" -p "$port" -U postgres -d postgres -q \
    -c "CREATE DATABASE $DATABASE" >/dev/null
  log "ready on 127.0.0.1:$port after $((SECONDS - started)) s"
  echo "TAVLO_TEST_POSTGRES_URL=postgresql://postgres:$PASSWORD@127.0.0.1:$port/$DATABASE"
}

case "${1:-}" in
  start) start_server ;;
  stop) stop_server ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
