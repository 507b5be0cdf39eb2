#!/usr/bin/env bash
# Setup with the driver component, under Wine on a virtual X display, with a
# stand-in pnputil.exe that records how it is called (Wine installs no drivers):
#
# - silent install with /NODRIVER: pnputil is not called, no driver folder;
# - silent install and uninstall beside a window titled like the program's (an
#   Explorer window on a folder of that name): both end with 0 and leave the
#   window alone;
# - silent install with pnputil failing: the program is installed, exit code 3;
# - silent install with pnputil wanting a restart: installed, exit code 3010;
# - silent install: "pnputil /add-driver <installed inf> /install"; a silent
#   uninstall while a copy runs that does not end gives up (exit code 2) and
#   changes nothing; a silent uninstall while the installed program runs closes it
#   and, when it returns (exit code 0), has called "pnputil /delete-driver
#   <published oemN.inf> /uninstall" and removed everything;
# - setup page by page (welcome, licence, folder, components with the driver on,
#   progress, finish) with a copy of the program running: setup asks to close it,
#   closes it on OK and goes on; the finish page's "Start now" starts the installed
#   program;
# - uninstall with that program running asks too, and on Cancel leaves the program
#   running and every file and the registration in place.
#
#   test_setup_driver.sh SETUP STANDIN_PNPUTIL PROGRAM_DIR [PICTURE_DIR]
#
# STANDIN_RUNNING (environment): the stand-in for a copy that does not end and for
# a window titled like the program's (standin_running.c); FULL_EXIT_CODE: the
# helper that reports a Windows exit code whole (full_exit_code.c).
# SETUP: the setup built with the driver package and its page trace. PROGRAM_DIR: a
# folder with the program and its DLLs (the release folder) to run beside setup.
# PICTURE_DIR: where to save a picture of each page (setup-*.png).
set -euo pipefail
setup="$1"
standin="$2"
program_dir="$3"
pictures="${4:-}"
fail() { echo "FAIL: $*" >&2; [ -f "${log:-}" ] && tr -d '\r' <"$log" | tail -20 >&2; exit 1; }
[ -f "$setup" ] || fail "no setup at $setup"
[ -f "$standin" ] || fail "no stand-in pnputil at $standin"
[ -f "${STANDIN_RUNNING:-}" ] || fail "no stand-in for a running copy (STANDIN_RUNNING)"
[ -f "${FULL_EXIT_CODE:-}" ] || fail "no helper for whole exit codes (FULL_EXIT_CODE)"
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run under xvfb-run"
command -v xdotool >/dev/null || fail "xdotool is missing"

# shellcheck source=tests/windows/winetest.sh
source "$(dirname "$0")/winetest.sh"
new_wine_prefix vantora-setup-driver
unset WINEPATH
wineboot -i >/dev/null 2>&1
wineserver -w

product="Vantora Firmware Upgrade Tool"
drive_c="$WINEPREFIX/drive_c"
installed="$drive_c/Program Files/$product"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VantoraFirmwareUpgradeTool'
system32="$drive_c/windows/system32"
inf_dir="$(find "$drive_c/windows" -maxdepth 1 -iname inf -type d | head -1)"
[ -n "$inf_dir" ] || fail "no INF folder in the Wine prefix"
cp "$standin" "$system32/pnputil.exe"
calls="$system32/pnputil-calls.txt"
temp_dir="$drive_c/users/$(id -un)/Temp"
pages="$temp_dir/vantora-setup-pages.txt"
guid='{3F6FE662-79A1-4A29-BF7B-5BAD76EE807C}'

ours_published() { grep -l -F "$guid" "$inf_dir"/oem*.inf 2>/dev/null || true; }
expect_removed() {
    for _ in $(seq 1 100); do
        [ -e "$installed" ] || break
        sleep 0.1
    done
    [ ! -e "$installed" ] || { find "$installed" >&2; fail "files left in Program Files $*"; }
    [ ! -e "$menu" ] || fail "Start-menu entries left $*"
    if wine reg query "$key" >/dev/null 2>&1; then
        fail "the uninstaller is still registered $*"
    fi
}
# Starts PROGRAM with the log on standard error into $log; waits for its start-up.
start_program() {
    log="$work/program-$2.log"
    WINEQT_FORCE_STDERR_LOGGING=1 WINEQT_LOGGING_RULES="default.debug=true" wine "$1" -l 2>"$log" &
    program=$!
    for _ in $(seq 1 600); do
        grep -q "Starting sm_A" "$log" 2>/dev/null && break
        kill -0 "$program" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "Starting sm_A" "$log" || fail "the program did not get through start-up"
}

