#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test; any
# arguments go on to ctest (e.g. -L root, -R ServiceTunnel).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
