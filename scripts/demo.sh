#!/usr/bin/env bash
# The whole system on one machine, as root.
#
# Builds, in build-demo/, a client whose service hosts point at the fake API,
# and the fakes. Then brings up two network namespaces joined by a veth pair:
#   mirel-demo-client  mirel_scmd (in a resolver sandbox of the demo's own) and
#                      mirel_desktop, whose WireGuard plugin runs its tunnel
#                      through that mirel_scmd and Mirel_svc;
#   mirel-demo-line    mirel_fake_api and three line servers (mirel_fake_line),
#                      each with a WireGuard interface on wireguard-go.
# The client runs as the user who called sudo, on their display; without one it
# runs under Xvfb (with a tray host), walks through log-in, start, a ping
# through the tunnel and stop by itself and leaves a screenshot of each step in
# build-demo/screens. Without sudo's user the client (and the Xvfb it draws
# on) runs as the unprivileged user 65534. Only the service manager and the
# tunnel services it starts run as root (and the fake servers, which stand for
# other machines). The client manages tunnels as a member of the manager's
# group: a free group id that only the manager and the client's process are
# given, so the machine's user and group files stay as they are. Everything it
# made is removed when the client ends or the script is interrupted; the
# machine's own network namespace, firewall and resolver are never touched.
#
#   MIREL_DEMO_PORT   port of the fake API inside the line namespace (default 18443)
#   arguments         passed on to mirel_desktop
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

port=${MIREL_DEMO_PORT:-18443}
if ! [[ $port =~ ^[0-9]+$ ]] || (( port < 1 || port > 65535 )); then
    echo "demo: MIREL_DEMO_PORT must be a port number from 1 to 65535" >&2
    exit 2
fi
(( EUID == 0 )) || die "run as root (sudo bash scripts/demo.sh): the demo makes network namespaces and runs the service manager"
for tool in ip wg wireguard-go nft unshare setsid setpriv ping flock getent; do
    command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh first"
done
[[ -f /etc/resolvconf.conf ]] || die "/etc/resolvconf.conf is missing (openresolv); run scripts/install-deps.sh first"
headless=0
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    headless=1
    command -v Xvfb >/dev/null || die "no display (DISPLAY is not set) and no Xvfb to stand in for one; install xvfb (scripts/install-deps.sh) or run on a desktop"
    command -v trayer >/dev/null || say "no trayer: the screenshots will show no tray icon (scripts/install-deps.sh installs it)"
fi

# Who runs the client: the user who called sudo, else user 65534.
by_sudo=0
if [[ -n ${SUDO_UID:-} && $SUDO_UID != 0 ]]; then
    by_sudo=1
    client_uid=$SUDO_UID client_gid=${SUDO_GID:-$SUDO_UID}
    client_groups=$(id -G "${SUDO_USER:-$SUDO_UID}" 2>/dev/null | tr ' ' ',') || client_groups=
else
    client_uid=65534 client_gid=65534 client_groups=
fi
client_user=$(getent passwd "$client_uid" | cut -d: -f1) || true
client_user=${client_user:-uid $client_uid}
# The demo's manager group: a group id that no group of the machine has.
manager_gid=
for g in $(seq 61000 61999); do
    if ! getent group "$g" >/dev/null; then manager_gid=$g; break; fi
done
[[ -n $manager_gid ]] || die "no free group id in 61000-61999 for the demo's manager group"
as_client=(setpriv --reuid="$client_uid" --regid="$client_gid" --groups="${client_groups:+$client_groups,}$manager_gid" --)

dir=$PWD/build-demo
run=$dir/run          # state of this run; removed at the start of the next
logs=$dir/logs
screens=$dir/screens
home=$dir/home
# The manager runs the tunnel program for a group member only from a folder
# that root alone may change, up from "/": the demo runs a copy of it (with the
# adapter library it loads from its own folder) from here.
programs=/run/mirel-demo
cns=mirel-demo-client
lns=mirel-demo-line
wgdir=/var/run/wireguard
client_if=mdemo0 line_if=mdemo1
client_ip=198.51.100.1 api_ip=198.51.100.2
line_ips=(198.51.100.11 198.51.100.12 198.51.100.13)
line_port=7000
# Interfaces whose wireguard-go sockets live in the machine-wide $wgdir: the
# client's tunnel (named by the client) and the line servers'.
tunnel=Mirel
line_wgs=(mdemo-l1 mdemo-l2 mdemo-l3)
base=https://$api_ip:$port

mkdir -p "$dir"
# One demo at a time on the machine, whichever checkout it runs from: the
# namespaces and interfaces it makes have fixed names. The lock is the
# script's own (no child inherits it), so a demo killed hard frees it at once;
# the empty lock file stays in /run/lock (a tmpfs) as lock files do.
lock=/run/lock/mirel-demo.lock
mkdir -p /run/lock
exec 9>"$lock"
flock -n 9 || die "a demo is already running on this machine (it holds $lock); end that one first"

