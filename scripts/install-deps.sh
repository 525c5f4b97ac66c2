#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Asks the package mirror only when one of them is missing, so that a run on a
# machine that has them all needs no network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-webengine-dev qt6-svg-dev
  libqt6opengl6-dev libgl-dev libxcb1-dev qcoro-qt6-dev
  libgtest-dev libgmock-dev
  libsodium-dev libnl-3-dev libnl-route-3-dev libnftables-dev libcap-dev
  libphonenumber-dev libprotobuf-dev libboost-dev libicu-dev
  wireguard-go wireguard-tools nftables iproute2 iputils-ping openresolv
  openssl procps util-linux psmisc dbus
  systemd strace libcap2-bin
  clang libclang-rt-14-dev
  libqrencode-dev zbar-tools
  xvfb xauth x11-apps x11-utils imagemagick fonts-wqy-microhei
  trayer dunst desktop-file-utils
)

# One query for all of them; a package dpkg does not know is missing too.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p install ok installed" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
