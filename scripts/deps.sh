#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the client and the tests need,
# and the node packages of the sing-box schema and PowerShell grammar checks.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-svg-dev qt6-httpserver-dev qcoro-qt6-dev
  nlohmann-json3-dev libyaml-cpp-dev libqrencode-dev qtkeychain-qt6-dev libxcb1-dev
  libgl-dev libbenchmark-dev openssl v2ray tinyproxy
  gnome-keyring dbus dbus-x11 xvfb xauth
  g++-mingw-w64-x86-64-posix
  fonts-dejavu-core fonts-noto-color-emoji
  fonts-manrope qt6-translations-l10n
  # Qt's network-information backends (networkmanager, glib)
  libqt6network6
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
# Node runs the sing-box schema check. Judged by the commands: another
# nodejs package (one that bundles npm) serves as well as Debian's pair.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The node checks' packages (sing-box schema, PowerShell grammar), pinned by
# their lock files; installed again only when a lock file changed.
for NODE_TOOL in "$(dirname "$0")/../tools/singbox-schema" "$(dirname "$0")/../tools/powershell-grammar"; do
  if [ ! -f "$NODE_TOOL/node_modules/.package-lock.json" ] \
     || [ "$NODE_TOOL/package-lock.json" -nt "$NODE_TOOL/node_modules/.package-lock.json" ]; then
    (cd "$NODE_TOOL" && npm ci --omit=peer --ignore-scripts --no-audit --no-fund --no-update-notifier --prefer-offline --loglevel=error)
  fi
done
