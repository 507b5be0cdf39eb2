#!/usr/bin/env bash
# The Windows program as a file: a GUI-subsystem PE for x86-64 (no console window),
# linked against Qt's DLLs, with its icon in the sizes drawn for it and its version
# information as resources.
#
#   test_program_pe.sh PROGRAM OBJDUMP
set -euo pipefail
program="$1" objdump="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
headers="$("$objdump" -p "$program")"
grep -q '^Subsystem.*(Windows GUI)' <<<"$headers" || fail "not a GUI-subsystem program"
grep -q '^Magic.*20b.*(PE32+)' <<<"$headers" || fail "not a PE32+ (64-bit) program"
for dll in Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll; do
    grep -q "DLL Name: $dll" <<<"$headers" || fail "does not link $dll"
done
types="$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" | grep -E '^0[0-9a-f]{2}   Entry: ID' || true)"
grep -q 'ID: 0x000003,' <<<"$types" || fail "no icon images"
grep -q 'ID: 0x00000e,' <<<"$types" || fail "no icon group"
grep -q 'ID: 0x000010,' <<<"$types" || fail "no version information"
icons="$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" | sed -n '/^010   Entry: ID: 0x000003/,/^018/p' | grep -c '^0[0-9a-f]*     Entry: ID' || true)"
[ "$icons" -eq 7 ] || fail "$icons icon images, not the 7 drawn sizes"
echo PASS
