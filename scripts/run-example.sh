#!/usr/bin/env bash
# Installs the dependencies, builds the quickstart example with the release preset
# and runs it: an in-memory data store with fulltext and vector retrieval.
# JOBS sets the number of parallel compile jobs (default: the number of cores).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

scripts/install-deps.sh
cmake --preset release > /dev/null
cmake --build build/release --target quickstart -j"${JOBS:-$(nproc)}"
exec build/release/examples/quickstart
