#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the client and the tests need.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-svg-dev qt6-httpserver-dev qcoro-qt6-dev
  nlohmann-json3-dev libyaml-cpp-dev libqrencode-dev qtkeychain-qt6-dev libxcb1-dev
  libgl-dev libbenchmark-dev openssl v2ray
  gnome-keyring dbus dbus-x11 xvfb xauth
  g++-mingw-w64-x86-64-posix
  fonts-dejavu-core fonts-noto-color-emoji
  fonts-manrope qt6-translations-l10n
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
