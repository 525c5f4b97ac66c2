#!/usr/bin/env bash
# Builds (when needed) and starts mirel_desktop: on the user's display, or
# under Xvfb when there is none. The client talks to the API base URL it was
# built with (cmake -DMIREL_API_BASE_URL=...).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/client/mirel_desktop ]]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j"$(nproc)" --target mirel_desktop
fi
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    exec build/client/mirel_desktop "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" build/client/mirel_desktop "$@"
