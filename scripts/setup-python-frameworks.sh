#!/usr/bin/env bash
# Makes the Python environment that the embedded interpreter of the python_frameworks
# component runs the graph-RAG frameworks in, and prints the variable the tests read:
#
#   bash scripts/setup-python-frameworks.sh   # prints TAVLO_TEST_PYTHON_FRAMEWORKS_VENV=...
#
# One venv for every framework, made from Debian's /usr/bin/python3 (the Python the
# component links: a venv of another Python cannot be loaded into it), with exact pins,
# cached under ~/.cache/tavlo-test-servers/python-frameworks (TAVLO_TEST_SERVERS_CACHE
# overrides the root). A change of the pins below makes a new venv. `pip check` must be
# clean.
set -euo pipefail

PINS=(
  lightrag-hku==1.5.7
  graphiti-core==0.31.2
  httpx==0.29.0
  llama-index-core==0.14.25
  llama-index-graph-stores-neo4j==0.8.0
  neo4j==5.28.8
  asyncpg==0.32.0
  pgvector==0.5.1
)
PYTHON=/usr/bin/python3

log() { echo "setup-python-frameworks.sh: $*" >&2; }

root=${TAVLO_TEST_SERVERS_CACHE:-$HOME/.cache/tavlo-test-servers}/python-frameworks
venv=$root/venv
stamp=$venv/.tavlo-pins
want=$(printf '%s\n' "$("$PYTHON" -c 'import sys; print(sys.version)')" "${PINS[@]}")

if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  started=$SECONDS
  log "creating $venv"
  rm -rf "$venv"
  mkdir -p "$root"
  "$PYTHON" -m venv "$venv" >&2
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${PINS[@]}" >&2
  "$venv/bin/python" -m pip check --disable-pip-version-check >&2
  echo "$want" >"$stamp"
  log "ready after $((SECONDS - started)) s ($(du -sh "$venv" | cut -f1))"
fi
echo "TAVLO_TEST_PYTHON_FRAMEWORKS_VENV=$venv"
