#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test; any
# arguments go on to ctest (e.g. -L root, -R ServiceTunnel).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Ninja for a new build folder: it skips the code generators' steps when
# nothing changed (an existing folder keeps the generator it was made with).
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
