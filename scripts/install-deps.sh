#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-webengine-dev qt6-svg-dev \
  libqt6opengl6-dev libgl-dev libxcb1-dev qcoro-qt6-dev \
  libgtest-dev libgmock-dev \
  libsodium-dev libnl-3-dev libnl-route-3-dev libnftables-dev libcap-dev \
  libphonenumber-dev libprotobuf-dev libboost-dev libicu-dev \
  wireguard-go wireguard-tools nftables iproute2 iputils-ping openresolv \
  openssl procps util-linux psmisc dbus \
  systemd strace libcap2-bin \
  clang libclang-rt-14-dev \
  libqrencode-dev zbar-tools \
  xvfb xauth x11-apps x11-utils imagemagick fonts-wqy-microhei \
  trayer dunst desktop-file-utils
