#!/usr/bin/env bash
# Installs what building and testing need from Debian's packages. Idempotent:
# does nothing when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev qtbase5-dev-tools
    dfu-util libusb-1.0-0-dev
    xvfb xauth x11-utils
    shellcheck
    clang libclang-rt-14-dev
    dpkg-dev file lintian desktop-file-utils appstream
    python3 python3-pil python3-fonttools fonts-cantarell
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