# Starts the stand-in in MODE (hold, window) until `stop_standin`.
start_standin() {
    standin_stop="$work/stop-$1"
    standin_log="$work/standin-$1.txt"
    rm -f "$standin_stop"
    wine "$STANDIN_RUNNING" "$1" "$(windows_path "$standin_stop")" >"$standin_log" 2>&1 &
    standin_pid=$!
    for _ in $(seq 1 600); do
        [ -s "$standin_log" ] && break
        kill -0 "$standin_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$standin_log" ] || fail "the stand-in ($1) did not start"
}
# Ends the stand-in; its exit code must be 0: 3 says that its window was closed.
stop_standin() {
    : >"$standin_stop"
    expect_exit "$standin_pid" 300 0 "when asked to stop"
}

echo "--- silent install and uninstall beside a window titled like the program's"
start_standin window
status=0
wine "$setup" /S /NODRIVER || status=$?
[ "$status" -eq 0 ] || fail "setup beside the window ended with $status"
[ -f "$installed/vantora-upgrade.exe" ] || fail "the program was not installed beside the window"
kill -0 "$standin_pid" 2>/dev/null || fail "setup closed a window that is not the program's"
status=0
wine "$installed/uninstall.exe" /S || status=$?
[ "$status" -eq 0 ] || fail "uninstall beside the window ended with $status"
kill -0 "$standin_pid" 2>/dev/null || fail "uninstall closed a window that is not the program's"
[ -n "$(xdotool search --onlyvisible --name "^$product\$" 2>/dev/null || true)" ] ||
    fail "the window titled like the program is gone"
stop_standin
wineserver -w
expect_removed "after the uninstall beside the window"

echo "--- silent install without the driver (/NODRIVER)"
wine "$setup" /S /NODRIVER
wineserver -w
[ -f "$installed/vantora-upgrade.exe" ] || fail "the program was not installed"
[ ! -e "$calls" ] || { cat "$calls" >&2; fail "pnputil was called although the driver was not chosen"; }
[ ! -e "$installed/driver" ] || fail "the driver package was copied although it was not chosen"
wine "$installed/uninstall.exe" /S
wineserver -w
expect_removed "after the uninstall"
[ ! -e "$calls" ] || { cat "$calls" >&2; fail "uninstall called pnputil with no driver package of ours"; }

echo "--- silent install with the driver, pnputil failing"
status=0
STANDIN_PNPUTIL_EXIT=5 wine "$setup" /S || status=$?
wineserver -w
[ "$status" -eq 3 ] || fail "setup ended with $status, not 3 (installed without the driver)"
[ -f "$installed/vantora-upgrade.exe" ] || fail "a failing driver install stopped the program's install"
[ "$(wc -l <"$calls")" -eq 1 ] || { cat "$calls" >&2; fail "pnputil not called once to add the driver"; }
wine "$installed/uninstall.exe" /S
wineserver -w
expect_removed "after the uninstall"
[ "$(wc -l <"$calls")" -eq 1 ] || { cat "$calls" >&2; fail "uninstall called pnputil with no driver package of ours"; }
rm -f "$calls"

echo "--- silent install with the driver, pnputil wanting a restart"
# Seen through wine, 3010 would arrive as 194.
status="$(STANDIN_PNPUTIL_EXIT=3010 wine "$FULL_EXIT_CODE" "$(windows_path "$setup")" /S | tr -d '\r')"
wineserver -w
[ "$status" = "exit code 3010" ] || fail "setup ended with \"$status\", not 3010 (installed, restart needed)"
[ -f "$installed/vantora-upgrade.exe" ] || fail "the program was not installed"
[ -n "$(ours_published)" ] || fail "the driver package was not published"
status=0
wine "$installed/uninstall.exe" /S || status=$?
wineserver -w
[ "$status" -eq 0 ] || fail "uninstall ended with $status"
expect_removed "after the uninstall"
[ -z "$(ours_published)" ] || fail "the published driver package is still there"
rm -f "$calls"

