#!/usr/bin/env bash
# Every Windows program and DLL the release ships is signed, and its signature
# verifies against the release's certificates: each PE in the release folder (the
# program, Qt's and the runtime's DLLs, the plugins), the flashing tool the program
# embeds, and the installer. (The uninstaller is checked where setup writes it, by
# test_installer.sh.)
#
#   test_signatures.sh CAFILE RELEASE_DIR EMBEDDED_TOOL INSTALLER
set -euo pipefail
cafile="$1" release="$2" tool="$3" installer="$4"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed"
[ -f "$cafile" ] || fail "no certificates at $cafile"
is_pe() { [ "$(head -c 2 "$1")" = MZ ]; }
checked=0
verify() {
    osslsigncode verify -CAfile "$cafile" -in "$1" >"$work/verify.txt" 2>&1 ||
        { cat "$work/verify.txt" >&2; fail "no valid signature: $1"; }
    checked=$((checked + 1))
}
work="$(mktemp -d "${TMPDIR:-/tmp}/vantora-signatures.XXXXXX")"
trap 'rm -rf "$work"' EXIT
while IFS= read -r -d '' file; do
    is_pe "$file" && verify "$file"
done < <(find "$release" -type f -print0)
[ "$checked" -ge 10 ] || fail "only $checked PE files in $release"
verify "$tool"
verify "$installer"
echo "$checked signatures verified"
echo PASS
