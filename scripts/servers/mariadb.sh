#!/usr/bin/env bash
# Starts or stops a MariaDB 10.11 server for the integration tests.
#
#   bash scripts/servers/mariadb.sh start   # prints TAVLO_TEST_MARIADB_URL=...
#   bash scripts/servers/mariadb.sh stop
#
# The server is Debian's mariadb-server (installed by scripts/install-deps.sh), run
# without systemd on a fresh data folder: mariadb-install-db, then mariadbd on
# 127.0.0.1 at a free port as the system user mysql. A user with a password and a
# database are created over the local socket.
set -euo pipefail

STATE_DIR=${TAVLO_MARIADB_STATE_DIR:-${TMPDIR:-/tmp}/tavlo-test-mariadb-$(id -u)}
RUN_USER=mysql
USER_NAME=tavlo
PASSWORD=tavlo-test-pw
DATABASE=tavlo

log() { echo "mariadb.sh: $*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

stop_server() {
  if [[ -f "$STATE_DIR/pid" ]]; then
    local pid
    pid=$(cat "$STATE_DIR/pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$STATE_DIR"
}

start_server() {
  stop_server
  if ! command -v mariadbd >/dev/null 2>&1 && [[ ! -x /usr/sbin/mariadbd ]]; then
    log "mariadbd is missing: run scripts/install-deps.sh"
    exit 1
  fi
  local started=$SECONDS
  mkdir -p "$STATE_DIR"
  local user_args=()
  if [[ $(id -u) -eq 0 ]]; then
    chown "$RUN_USER" "$STATE_DIR"
    user_args=(--user="$RUN_USER")
  fi
  mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$STATE_DIR/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$STATE_DIR/install.log" 2>&1
  local port
  port=$(free_port)
  /usr/sbin/mariadbd --no-defaults "${user_args[@]}" --datadir="$STATE_DIR/data" --bind-address=127.0.0.1 \
    --port="$port" --socket="$STATE_DIR/sock" --pid-file="$STATE_DIR/mariadbd.pid" \
    --innodb-flush-log-at-trx-commit=0 --skip-log-bin --max-connections=300 \
    >"$STATE_DIR/server.log" 2>&1 &
  echo $! > "$STATE_DIR/pid"
  for _ in $(seq 1 300); do
    if mariadb --no-defaults --socket="$STATE_DIR/sock" -uroot -e "SELECT 1" >/dev/null 2>&1; then break; fi
    if ! kill -0 "$(cat "$STATE_DIR/pid")" 2>/dev/null; then
      log "the server stopped; its log:"
      tail -20 "$STATE_DIR/server.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  mariadb --no-defaults --socket="$STATE_DIR/sock" -uroot <<SQL
CREATE DATABASE $DATABASE CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE USER '$USER_NAME'@'127.0.0.1' IDENTIFIED BY '$PASSWORD';
CREATE USER '$USER_NAME'@'localhost' IDENTIFIED BY '$PASSWORD';
GRANT ALL ON $DATABASE.* TO '$USER_NAME'@'127.0.0.1';
GRANT ALL ON $DATABASE.* TO '$USER_NAME'@'localhost';
SQL
  log "ready on 127.0.0.1:$port after $((SECONDS - started)) s"
  echo "TAVLO_TEST_MARIADB_URL=mysql://$USER_NAME:$PASSWORD@127.0.0.1:$port/$DATABASE"
}

case "${1:-}" in
  start) start_server ;;
  stop) stop_server ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
