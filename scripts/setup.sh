#!/usr/bin/env bash
# Installs what building and testing need from Debian's packages. Idempotent:
# does nothing when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev qtbase5-dev-tools
    dfu-util libusb-1.0-0-dev
    autoconf automake libtool
    xvfb xauth x11-utils openbox
    shellcheck
    clang libclang-rt-14-dev
    dpkg-dev file lintian desktop-file-utils appstream
    python3 python3-pil python3-fonttools fonts-cantarell
    fonts-noto-cjk qttranslations5-l10n
    tesseract-ocr tesseract-ocr-deu tesseract-ocr-jpn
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
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt or dpkg run (an unattended upgrade on a fresh machine) may hold the
# lock: wait for it rather than fail.
apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 -o APT::Get::Assume-Yes=true -q)
for attempt in 1 2 3; do
    "${apt[@]}" update && break
    [ "$attempt" -eq 3 ] && exit 1
    sleep 10
done
"${apt[@]}" install --no-install-recommends "${missing[@]}"
