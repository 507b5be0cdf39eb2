#!/usr/bin/env bash
# Installs the validator of the release's bills of materials once: CycloneDX's
# JavaScript library (its bundled CycloneDX 1.5 JSON schema) with ajv, pinned,
# from the npm registry, into a folder of VANTORA_CACHE (default
# /var/cache/vantora) named by those versions; prints that folder.
#
#   scripts/install-sbom-validator.sh           install if missing, print the folder
#   scripts/install-sbom-validator.sh --where   only print the folder
#
# tools/validate_sbom.js runs with NODE_PATH=<folder>/node_modules.
set -euo pipefail
packages=(@cyclonedx/cyclonedx-library@6.13.1 ajv@8.17.1 ajv-formats@3.0.1 ajv-formats-draft2019@1.6.1)
cache="${VANTORA_CACHE:-/var/cache/vantora}"
folder="$cache/sbom-validator-$(printf '%s' "${packages[*]}" | sha256sum | cut -c1-12)"
if [ "${1:-}" = --where ]; then
    echo "$folder"
    exit 0
fi
if [ -f "$folder/node_modules/@cyclonedx/cyclonedx-library/package.json" ]; then
    echo "$folder"
    exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
    # Debian's Node.js (18 in Debian 12) is new enough for this library version.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q \
        --no-install-recommends nodejs npm >&2
fi
$sudo mkdir -p "$cache"
if [ -n "$sudo" ]; then
    $sudo chown "$(id -u):$(id -g)" "$cache"
fi
scratch="$(mktemp -d "$cache/.sbom-validator.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
echo "Installing the bill-of-materials validator: ${packages[*]}" >&2
(cd "$scratch" && npm install --no-save --no-package-lock --no-audit --no-fund --legacy-peer-deps \
    "${packages[@]}" >&2)
rm -rf "$folder"
mv "$scratch" "$folder"
trap - EXIT
echo "$folder"
