#!/usr/bin/env bash
# Runs mirel_desktop against the fake service API on 127.0.0.1.
#
# Builds, in build-demo/, a client whose API base URL and other service hosts
# point at the fake and which trusts the fake's CA, and the fake itself; starts
# the fake, then the client (on the user's display, or under Xvfb when there is
# none), and stops the fake when the client ends. The client keeps its records
# under build-demo/home, away from the user's own. Nothing leaves loopback.
#
#   MIREL_DEMO_PORT   port of the fake API (default 18443)
#   arguments         passed on to mirel_desktop
set -euo pipefail
cd "$(dirname "$0")/.."

port=${MIREL_DEMO_PORT:-18443}
if ! [[ $port =~ ^[0-9]+$ ]] || (( port < 1 || port > 65534 )); then
    echo "demo: MIREL_DEMO_PORT must be a port number below 65535" >&2
    exit 2
fi
dir=$PWD/build-demo
ca=$dir/fake-api-ca.pem
log=$dir/fake-api.log
pidfile=$dir/fake-api.pid
fake=$dir/tests/fakes/mirel_fake_api
base=https://127.0.0.1:$port

fake_pid() {
    local pid
    pid=$(cat "$pidfile" 2>/dev/null || true)
    if [[ $pid =~ ^[0-9]+$ ]] && [[ $(cat "/proc/$pid/comm" 2>/dev/null || true) == mirel_fake_api ]]; then
        echo "$pid"
    fi
}
# The fake ends with the script that started it, so one still alive belongs
# to a demo that is still running.
if pid=$(fake_pid) && [[ -n $pid ]]; then
    echo "demo: already running (fake API pid $pid); close that client first" >&2
    exit 1
fi

mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIREL_API_BASE_URL="$base/api/" \
    -DMIREL_EXTRA_CA_FILE="$ca" \
    -DMIREL_WS_HOST="127.0.0.1:$port" \
    -DMIREL_WEB_SITE="$base/" \
    -DMIREL_WECHAT_QR_URL="$base/wxqr" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target mirel_desktop mirel_fake_api

stop_fake() {
    local pid
    pid=$(fake_pid)
    if [[ -n $pid ]]; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$pidfile"
}
trap stop_fake EXIT

rm -f "$ca"
"$fake" --port "$port" --ca-out "$ca" >"$log" 2>&1 &
echo $! >"$pidfile"
for _ in $(seq 300); do
    [[ -s $ca ]] && grep -q 'listening on' "$log" && break
    if ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
        echo "demo: the fake API did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -q 'listening on' "$log"; then
    echo "demo: the fake API did not come up within 30 s; its log: $log" >&2
    exit 1
fi
echo "demo: fake API on $base/api/ (log: $log)"

export XDG_CONFIG_HOME=$dir/home/config XDG_DATA_HOME=$dir/home/data
export MIREL_DPAPI_MACHINE_KEY=$dir/home/machine/dpapi-machine.key
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$(dirname "$MIREL_DPAPI_MACHINE_KEY")"

run_client() {
    if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
        exec "$dir/client/mirel_desktop" "$@"
    else
        exec xvfb-run -a -s "-screen 0 1280x800x24" "$dir/client/mirel_desktop" "$@"
    fi
}
# In the background so that an interrupt of this script reaches the client too.
run_client "$@" &
client=$!
trap 'kill -TERM "$client" 2>/dev/null || true' INT TERM
status=0
wait "$client" || status=$?
while kill -0 "$client" 2>/dev/null; do
    wait "$client" || status=$?
done
exit "$status"
