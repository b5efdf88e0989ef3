#!/usr/bin/env bash
# Starts or stops the Milvus servers of the integration tests.
#
#   bash scripts/servers/milvus.sh start   # prints TAVLO_TEST_MILVUS_URL and
#                                          # TAVLO_TEST_MILVUS_LITE3_URL
#   bash scripts/servers/milvus.sh stop
#
# Two servers that speak Milvus's gRPC protocol, both from PyPI, each in its own venv
# under ~/.cache/tavlo-test-servers:
#  - milvus-lite 2.5.1 bundles the Milvus engine as a standalone binary
#    (<package>/lib/milvus <db file> <address> <log level>). It serves
#    TAVLO_TEST_MILVUS_URL.
#  - milvus-lite 3.2.2 ("milvus-lite server", which needs pymilvus beside it), a
#    re-implementation behind the same protocol, answers what 2.5.1 lacks (HNSW
#    indexes, JSON "exists" and "not", partial upserts, count(*)) and refuses what
#    current Milvus servers refuse (empty sparse vectors). It serves
#    TAVLO_TEST_MILVUS_LITE3_URL; TAVLO_TEST_MILVUS_LITE3_BIN names its program, for
#    tests that start, kill and start again a server of their own.
# The conformance suite and the integration tests run against both.
# MILVUS_IMPL=lite25 or MILVUS_IMPL=lite3 starts only one of them.
set -euo pipefail

HERE="$(dirname "${BASH_SOURCE[0]}")"
source "$HERE/lib.sh"

IMPL=${MILVUS_IMPL:-both}

# A gRPC server is ready when its port takes a connection.
port_open() { python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$1"; }

start_lite25() {
  server_init milvus
  server_stop
  local venv pkg
  venv=$(server_venv milvus-lite==2.5.1)
  pkg=$("$venv/bin/python" -c 'import milvus_lite, os; print(os.path.dirname(milvus_lite.__file__))')
  mkdir -p "$STATE_DIR/data" "$STATE_DIR/log"
  PORT=$(server_free_port)
  GLOG_log_dir="$STATE_DIR/log" LD_LIBRARY_PATH="$pkg/lib" \
    server_start "$pkg/lib/milvus" "$STATE_DIR/data/milvus.db" "127.0.0.1:$PORT" ERROR
  echo "$PORT" >"$STATE_DIR/port"
  server_wait_ready 60 port_open "$PORT"
  server_log "milvus-lite 2.5.1 on 127.0.0.1:$PORT (pid $(server_pid))"
  echo "TAVLO_TEST_MILVUS_URL=http://127.0.0.1:$PORT"
}

start_lite3() {
  server_init milvus-lite3
  server_stop
  local venv
  venv=$(server_venv milvus-lite==3.2.2 pymilvus)
  mkdir -p "$STATE_DIR/data"
  PORT=$(server_free_port)
  server_start "$venv/bin/milvus-lite" server --data-dir "$STATE_DIR/data" --host 127.0.0.1 --port "$PORT"
  echo "$PORT" >"$STATE_DIR/port"
  server_wait_ready 60 port_open "$PORT"
  server_log "milvus-lite 3.2.2 on 127.0.0.1:$PORT (pid $(server_pid))"
  echo "TAVLO_TEST_MILVUS_LITE3_URL=http://127.0.0.1:$PORT"
  echo "TAVLO_TEST_MILVUS_LITE3_BIN=$venv/bin/milvus-lite"
}

stop_all() {
  server_init milvus
  server_stop
  server_init milvus-lite3
  server_stop
}

case "${1:-}" in
  start)
    [[ "$IMPL" == lite3 ]] || start_lite25
    [[ "$IMPL" == lite25 ]] || start_lite3
    ;;
  stop) stop_all ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
