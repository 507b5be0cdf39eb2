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

# The validator of the release's bills of materials comes from the npm registry.
validator="$(dirname "$0")/install-sbom-validator.sh"
if [ ${#missing[@]} -eq 0 ]; then
    exec "$validator" >/dev/null
fi

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    # Not every system has sudo (a plain Debian installed with a root password
    # has not): say what to do rather than fail on a missing command.
    if ! command -v sudo >/dev/null 2>&1; then
        echo "setup.sh: these packages are missing and this user is not root, and there is no sudo." >&2
        echo "  Install them as root, for example: su -c 'apt-get install ${missing[*]}'" >&2
        echo "  (or run this script as root), then run the command again." >&2
        exit 1
    fi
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
"$validator" >/dev/null
