#!/usr/bin/env bash
# Checks that the installed package is usable:
#  - installs a build into a temporary prefix, then configures, builds and runs
#    tests/install/consumer against it through find_package(tavlo_datastore COMPONENTS
#    in_memory), which also catches every back end's error kinds by type, and, when the
#    build has the celery component, a task-queue eviction worker through
#    find_package(... COMPONENTS celery redis);
#  - configures tests/install/old_cmake, whose CMakeLists.txt says
#    cmake_minimum_required(VERSION 3.1): the package is found with no CMake warning and
#    the program builds and runs; a missing component or dependency gives a clear
#    message and leaves the caller's policies as they were;
#  - checks that an unknown component is refused, that no build-only setting reaches the
#    installed target files, and that the installed headers stand alone: no internal
#    header, and no include of a header that is not installed or of a client library;
#  - runs the README's way in for an application (tests/install/route.sh) as it stands.
#
#   scripts/check-install.sh              configures build/dev (dev preset)
#   scripts/check-install.sh <build-dir>  uses an already configured build
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
start=$(date +%s)

if [[ $# -ge 1 ]]; then
  BUILD=$(cd "$1" && pwd)
else
  BUILD="$ROOT/build/dev"
  cmake --preset dev > /dev/null
fi
cmake --build "$BUILD" --target tavlo_libraries -j "$JOBS"

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
PREFIX="$TMP/prefix"
cmake --install "$BUILD" --prefix "$PREFIX" > /dev/null

fail() { echo "check-install: FAILED: $*" >&2; exit 1; }

# The exported targets carry no build-only target, flag or path of this tree.
CONFIG_DIR=$(dirname "$(find "$PREFIX" -name tavlo_datastoreConfig.cmake | head -n 1)")
[[ -f "$CONFIG_DIR/tavlo_datastoreConfigVersion.cmake" ]] || fail "no package version file under $PREFIX"
if grep -n -E 'tavlo_flags|tavlo_pch|-Werror|-fsanitize|-fpch|-fuse-ld|BUILD_INTERFACE' "$CONFIG_DIR"/tavlo_datastoreTargets*.cmake; then
  fail "build-only settings in the installed target files"
fi
if grep -n -F "$ROOT" "$CONFIG_DIR"/*.cmake; then
  fail "the installed package refers to the source or build tree"
fi

# Headers: internal/ and *_internal.hpp stay in the source tree; every header an
# installed header includes is installed too; angle-bracket includes name only the
# standard library, Boost and spdlog (a client library's header stays behind a .cpp).
INCLUDE_DIR="$PREFIX/include"
if find "$INCLUDE_DIR" -path '*/internal/*' -o -name '*_internal.hpp' | grep .; then
  fail "internal headers are installed"
fi
while IFS= read -r -d '' header; do
  while IFS= read -r included; do
    [[ -f "$INCLUDE_DIR/$included" ]] || fail "${header#"$INCLUDE_DIR"/} includes $included, which is not installed"
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$header")
  while IFS= read -r included; do
    [[ "$included" =~ ^[a-z_0-9]+$ || "$included" == boost/* || "$included" == spdlog/* ]] \
      || fail "${header#"$INCLUDE_DIR"/} includes <$included>"
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1/p' "$header")
done < <(find "$INCLUDE_DIR" -name '*.hpp' -print0)

# Error kinds reach callers, so they are declared in installed headers: no class
# derived from an error kind lives in a source file or an internal header.
if grep -rnE --include='*.cpp' --include='*_internal.hpp' \
    '^[[:space:]]*class [A-Za-z_]+( final)? *: *public [^{]*(Error|Exception|Timeout|Unavailable|exception)\b' \
    src/tavlo_datastore; then
  fail "error kinds declared outside the installed headers"
fi

CXX=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
GEN=()
command -v ninja > /dev/null && GEN=(-G Ninja)
consumer_configure() {
  cmake -S tests/install/consumer -B "$1" "${GEN[@]}" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" "${@:2}"
}

# An unknown component makes find_package fail with a message that names it.
if consumer_configure "$TMP/unknown" -DTAVLO_CONSUMER_EXTRA_COMPONENTS=no_such_component \
    > "$TMP/unknown.log" 2>&1; then
  fail "find_package accepted an unknown component"
fi
grep -q "has no component no_such_component" "$TMP/unknown.log" \
  || { cat "$TMP/unknown.log" >&2; fail "no clear message for an unknown component"; }

# With the celery component, a worker program of the task-queue eviction is built and
# linked too (it calls evict_loop_task(), which builds stores through the factory, and
# runs an EvictionWorker); run without a broker, its start must fail to connect.
WORKER=OFF
grep -q '^TAVLO_WITH_CELERY:BOOL=ON$' "$BUILD/CMakeCache.txt" && WORKER=ON
consumer_configure "$TMP/consumer" -DTAVLO_CONSUMER_WORKER=$WORKER > /dev/null
cmake --build "$TMP/consumer" -j "$JOBS"
"$TMP/consumer/app"
if [[ $WORKER == ON ]]; then
  "$TMP/consumer/worker"
fi

# A program whose CMakeLists.txt says cmake_minimum_required(VERSION 3.1)
# (tests/install/old_cmake): the package sets its own policies and gives the caller's
# back, so it is found with no CMake warning at all, and the program builds and runs.
old_cmake_configure() {
  cmake -S tests/install/old_cmake -B "$1" "${GEN[@]}" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_PREFIX_PATH="$PREFIX" "${@:2}"
}
old_cmake_configure "$TMP/old-cmake" > "$TMP/old-cmake.log" 2>&1 \
  || { cat "$TMP/old-cmake.log" >&2; fail "a program with cmake_minimum_required(VERSION 3.1) does not find the package"; }
if grep -q "CMake Warning" "$TMP/old-cmake.log"; then
  cat "$TMP/old-cmake.log" >&2
  fail "finding the package under CMake 3.1's policies gives a CMake warning"
fi
cmake --build "$TMP/old-cmake" -j "$JOBS"
"$TMP/old-cmake/app"
# Under those policies, each way out of the package's config file restores them too (no
# policy-stack error; the program checks CMP0057 is unset again): a component it lacks,
# and a dependency not found, asked for without REQUIRED (configured to the end), and a
# dependency not found under REQUIRED (the configure fails, naming it).
old_cmake_refused() {  # <name> <configure succeeds: yes|no> <expected message> <arguments>...
  local name=$1 succeeds=$2 message=$3 rc=0
  old_cmake_configure "$TMP/$name" "${@:4}" > "$TMP/$name.log" 2>&1 || rc=$?
  if { [[ $succeeds == yes ]] && (( rc != 0 )); } || { [[ $succeeds == no ]] && (( rc == 0 )); } \
      || grep -q "cmake_policy" "$TMP/$name.log" || ! grep -q "$message" "$TMP/$name.log"; then
    cat "$TMP/$name.log" >&2
    fail "old-CMake consumer, $name: expected \"$message\" (configure succeeding: $succeeds) and no policy-stack error"
  fi
}
old_cmake_refused old-cmake-component yes "has no component no_such_component" \
  -DTAVLO_CONSUMER_OPTIONAL=ON -DTAVLO_CONSUMER_EXTRA_COMPONENTS=no_such_component
old_cmake_refused old-cmake-dependency yes "because dependency spdlog could not be" \
  -DTAVLO_CONSUMER_OPTIONAL=ON -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON
old_cmake_refused old-cmake-dependency-required no "because dependency spdlog could not be" \
  -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON

# The README's way in for an application (tests/install/route.sh), run as it stands: the
# in_memory and redis components alone, built with the library preset and installed
# under $HOME/.local, then an application asking for those two components, built against
# that installation and run (on the Redis test server when TAVLO_TEST_REDIS_URL is set).
# HOME is a folder of this check's own, so the installation lands there; the compiler
# cache stays the caller's.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
route_start=$(date +%s)
mkdir -p "$TMP/home"
HOME="$TMP/home" REDIS_URL="${TAVLO_TEST_REDIS_URL:-}" bash tests/install/route.sh
# That installation has those components only: another one is refused, naming its switch.
if consumer_configure "$TMP/route-chroma" -DCMAKE_PREFIX_PATH="$TMP/home/.local" \
    -DTAVLO_CONSUMER_EXTRA_COMPONENTS=chroma > "$TMP/route-chroma.log" 2>&1; then
  fail "the in_memory and redis installation accepted the chroma component"
fi
grep -q "has no component chroma (built with TAVLO_WITH_CHROMA=OFF)" "$TMP/route-chroma.log" \
  || { cat "$TMP/route-chroma.log" >&2; fail "no clear message for a component the installation was built without"; }
echo "check-install: the README's install route took $(( $(date +%s) - route_start ))s"

echo "check-install: passed in $(( $(date +%s) - start ))s"