echo "--- silent install with the driver"
status=0
wine "$setup" /S || status=$?
wineserver -w
[ "$status" -eq 0 ] || fail "setup ended with $status"
[ -f "$calls" ] || fail "pnputil was not called"
expected='/add-driver C:\Program Files\Vantora Firmware Upgrade Tool\driver\vantora-dfu.inf /install'
[ "$(tr -d '\r' <"$calls")" = "$expected" ] || { cat "$calls" >&2; fail "pnputil not called as: $expected"; }
[ -f "$installed/driver/vantora-dfu.cat" ] || fail "the driver's catalog was not installed"
published="$(ours_published)"
[ "$(wc -l <<<"$published")" -eq 1 ] && [ -n "$published" ] || fail "not one published driver package: $published"
published="$(basename "$published")"
echo "published as $published"

echo "--- silent uninstall while a copy runs that does not end"
start_standin hold
status=0
wine "$installed/uninstall.exe" /S || status=$?
[ "$status" -eq 2 ] || fail "uninstall ended with $status, not 2 (the program did not end)"
kill -0 "$standin_pid" 2>/dev/null || fail "the copy that did not end was ended"
[ -f "$installed/vantora-upgrade.exe" ] && [ -f "$installed/uninstall.exe" ] && [ -f "$installed/Qt5Core.dll" ] ||
    fail "uninstall removed files although it gave up"
wine reg query "$key" >/dev/null 2>&1 || fail "uninstall removed the registration although it gave up"
[ "$(ours_published)" ] || fail "uninstall removed the driver although it gave up"
stop_standin
wineserver -w

echo "--- silent uninstall while the program runs"
start_program "C:\\Program Files\\$product\\vantora-upgrade.exe" installed
status=0
wine "$installed/uninstall.exe" /S || status=$?
[ "$status" -eq 0 ] || fail "uninstall ended with $status"
# When it returns, the program has ended and everything but uninstall.exe itself is gone.
left="$(cd "$installed" 2>/dev/null && find . -mindepth 1 ! -name uninstall.exe | head -5 || true)"
[ -z "$left" ] || fail "uninstall returned before it had removed:$(tr '\n' ' ' <<<"$left")"
if wine reg query "$key" >/dev/null 2>&1; then
    fail "uninstall returned with the uninstaller still registered"
fi
wineserver -w
expect_exit "$program" 300 0 "when the uninstaller closed it"
tr -d '\r' <"$log" | grep -q "app.exec() returns:  0" || fail "the program did not shut down cleanly"
expect_removed "after uninstalling while the program ran"
[ "$(tail -1 "$calls" | tr -d '\r')" = "/delete-driver $published /uninstall" ] ||
    { cat "$calls" >&2; fail "the driver package was not deleted with pnputil"; }
[ -z "$(ours_published)" ] || fail "the published driver package is still there"
rm -f "$calls"

echo "--- setup page by page, with a copy of the program running"
start_program "$(windows_path "$program_dir/vantora-upgrade.exe")" running
rm -f "$pages"
shown() { [ -f "$pages" ] && tr -d '\r' <"$pages" | grep -qx "$1"; }
# Setup's window title ends in a blank; its message boxes' titles do not.
setup_window() { xdotool search --onlyvisible --name "^$product Setup" 2>/dev/null | head -1 || true; }
picture() {
    [ -n "$pictures" ] || return 0
    local window geometry
    window="$(setup_window)"
    [ -n "$window" ] || return 0
    geometry="$(xdotool getwindowgeometry --shell "$window")"
    /usr/bin/python3 - "$pictures/setup-$1.png" "$geometry" <<'PY'
import os, sys
from PIL import ImageGrab
g = dict(line.split("=") for line in sys.argv[2].split())
x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).crop((x, y, x + w, y + h)).save(sys.argv[1])
PY
}
# Waits for page NAME, pictures it, and answers it with KEY.
page() {
    local name="$1" answer="$2"
    for _ in $(seq 1 600); do
        shown "$name" && break
        kill -0 "$setup_pid" 2>/dev/null || fail "setup ended before its $name page"
        sleep 0.1
    done
    shown "$name" || fail "setup did not show its $name page"
    sleep 1
    picture "$name"
    [ -n "$answer" ] || return 0
    # A key that reaches X before Wine has moved its focus is lost: once the page
    # has stayed for 5 s after the key (it changes within one normally), again.
    local lines attempt
    lines=$(wc -l <"$pages")
    for attempt in 1 2 3 4; do
        press "$(setup_window)" "$answer"
        for _ in $(seq 1 50); do
            [ "$(wc -l <"$pages")" -gt "$lines" ] && return 0
            kill -0 "$setup_pid" 2>/dev/null || return 0
            sleep 0.1
        done
        echo "key $answer on the $name page not taken (attempt $attempt)"
    done
}
press() {
    [ -n "$1" ] || return 0
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    sleep 0.3
    xdotool key "$2"
}
# Answers the message box BOX with KEY until it is gone.
answer_box() {
    local box="$1" key="$2" attempt
    for attempt in 1 2 3 4; do
        press "$box" "$key"
        for _ in $(seq 1 50); do
            xdotool getwindowname "$box" >/dev/null 2>&1 || return 0
            [ -n "$(xdotool search --onlyvisible --name "^$3\$" 2>/dev/null | grep -x "$box" || true)" ] || return 0
            sleep 0.1
        done
        echo "key $key in the message box not taken (attempt $attempt)"
    done
    fail "the message box did not take $key"
}
wine "$setup" &
setup_pid=$!
page welcome Return
page licence Return
page folder Return
page components Return
page progress ""
# The question about the running copy: a second window titled like setup.
boxes=0
for _ in $(seq 1 600); do
    boxes=$(xdotool search --onlyvisible --name "^$product Setup" 2>/dev/null | wc -l || true)
    [ "$boxes" -ge 2 ] && break
    sleep 0.1
