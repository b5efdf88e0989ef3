#!/usr/bin/env bash
# Sets up and runs the whole test suite: the address/undefined-sanitizer build
# runs every test, the thread-sanitizer build runs the concurrency tests, and a
# clang release build runs the examples (each back end's against its test server) and
# the braced-argument test (calls that g++ 12 miscompiles, see docs/development.md) and
# installs into a temporary prefix, against which a small consumer is built. Test
# servers are started from scripts/servers/ and stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}

# What the run needs beyond Debian's packages is checked before anything is installed
# or built: a missing piece stops here, named, instead of failing a server or a test
# after the long build.
scripts/check-test-requirements.sh
scripts/install-deps.sh tests
scripts/check-test-requirements.sh registries

# The pages of docs/ show the examples' code: it must be the code that runs below.
python3 scripts/check-doc-snippets.py

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

cleanup() {
  for s in scripts/servers/*.sh; do
    [[ -e "$s" && "$s" != */lib.sh ]] || continue
    bash "$s" stop >/dev/null 2>&1 || true
  done
}
trap cleanup EXIT

# The test servers install (first run only) and start in the background while the
# build runs. Each server script prints NAME=VALUE lines to export
# (TAVLO_TEST_<NAME>_URL). A server that fails to start fails the run: its tests must
# never skip silently here.
SERVER_OUT=$(mktemp -d)
declare -A server_pids=()
for s in scripts/servers/*.sh; do
  [[ -e "$s" && "$s" != */lib.sh ]] || continue
  name=$(basename "$s" .sh)
  echo "test.sh: starting $name"
  # A server that fails to start is tried once more (its ports are chosen free just before
  # it binds them, and one may be taken in between by the other servers starting or their
  # connections); the first attempt's output stays in the log.
  ( s0=$(date +%s); rc=0
    bash "$s" start >"$SERVER_OUT/$name.out" 2>"$SERVER_OUT/$name.err" || rc=$?
    if ((rc != 0)); then
      { echo "$name.sh: the first start failed (exit $rc); trying once more"
        cat "$SERVER_OUT/$name.err"; } >"$SERVER_OUT/$name.first"
      rc=0
      bash "$s" start >"$SERVER_OUT/$name.out" 2>"$SERVER_OUT/$name.err" || rc=$?
      cat "$SERVER_OUT/$name.first" "$SERVER_OUT/$name.err" >"$SERVER_OUT/$name.all" 2>/dev/null
      mv "$SERVER_OUT/$name.all" "$SERVER_OUT/$name.err"
    fi
    echo "$(( $(date +%s) - s0 ))" >"$SERVER_OUT/$name.time"; exit $rc ) &
  server_pids[$name]=$!
done
# The Python environment of the embedded interpreter (python_frameworks component),
# made beside the servers and waited for like them.
( s0=$(date +%s); bash scripts/setup-python-frameworks.sh >"$SERVER_OUT/python-frameworks.out" \
    2>"$SERVER_OUT/python-frameworks.err"; rc=$?;
  echo "$(( $(date +%s) - s0 ))" >"$SERVER_OUT/python-frameworks.time"; exit $rc ) &
server_pids[python-frameworks]=$!

start=$(date +%s)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$JOBS"
echo "test.sh: asan build took $(( $(date +%s) - start ))s"

failed=0
for name in "${!server_pids[@]}"; do
  if ! wait "${server_pids[$name]}"; then
    echo "test.sh: server $name failed to start; its output follows" >&2
    cat "$SERVER_OUT/$name.err" >&2 || true
    failed=1
    continue
  fi
  if [[ -e "$SERVER_OUT/$name.first" ]]; then cat "$SERVER_OUT/$name.first"; fi
  echo "test.sh: $name ready after $(cat "$SERVER_OUT/$name.time")s"
  while IFS= read -r line; do
    if [[ "$line" == TAVLO_TEST_*=* ]]; then
      export "${line?}"
      echo "test.sh: $line"
    fi
  done <"$SERVER_OUT/$name.out"
done
rm -rf "$SERVER_OUT"
((failed == 0)) || exit 1

ctest --preset asan -j "$JOBS" --no-tests=error

start=$(date +%s)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$JOBS"
echo "test.sh: tsan build took $(( $(date +%s) - start ))s"
ctest --preset tsan -j "$JOBS" --no-tests=error

# clang: its own build folder (a precompiled header is never shared between compilers).
start=$(date +%s)
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$JOBS"
echo "test.sh: clang build took $(( $(date +%s) - start ))s"
ctest --preset clang --no-tests=error
build/clang/examples/quickstart >/dev/null
# Each back end's example against its test server (its own index, table or collection).
build/clang/examples/example_redis "$TAVLO_TEST_REDIS_URL"
build/clang/examples/example_postgres "$TAVLO_TEST_POSTGRES_URL"
build/clang/examples/example_elasticsearch "$TAVLO_TEST_ELASTICSEARCH_URL"
build/clang/examples/example_chroma "$TAVLO_TEST_CHROMA_URL"
# The examples of the field-encryption page (with the key management service of the
# OpenBao test server), the SQL page (SQLite in memory) and the Neo4j page.
OPENBAO_URL="$TAVLO_TEST_OPENBAO_URL" OPENBAO_TOKEN="$TAVLO_TEST_OPENBAO_TOKEN" \
  OPENBAO_TRANSIT_MOUNT="$TAVLO_TEST_OPENBAO_TRANSIT_MOUNT" OPENBAO_TRANSIT_KEY="$TAVLO_TEST_OPENBAO_TRANSIT_KEY" \
  build/clang/examples/example_encryption "$TAVLO_TEST_POSTGRES_URL"
build/clang/examples/example_sql
build/clang/examples/example_neo4j_graph "$TAVLO_TEST_NEO4J_URL"
build/clang/examples/example_cache_redis "$TAVLO_TEST_REDIS_URL"

# The installed package must be usable through find_package: the clang build (no
# sanitizers) installed into a temporary prefix, a consumer built against it.
start=$(date +%s)
JOBS="$JOBS" scripts/check-install.sh build/clang
echo "test.sh: install check took $(( $(date +%s) - start ))s"
