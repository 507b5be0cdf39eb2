#!/usr/bin/env bash
# The Debian package as released: built with CPack from this build tree into the
# test's own folder, its bill of materials written as deb-release writes it, valid
# CycloneDX 1.5, listing exactly the package's files with their SHA-256; and its
# copyright file saying where the embedded flashing tool's source is.
#
#   test_release_deb.sh CPACK BUILD_DIR SOURCE_DIR VALIDATOR_DIR DEB_FILE -- MANIFEST_ARGS...
set -euo pipefail
cpack="$1" build="$2" source="$3" validator="$4" deb_file="$5"
shift 5
[ "$1" = -- ] && shift
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$validator/node_modules/@cyclonedx/cyclonedx-library/package.json" ] ||
    fail "no bill-of-materials validator in $validator (scripts/setup.sh installs it)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack did not build the package"; }
deb="$work/$deb_file"
[ -f "$deb" ] || fail "cpack made no $deb_file"

/usr/bin/python3 "$source/tools/make_release_manifest.py" sbom "$@" --deb "$deb" --name "$deb_file" \
    --output-file "$deb" --out "$work/bom.json"
/usr/bin/python3 "$source/tests/release/check_release_sbom.py" "$work/bom.json" --deb "$deb"
NODE_PATH="$validator/node_modules" node "$source/tools/validate_sbom.js" "$work/bom.json"

# The embedded tool is in the bill, with the version its source package has.
tool_version="$(/usr/bin/python3 -c 'import json, sys
bom = json.load(open(sys.argv[1]))
print(" ".join(c["version"] for c in bom["components"] if c["bom-ref"] == "dfu-util"))' "$work/bom.json")"
[ -n "$tool_version" ] || fail "the bill has no dfu-util"
# Its paragraphs are wrapped: compare them as one line each.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/vantora-upgrade/copyright | tr -s ' \n' ' ' >"$work/copyright"
grep -q -F "Debian's source package dfu-util $tool_version, is in" "$work/copyright" ||
    fail "the copyright file does not name the source of dfu-util $tool_version"
grep -q "vantora-upgrade-[0-9.]*-sources.tar.xz" "$work/copyright" || fail "the copyright file names no sources archive"
echo PASS