wg_live() { [[ -S $wgdir/$1.sock ]] && wg show "$1" public-key >/dev/null 2>&1; }

# Removes what a demo made. Safe to run when nothing, or only part, was made.
cleanup() {
    local ns pid
    trap '' INT TERM
    if [[ -n ${client_pid:-} ]] && kill -0 "$client_pid" 2>/dev/null; then
        kill -TERM "$client_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    # The manager stops its services (and so the tunnel) when it is told to end.
    if [[ -n ${scmd_pid:-} ]] && kill -0 "$scmd_pid" 2>/dev/null; then
        kill -TERM "$scmd_pid" 2>/dev/null || true
        for _ in $(seq 300); do kill -0 "$scmd_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    for ns in "$cns" "$lns"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
    done
    for _ in $(seq 30); do
        [[ -z $(ip netns pids "$cns" 2>/dev/null)$(ip netns pids "$lns" 2>/dev/null) ]] && break
        sleep 0.1
    done
    for ns in "$cns" "$lns"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    done
    # Deleting a namespace takes its interfaces, routes and nftables tables along.
    for ns in "$cns" "$lns"; do
        for _ in $(seq 30); do
            ip netns del "$ns" 2>/dev/null || true
            [[ -e /run/netns/$ns ]] || break
            sleep 0.1
        done
    done
    for name in "$tunnel" "${line_wgs[@]}"; do
        if [[ -S $wgdir/$name.sock ]] && ! wg_live "$name"; then rm -f "$wgdir/$name.sock"; fi
    done
    [[ -n ${made_wgdir:-} ]] && rmdir "$wgdir" 2>/dev/null || true
    rm -rf "$programs"
    # Xvfb removes its lock and socket unless it was killed.
    if [[ -n ${xdisplay:-} ]] && [[ $(tr -d ' ' 2>/dev/null <"/tmp/.X$xdisplay-lock") == "$xvfb_pid" ]]; then
        rm -f "/tmp/.X$xdisplay-lock" "/tmp/.X11-unix/X$xdisplay"
    fi
    return 0
}

# Leftovers of a demo that was killed before it could clean up.
if [[ -e /run/netns/$cns || -e /run/netns/$lns ]]; then
    say "removing what an earlier demo left behind"
    cleanup
fi
for name in "$tunnel" "${line_wgs[@]}"; do
    if wg_live "$name"; then
        die "a WireGuard interface named $name already runs on this machine ($wgdir/$name.sock); the demo needs that name"
    fi
done

say "building in $dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIREL_API_BASE_URL="$base/api/" \
    -DMIREL_EXTRA_CA_FILE="$dir/fake-api-ca.pem" \
    -DMIREL_WS_HOST="$api_ip:$port" \
    -DMIREL_WEB_SITE="$base/" \
    -DMIREL_WECHAT_QR_URL="$base/wxqr" >/dev/null
targets=(mirel_desktop mirel_fake_api mirel_fake_line mirel_scmd Mirel_svc mirel_wgnt)
(( headless )) && targets+=(mirel_demo_walk)
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

trap cleanup EXIT
trap 'echo; say "interrupted, cleaning up"; exit 130' INT
trap 'say "terminated, cleaning up"; exit 143' TERM

# Each demo starts logged out, with a client home of its own, the client's.
rm -rf "$run" "$logs" "$home" "$programs"
mkdir -p -m 0755 "$run" "$logs"
install -d -m 0700 -o "$client_uid" -g "$client_gid" "$home" "$home/config" "$home/data" "$home/cache" \
    "$home/runtime"
install -d -m 0755 "$programs"
install -m 0755 "$dir/tunnel_service/Mirel_svc" "$dir/tunnel_service/libmirel.so" "$programs/"
[[ -d $wgdir ]] || made_wgdir=1
client_program=$dir/client/mirel_desktop
(( headless )) && client_program=$dir/tests/demo/mirel_demo_walk
"${as_client[@]}" test -x "$client_program" \
    || die "$client_user cannot run $client_program (a folder on its way is closed to that user); run the demo from a checkout that user may read"

# The client's environment: its home in build-demo; the display, its
# authority and the session bus of the user who called sudo.
client_env=(env -u XAUTHORITY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME
            -u XDG_CACHE_HOME HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
            XDG_CACHE_HOME="$home/cache")
user_runtime=/run/user/$client_uid
if (( by_sudo )) && [[ -d $user_runtime ]] && [[ $(stat -c %u "$user_runtime") == "$client_uid" ]]; then
    client_env+=(XDG_RUNTIME_DIR="$user_runtime")
    [[ -S $user_runtime/bus ]] && client_env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$user_runtime/bus")
