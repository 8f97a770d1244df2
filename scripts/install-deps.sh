#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Perlix needs, make
# included, so that it is the one command a bare system runs before `make run`.
# Does nothing when all of them are already there.
set -euo pipefail

PACKAGES=(
  make build-essential cmake ninja-build pkg-config ccache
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

apt_steps="env DEBIAN_FRONTEND=noninteractive apt-get update -q"
apt_steps+=" && env DEBIAN_FRONTEND=noninteractive apt-get install -y -q ${missing[*]}"
echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sh -c "$apt_steps"
elif command -v sudo >/dev/null; then
  sudo sh -c "$apt_steps"
else
  # A bare system has no sudo, only su: ask for root's password.
  echo "No sudo here: su asks for root's password."
  su root -c "$apt_steps"
fi
