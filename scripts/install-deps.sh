#!/usr/bin/env bash
# Installs the Debian packages of one set. Idempotent: does nothing (quickly) when
# everything is present.
#
#   scripts/install-deps.sh quickstart   the build tools and libraries of the quickstart:
#                                        the core and the in-memory store, every other
#                                        back end switched off (scripts/run-example.sh)
#   scripts/install-deps.sh [tests]      everything: every back end's client library, the
#                                        tests, the examples and the test servers
#                                        (scripts/test.sh; the default)
#   --bench                              also the benchmark peers (FAISS for the
#                                        vector-search benchmark); implies tests
set -euo pipefail

set_name=tests
bench=0
for arg in "$@"; do
  case "$arg" in
    quickstart|tests) set_name=$arg ;;
    --bench) bench=1 ;;
    *) echo "usage: $0 [quickstart|tests] [--bench]" >&2; exit 2 ;;
  esac
done
if ((bench)); then set_name=tests; fi

# What a build with every back end but the in-memory one switched off finds
# unconditionally (cmake/Dependencies.cmake and the core libraries).
QUICKSTART=(
  cmake ninja-build g++
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libicu-dev
  libspdlog-dev libfmt-dev
)

TESTS=(
  "${QUICKSTART[@]}"
  clang-16 ccache python3
  python3-venv  # the test servers' PyPI packages live in venvs (scripts/servers/lib.sh)
  curl openssl  # the server scripts' readiness probes; the TLS Redis server's certificate
  zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev
  libpq-dev libmariadb-dev pkg-config mariadb-server
  openjdk-17-jdk-headless maven unzip  # the Elasticsearch, OpenSearch and Neo4j test servers
  libpugixml-dev
  libhiredis-dev redis-tools  # the Redis benchmark's raw peer; the TLS Redis test server
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc  # the Milvus store
  thrift-compiler libthrift-dev  # the Nebula store's session client
  python3-dev pybind11-dev  # the python_frameworks component embeds Debian's Python 3.11
  bison flex make  # Apache AGE, built for the PostgreSQL test server
)

if [[ "$set_name" == quickstart ]]; then
  PACKAGES=("${QUICKSTART[@]}")
else
  PACKAGES=("${TESTS[@]}")
fi
if ((bench)); then
  PACKAGES+=(libfaiss-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
