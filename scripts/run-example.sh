#!/usr/bin/env bash
# Installs the dependencies, builds the quickstart example with the release preset
# and runs it: an in-memory data store with fulltext and vector retrieval.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

scripts/install-deps.sh
cmake --preset release > /dev/null
cmake --build build/release --target quickstart -j"$(nproc)"
exec build/release/examples/quickstart
