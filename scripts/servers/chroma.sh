#!/usr/bin/env bash
# Starts or stops a Chroma server for the integration tests.
#
#   bash scripts/servers/chroma.sh start   # prints TAVLO_TEST_CHROMA_* lines
#   bash scripts/servers/chroma.sh stop
#
# The server is the one of the PyPI package chromadb, installed into a venv under
# ~/.cache/tavlo-test-servers/chroma when missing. It is started through the
# package's Rust entry point (ready in well under a second; the `chroma run` console
# script imports the whole Python client first and takes several seconds), listens on
# 127.0.0.1 at a free port and keeps its data in the state folder.
#
# Besides the server's address the script prints TAVLO_TEST_CHROMA_BIN, a folder
# holding the package's `chroma` executable: the tests of the in-process client kinds
# put it on the PATH, as an application would.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
server_init chroma

CHROMA_VERSION=${TAVLO_CHROMA_VERSION:-1.5.9}
export ANONYMIZED_TELEMETRY=False

healthy() { [[ $(http_status "http://127.0.0.1:$PORT/api/v2/heartbeat") == 200 ]]; }

start() {
  local venv
  venv=$(server_venv "chromadb==$CHROMA_VERSION")
  [[ -x "$venv/bin/chroma" ]] || { server_log "the chroma executable is missing in $venv"; exit 1; }
  server_stop
  mkdir -p "$STATE_DIR/data"

  PORT=$(server_free_port)
  server_start "$venv/bin/python" -c \
    'import sys, chromadb_rust_bindings as r; r.cli(["chroma", "run"] + sys.argv[1:])' \
    --path "$STATE_DIR/data" --host 127.0.0.1 --port "$PORT"
  echo "$PORT" >"$STATE_DIR/port"
  server_wait_ready 60 healthy

  server_log "Chroma $CHROMA_VERSION on 127.0.0.1:$PORT (pid $(server_pid))"
  echo "TAVLO_TEST_CHROMA_URL=http://127.0.0.1:$PORT"
  echo "TAVLO_TEST_CHROMA_BIN=$venv/bin"
}

# The server shuts down cleanly on SIGINT: up to 3 s for it, then TERM and KILL.
stop() { server_stop INT 30; }

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