else
    client_env+=(XDG_RUNTIME_DIR="$home/runtime")
fi
if (( ! headless )) && [[ -n ${DISPLAY:-} ]]; then
    if (( by_sudo )); then
        user_home=$(getent passwd "$client_uid" | cut -d: -f6) || user_home=
        for cookie in "${XAUTHORITY:-}" "$user_runtime/gdm/Xauthority" "${user_home:+$user_home/.Xauthority}"; do
            if [[ -n $cookie ]] && "${as_client[@]}" test -r "$cookie"; then
                client_env+=(XAUTHORITY="$cookie")
                break
            fi
        done
    else
        # Root's own session: user 65534 gets a copy of this display's cookie.
        cookie=${XAUTHORITY:-${HOME:-/root}/.Xauthority}
        if [[ -r $cookie ]] && command -v xauth >/dev/null; then
            xauth -f "$cookie" extract - "$DISPLAY" 2>/dev/null | xauth -q -f "$home/.Xauthority" merge - 2>/dev/null || true
            chown "$client_uid:$client_gid" "$home/.Xauthority" 2>/dev/null || true
            client_env+=(XAUTHORITY="$home/.Xauthority")
        fi
    fi
fi

# Waits until file $1 has a line matching $2, for at most $3 seconds, while
# process $4 lives.
wait_for_line() {
    local file=$1 pattern=$2 seconds=$3 pid=$4
    for _ in $(seq $((seconds * 10))); do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
# Starts a program in the background (without the lock), logging to $logs/$1.log.
# In a session of its own, so that Ctrl+C reaches the script alone and the
# clean-up ends everything in its order (Xvfb and the daemons would each end
# at once on their own).
start() {
    local name=$1; shift
    setsid "$@" >"$logs/$name.log" 2>&1 9>&- &
    last_pid=$!
}
failed() {
    echo "demo: $1 did not come up; its log ($logs/$2.log):" >&2
    sed 's/^/    /' "$logs/$2.log" >&2
    exit 1
}

say "network namespaces $cns and $lns"
ip netns add "$cns"
ip netns add "$lns"
ip -n "$cns" link set lo up
ip -n "$lns" link set lo up
ip -n "$cns" link add "$client_if" type veth peer name "$line_if" netns "$lns"
# The client's address has no subnet of its own: with the tunnel up, all its
# traffic but WireGuard's own takes the tunnel, as toward lines on the internet.
ip -n "$cns" addr add "$client_ip/32" dev "$client_if"
for a in "$api_ip" "${line_ips[@]}"; do ip -n "$lns" addr add "$a/24" dev "$line_if"; done
ip -n "$cns" link set "$client_if" up
ip -n "$lns" link set "$line_if" up
# The tunnel service sends its WireGuard traffic out of the default route's
# interface.
ip -n "$cns" route add default via "$api_ip" dev "$client_if" onlink
# The lines' tunnel addresses answer only through a tunnel.
ip netns exec "$lns" nft -f - <<EOF
table inet mirel_demo_line {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "$line_if" ip daddr 10.201.0.0/16 reject with icmp type admin-prohibited
  }
}
EOF

lines=()
for i in 1 2 3; do
    ip=${line_ips[i - 1]} wgif=${line_wgs[i - 1]}
    start "line$i" ip netns exec "$lns" "$dir/tests/fakes/mirel_fake_line" --listen "$ip" --port "$line_port" \
        --wg-if "$wgif" --wg-port $((51820 + i)) --wg-address "10.201.$i.1/24" --pool "10.201.$i."
    wait_for_line "$logs/line$i.log" "listening on" 30 "$last_pid" || failed "line server $i" "line$i"
    lines+=(--line "$ip:$line_port:10.201.$i.1")
done
say "line servers on ${line_ips[*]} port $line_port (tunnel addresses 10.201.1.1, 10.201.2.1, 10.201.3.1)"

ca=$dir/fake-api-ca.pem
rm -f "$ca"
start fake-api ip netns exec "$lns" "$dir/tests/fakes/mirel_fake_api" --listen "$api_ip" --port "$port" \
    --ca-out "$ca" "${lines[@]}"
wait_for_line "$logs/fake-api.log" "listening on" 30 "$last_pid" || failed "the fake API" fake-api
say "fake API on $base/api/ (log: $logs/fake-api.log)"
# The SMS codes it sends go to this console; the follower ends with the script.
tail -n +1 -F --pid=$$ "$logs/fake-api.log" 2>/dev/null | grep --line-buffered -o 'SMS code for .*' \
    | sed -u 's/^/demo: /' 9>&- &

