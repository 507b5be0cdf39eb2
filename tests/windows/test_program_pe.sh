#!/usr/bin/env bash
# The Windows program as a file: a GUI-subsystem PE for x86-64 (no console window),
# linked against Qt's DLLs, with its icon in the sizes drawn for it and its version
# information (with the copyright) as resources, marked terminal-server aware, and
# its application manifest: the user's own rights, per-monitor DPI awareness as Qt 5
# sets it, Windows 10/11, long paths.
#
#   test_program_pe.sh PROGRAM OBJDUMP
set -euo pipefail
program="$1" objdump="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
headers="$("$objdump" -p "$program")"
grep -q '^Subsystem.*(Windows GUI)' <<<"$headers" || fail "not a GUI-subsystem program"
grep -q '^Magic.*20b.*(PE32+)' <<<"$headers" || fail "not a PE32+ (64-bit) program"
grep -q 'TERMINAL_SERVICE_AWARE' <<<"$headers" || fail "not marked terminal-server aware"
# Version strings are UTF-16 in the resource.
/usr/bin/python3 -c 'import sys; data = open(sys.argv[1], "rb").read(); sys.exit(not all(t.encode("utf-16-le") in data for t in ("LegalCopyright", "Copyright 2026 Vantora")))' \
    "$program" || fail "no copyright in the version information"
for dll in Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll; do
    grep -q "DLL Name: $dll" <<<"$headers" || fail "does not link $dll"
done
types="$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" | grep -E '^0[0-9a-f]{2}   Entry: ID' || true)"
grep -q 'ID: 0x000003,' <<<"$types" || fail "no icon images"
grep -q 'ID: 0x00000e,' <<<"$types" || fail "no icon group"
grep -q 'ID: 0x000010,' <<<"$types" || fail "no version information"
grep -q 'ID: 0x000018,' <<<"$types" || fail "no application manifest"
manifest="$(tr -d '\000' <"$program" | sed -n '/<assembly /,/<\/assembly>/p')"
[ -n "$manifest" ] || fail "no manifest text in the program"
for part in 'requestedExecutionLevel level="asInvoker"' '>true/pm</dpiAware>' '>PerMonitor</dpiAwareness>' \
    '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' '>true</longPathAware>'; do
    grep -q -F "$part" <<<"$manifest" || fail "the manifest lacks $part"
done
icons="$(sed -n '/The .rsrc Resource Directory section/,$p' <<<"$headers" | sed -n '/^010   Entry: ID: 0x000003/,/^018/p' | grep -c '^0[0-9a-f]*     Entry: ID' || true)"
[ "$icons" -eq 7 ] || fail "$icons icon images, not the 7 drawn sizes"
echo PASS