done
[ "$boxes" -ge 2 ] || fail "setup did not ask to close the running program"
kill -0 "$program" 2>/dev/null || fail "the running program ended before it was asked to"
sleep 1
if [ -n "$pictures" ]; then
    /usr/bin/python3 - "$pictures/setup-running.png" <<'PY'
import os, sys
from PIL import ImageGrab
ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(sys.argv[1])
PY
fi
box="$(xdotool search --onlyvisible --name "^$product Setup\$" 2>/dev/null | head -1 || true)"
[ -n "$box" ] || fail "the question has no window of its own"
answer_box "$box" Return "$product Setup"
expect_exit "$program" 300 0 "when setup closed it"
page finish Return
wait "$setup_pid" || fail "setup ended with an error"
[ "$(tr -d '\r' <"$calls")" = "$expected" ] || { cat "$calls" >&2; fail "pnputil not called as: $expected"; }
[ -f "$drive_c/users/Public/Desktop/$product.lnk" ] || [ -n "$(find "$drive_c/users" -path '*Desktop*' -name "$product.lnk")" ] ||
    fail "no desktop shortcut, which is chosen by default"

echo "--- Start now started the installed program"
started=""
for _ in $(seq 1 600); do
    started="$(xdotool search --onlyvisible --name "^$product\$" 2>/dev/null | head -1 || true)"
    [ -n "$started" ] && break
    sleep 0.1
done
[ -n "$started" ] || fail "no program window after Finish with Start now"

echo "--- uninstall asks about the running program; Cancel leaves everything"
wine "$installed/uninstall.exe" &
uninstall_windows() { xdotool search --onlyvisible --name "^$product Uninstall" 2>/dev/null || true; }
window=""
for _ in $(seq 1 600); do
    window="$(uninstall_windows | head -1)"
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || fail "no uninstall window"
sleep 1
press "$window" Return
box=""
for _ in $(seq 1 600); do
    box="$(xdotool search --onlyvisible --name "^$product Uninstall\$" 2>/dev/null | head -1 || true)"
    [ -n "$box" ] && [ "$(uninstall_windows | wc -l)" -ge 2 ] && break
    box=""
    sleep 0.1
done
[ -n "$box" ] || fail "uninstall did not ask to close the running program"
answer_box "$box" Escape "$product Uninstall"
for _ in $(seq 1 300); do
    [ -z "$(uninstall_windows)" ] && break
    sleep 0.1
done
[ -z "$(uninstall_windows)" ] || fail "uninstall did not end on Cancel"
[ -n "$(xdotool search --onlyvisible --name "^$product\$" 2>/dev/null || true)" ] ||
    fail "the program was closed although Cancel was chosen"
[ -f "$installed/vantora-upgrade.exe" ] && [ -f "$installed/Qt5Core.dll" ] || fail "Cancel removed files"
wine reg query "$key" >/dev/null 2>&1 || fail "Cancel removed the registration"

wine taskkill /IM vantora-upgrade.exe >/dev/null 2>&1 || true
for _ in $(seq 1 300); do
    [ -z "$(xdotool search --onlyvisible --name "^$product\$" 2>/dev/null || true)" ] && break
    sleep 0.1
done
wine "$installed/uninstall.exe" /S
wineserver -w
expect_removed "after the last uninstall"
echo PASS