# The tunnel service sets the tunnel's DNS servers through resolvconf: it
# writes files of the demo's own, bound over /etc/resolv.conf and
# /etc/resolvconf.conf in a mount namespace of the manager's.
resolv=$run/resolv
mkdir -p "$resolv/state"
printf '# Generated by resolvconf\nnameserver 127.0.0.1\n' >"$resolv/resolv.conf"
printf 'resolv_conf=/etc/resolv.conf\nstate_dir=%s\n' "$resolv/state" >"$resolv/resolvconf.conf"
# The manager makes the tunnel folder and the machine key, both shared with
# its group.
export MIREL_DPAPI_MACHINE_KEY=$run/dpapi-machine.key
export MIREL_SCM_SOCKET=$run/scm.sock MIREL_SCM_DB=$run/scm-db
export MIREL_TUNNEL_FOLDER=$run/tunnels MIREL_SERVICE_PROGRAM=$programs/Mirel_svc
export MIREL_REGISTRY_ROOT=$run/registry MIREL_EVENTLOG_FILE=$run/events.jsonl
start scmd ip netns exec "$cns" unshare --mount --propagation private sh -c \
    'mount --bind "$0/resolv.conf" /etc/resolv.conf && mount --bind "$0/resolvconf.conf" /etc/resolvconf.conf && exec "$@"' \
    "$resolv" "$dir/platform/scm/mirel_scmd" --no-auto-start --manager-group "$manager_gid" \
    --tunnel-program "$MIREL_SERVICE_PROGRAM" --tunnel-folder "$MIREL_TUNNEL_FOLDER"
scmd_pid=$last_pid
wait_for_line "$logs/scmd.log" "listening" 30 "$scmd_pid" || failed "the service manager" scmd
say "service manager in $cns (socket $MIREL_SCM_SOCKET, manager group id $manager_gid)"

if (( headless )); then
    # Xvfb inside the client's namespace, as the client's user; it picks a
    # free display number. Its socket folder is root's, as X servers want it.
    [[ -d /tmp/.X11-unix ]] || install -d -m 1777 /tmp/.X11-unix
    start xvfb ip netns exec "$cns" "${as_client[@]}" "${client_env[@]}" Xvfb -displayfd 1 -nolisten tcp \
        -screen 0 1280x800x24
    xvfb_pid=$last_pid
    wait_for_line "$logs/xvfb.log" '^[0-9][0-9]*$' 30 "$last_pid" || failed "Xvfb" xvfb
    xdisplay=$(grep -m1 '^[0-9][0-9]*$' "$logs/xvfb.log")
    export DISPLAY=:$xdisplay
    say "no display: the client runs under Xvfb on $DISPLAY"
fi

say "starting mirel_desktop in $cns as $client_user (log: $logs/client.log)"
if (( headless )); then
    if command -v trayer >/dev/null; then
        start trayer ip netns exec "$cns" "${as_client[@]}" "${client_env[@]}" trayer --edge top --align right --widthtype pixel --width 120 \
            --height 28 --transparent false --tint 0x303030 --SetDockType true
        sleep 1
    fi
    # mirel_desktop's own start-up, then the newcomer's walk through its screens.
    rm -rf "$screens"
    install -d -o "$client_uid" -g "$client_gid" "$screens"
    walk_lines=()
    for i in 1 2 3; do walk_lines+=(--line "${line_ips[i - 1]}=10.201.$i.1"); done
    start client ip netns exec "$cns" "${as_client[@]}" "${client_env[@]}" "$client_program" \
        --screens "$screens" --sms-log "$logs/fake-api.log" "${walk_lines[@]}"
    client_pid=$last_pid
    # What the walk does, as it does it.
    tail -n +1 -F --pid="$client_pid" "$logs/client.log" 2>/dev/null | grep --line-buffered '^walk: ' \
        | sed -u 's/^walk: /demo: /' 9>&- &
    status=0
    wait "$client_pid" || status=$?
    client_pid=
    sleep 0.3
    if (( status != 0 )); then
        echo "demo: the walk did not finish; the client's log ($logs/client.log) ends:" >&2
        tail -n 20 "$logs/client.log" | sed 's/^/    /' >&2
        exit 1
    fi
    say "screenshots of each step in $screens"
    exit 0
fi
start client ip netns exec "$cns" "${as_client[@]}" "${client_env[@]}" "$client_program" "$@"
client_pid=$last_pid
say "log in with phone 13800000000 and the SMS code printed here; the README walks through the rest"
say "ping through the tunnel once connected: sudo ip netns exec $cns ping -c 3 10.201.1.1"
say "close the client (or press Ctrl+C here) to end the demo"
status=0
wait "$client_pid" || status=$?
client_pid=
exit "$status"
