#!/usr/bin/env bash
# Starts or stops a MariaDB 10.11 server for the integration tests.
#
#   bash scripts/servers/mariadb.sh start   # prints TAVLO_TEST_MARIADB_URL=...
#   bash scripts/servers/mariadb.sh stop
#
# The server is Debian's mariadb-server (installed by scripts/install-deps.sh), run
# without systemd on a fresh data folder: mariadb-install-db, then mariadbd on
# 127.0.0.1 at a free port (as the system user mysql when started as root). A user
# with a password and a database (text compared byte by byte) are made over the socket.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
server_init mariadb

USER_NAME=tavlo
PASSWORD=tavlo-test-pw
DATABASE=tavlo
MARIADBD=$(command -v mariadbd || echo /usr/sbin/mariadbd)

sql() { mariadb --no-defaults --socket="$STATE_DIR/sock" -uroot "$@"; }

start() {
  server_stop
  [[ -x "$MARIADBD" ]] || { server_log "mariadbd is missing: run scripts/install-deps.sh"; exit 1; }
  local started=$SECONDS
  # Temporary files go to the state folder: TMPDIR may name a folder the mysql user
  # cannot write.
  mkdir -p "$STATE_DIR/tmp"
  local user_args=(--tmpdir="$STATE_DIR/tmp")
  if [[ $(id -u) -eq 0 ]]; then
    chown mysql "$STATE_DIR" "$STATE_DIR/tmp"
    user_args+=(--user=mysql)
  fi
  mariadb-install-db --no-defaults "${user_args[@]}" --datadir="$STATE_DIR/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$STATE_DIR/install.log" 2>&1
  PORT=$(server_free_port)
  echo "$PORT" >"$STATE_DIR/port"
  server_start "$MARIADBD" --no-defaults "${user_args[@]}" --datadir="$STATE_DIR/data" \
    --bind-address=127.0.0.1 --port="$PORT" --socket="$STATE_DIR/sock" --pid-file="$STATE_DIR/mariadbd.pid" \
    --innodb-flush-log-at-trx-commit=0 --skip-log-bin --max-connections=300
  server_wait_ready 60 sql -e "SELECT 1"
  sql <<SQL
CREATE DATABASE $DATABASE CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE USER '$USER_NAME'@'127.0.0.1' IDENTIFIED BY '$PASSWORD';
CREATE USER '$USER_NAME'@'localhost' IDENTIFIED BY '$PASSWORD';
GRANT ALL ON $DATABASE.* TO '$USER_NAME'@'127.0.0.1';
GRANT ALL ON $DATABASE.* TO '$USER_NAME'@'localhost';
SQL
  server_log "MariaDB on 127.0.0.1:$PORT (pid $(server_pid)), ready after $((SECONDS - started)) s"
  echo "TAVLO_TEST_MARIADB_URL=mysql://$USER_NAME:$PASSWORD@127.0.0.1:$PORT/$DATABASE"
}

case "${1:-}" in
  start) start ;;
  stop) server_stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
