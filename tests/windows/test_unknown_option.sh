#!/usr/bin/env bash
# An unknown option on Windows, where the program has no console: Qt shows the
# parser's text in a message box, the process waits for it, then ends with exit
# code 1 before any window of its own, and leaves no working folder behind.
#
#   test_unknown_option.sh PROGRAM SCREENSHOT DLL_DIR...
#
# Run it under xvfb-run.
set -euo pipefail
program="$1" screenshot="$2"
shift 2
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run under xvfb-run"

# shellcheck source=tests/windows/winetest.sh
source "$(dirname "$0")/winetest.sh"
new_wine_prefix vantora-option
path=""
for dir in "$@"; do
    path="${path:+$path;}$(windows_path "$dir")"
done
wineboot -i >/dev/null 2>&1
wineserver -w
temp_dir="$WINEPREFIX/drive_c/users/$(id -un)/Temp"

WINEPATH="$path" wine "$program" --no-such-option >"$work/out" 2>"$work/err" &
pid=$!
box=""
for _ in $(seq 1 300); do
    box="$(xdotool search --onlyvisible --name '^vantora-upgrade$' 2>/dev/null | head -1 || true)"
    [ -n "$box" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended without a message box: $(cat "$work/err")"
    sleep 0.1
done
[ -n "$box" ] || fail "no message box"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the program did not wait for the message box"
if xdotool search --onlyvisible --name '^Vantora Firmware Upgrade Tool$' >/dev/null 2>&1; then
    fail "the main window is shown as well"
fi
/usr/bin/python3 - "$screenshot" <<'PY'
import os, sys
from PIL import ImageGrab
ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(sys.argv[1])
PY
grep -q "Unknown option" "$work/err" "$work/out" && fail "the text went to a stream, not only to the box"
xdotool windowactivate --sync "$box" 2>/dev/null || true
xdotool key --window "$box" Return 2>/dev/null
expect_exit "$pid" 100 1 "after the box was closed"
[ "$(find "$temp_dir" -maxdepth 1 -name 'upgrade_*' 2>/dev/null | wc -l)" -eq 0 ] ||
    fail "the working directory was left behind"
echo PASS
