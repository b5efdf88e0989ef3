#!/usr/bin/env bash
# The README's way in for an application, run as it stands by scripts/check-install.sh:
# the packages of the in_memory and redis components, a build of those components alone,
# installed under $HOME/.local, then the application of tests/install/app built against
# that installation and run (on Redis too when REDIS_URL is set). The check runs it with
# HOME set to a folder of its own, so the installation lands there.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

# docs:begin install
components=in_memory,redis
scripts/install-deps.sh "$components"
cmake --preset library -DTAVLO_COMPONENTS="$components"
cmake --build --preset library
cmake --install build/library --prefix "$HOME/.local"
# docs:end install

app=$(mktemp -d)
trap 'rm -rf "$app"' EXIT
cp tests/install/app/CMakeLists.txt tests/install/app/main.cpp "$app"
cd "$app"
# docs:begin app
cmake -S . -B build -G Ninja -DCMAKE_PREFIX_PATH="$HOME/.local"
cmake --build build
./build/app
# docs:end app
