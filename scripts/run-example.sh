#!/usr/bin/env bash
# Installs what the quickstart needs (scripts/install-deps.sh quickstart: the build tools
# and the core's libraries), builds the quickstart example with the release preset
# and runs it: an in-memory data store with fulltext and vector retrieval.
# JOBS sets the number of parallel compile jobs (default: the number of cores).
#
# The quickstart needs the in-memory store only, so it is built in a folder of its
# own (build/example) with that component alone: the core and one back end, none of
# the other stores' clients (gRPC, Thrift, SQL drivers).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

scripts/install-deps.sh quickstart
cmake --preset release -B build/example -DTAVLO_BUILD_BENCH=OFF -DTAVLO_COMPONENTS=in_memory > /dev/null
cmake --build build/example --target quickstart -j"${JOBS:-$(nproc)}"
exec build/example/examples/quickstart
