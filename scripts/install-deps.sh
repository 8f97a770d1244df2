#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Perlix needs.
# Does nothing when all of them are already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-serialport-dev libgl-dev   # Qt Widgets/Network/Test, serial-port listing; GL headers Qt's CMake files ask for
  libmodbus-dev                               # Modbus master and server
  socat                                       # pty pairs for serial RTU tests
  fonts-liberation2 fonts-dejavu-core fonts-noto-color-emoji
  xvfb xauth                                  # running the program on a machine without a display
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
