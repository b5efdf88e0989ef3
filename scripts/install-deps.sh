#!/usr/bin/env bash
# Installs Debian 12 packages (as root, or through sudo). Idempotent: does nothing
# (quickly) when everything is present.
#
#   scripts/install-deps.sh <component>...  the build tools, the core's libraries and
#                                           those of the components named (separated
#                                           by blanks or ","), for a build with
#                                           -DTAVLO_COMPONENTS=<the same names>
#   scripts/install-deps.sh quickstart      the same as `in_memory` (run-example.sh)
#   scripts/install-deps.sh [tests]         everything: every component, the tests, the
#                                           examples, the benchmarks' peers but FAISS,
#                                           the clang build and the test servers
#                                           (scripts/test.sh; the default)
#   --bench                                 the tests set and FAISS (the benchmarks)
set -euo pipefail

# What every build needs: the tools and the core's libraries (cmake/Dependencies.cmake).
CORE=(
  cmake ninja-build g++
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libicu-dev
  libspdlog-dev libfmt-dev
)

# What each component adds to CORE; a component built on another (postgres on sql,
# object_storage on file_system) names that one's packages too. Keep the README's
# table of these in step.
declare -A COMPONENT=(
  [core]="" [in_memory]="" [redis]="" [chroma]="" [elasticsearch]="" [opensearch]=""
  [neo4j]="" [falkordb]="" [celery]=""
  [file_system]="zlib1g-dev"
  [object_storage]="zlib1g-dev libpugixml-dev"
  [sql]="libsqlite3-dev libpq-dev libmariadb-dev pkg-config"
  [postgres]="libsqlite3-dev libpq-dev libmariadb-dev pkg-config"
  [milvus]="libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc"
  [nebula]="thrift-compiler libthrift-dev zlib1g-dev"
  [python_frameworks]="python3-dev pybind11-dev"  # embeds Debian's Python 3.11
)
mapfile -t NAMES < <(printf '%s\n' "${!COMPONENT[@]}" | sort)

# The tests, the examples, the clang build and the test servers, beside every component.
TESTS=(
  clang-16 ccache python3
  python3-venv  # the test servers' PyPI packages live in venvs (scripts/servers/lib.sh)
  curl openssl  # the server scripts' readiness probes; the TLS Redis server's certificate
  libgtest-dev libgmock-dev
  libbenchmark-dev libhiredis-dev  # the benchmarks (release preset) and their Redis peer
  mariadb-server redis-tools  # the MariaDB test server; the TLS Redis test server
  openjdk-17-jdk-headless maven unzip  # the Elasticsearch, OpenSearch and Neo4j test servers
  bison flex make  # Apache AGE, built for the PostgreSQL test server
)

usage() {
  echo "usage: $0 [tests] [--bench] | quickstart | <component>...  (components: ${NAMES[*]})" >&2
  exit 2
}

PACKAGES=("${CORE[@]}")
components=()
set_name=""
for arg in "$@"; do
  case "$arg" in
    tests|quickstart) set_name=$arg ;;
    --bench) set_name=bench ;;
    -*) usage ;;
    *) IFS=', ' read -r -a names <<<"$arg"; components+=("${names[@]}") ;;
  esac
done
if [[ -z "$set_name" && ${#components[@]} -eq 0 ]]; then set_name=tests; fi
if [[ -n "$set_name" && ${#components[@]} -gt 0 ]]; then usage; fi

case "$set_name" in
  quickstart) components=(in_memory) ;;
  tests|bench) components=("${NAMES[@]}"); PACKAGES+=("${TESTS[@]}") ;;
esac
if [[ "$set_name" == bench ]]; then PACKAGES+=(libfaiss-dev); fi
for name in "${components[@]}"; do
  [[ -n "$name" ]] || continue
  if [[ ! -v "COMPONENT[$name]" ]]; then
    echo "install-deps: no component '$name'; the components are: ${NAMES[*]}" >&2
    exit 2
  fi
  read -r -a extra <<<"${COMPONENT[$name]}"
  PACKAGES+=("${extra[@]}")
done

missing=()
for p in $(printf '%s\n' "${PACKAGES[@]}" | sort -u); do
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
