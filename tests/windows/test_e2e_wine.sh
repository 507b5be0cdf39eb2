#!/usr/bin/env bash
# One whole upgrade under Wine: the Windows program, its embedded Windows dfu-util
# (linked against libusb-1.0.dll) and the virtual unit, whose USB stand-in is that
# DLL. The unit is created, and its flash read afterwards, by the Linux control
# command through the same state folder (Wine's Z: drive). The two sides never run
# at once: Wine's LockFileEx does not exclude a Linux flock.
#
#   test_e2e_wine.sh [--driver-missing SCREENSHOT | --setup-during-write SETUP |
#                     --setup-with-driver-notice SETUP | --written SCREENSHOT]
#                    PROGRAM CONTROL STANDIN_DIR MAKE_IMAGE FIRMWARE_BIN DLL_DIR...
#
# --written: the screen is saved as SCREENSHOT once the firmware has been written,
# while the unit is away (it comes back later than otherwise, for the picture), with
# the window asking for steps 1 to 4 again.
#
# --setup-during-write: while the firmware is being written, a silent setup is run;
# it asks the program to close while the write is still under way (the unit takes
# as long as a real one), the program finishes the write first and then ends with
# exit code 0: the unit's flash equals the image, and setup installs (exit code 0).
#
# --setup-with-driver-notice: as --driver-missing, then with the program's message
# box open (titled like its main window) a silent setup is run: it closes the
# program, not only the box, and installs (exit code 0).
#
# Setup runs STANDIN_PNPUTIL (environment), when given, as Windows' pnputil.exe: a
# release with the driver package installs it.
#
# --driver-missing: the unit cannot be opened, as one without the WinUSB driver on
# Windows; the real tool says so on its standard error, and the program tells the
# user in its log and a message box (saved as SCREENSHOT), and offers nothing.
#
# Run it under xvfb-run; the click on the install button is a real X click (xdotool).
set -euo pipefail
driver_missing=""
setup_during_write=""
setup_with_notice=""
written_shot=""
if [ "${1:-}" = --driver-missing ]; then
    driver_missing="$2"
    shift 2
elif [ "${1:-}" = --setup-with-driver-notice ]; then
    setup_with_notice="$2"
    driver_missing=unused
    shift 2
elif [ "${1:-}" = --setup-during-write ]; then
    setup_during_write="$2"
    shift 2
elif [ "${1:-}" = --written ]; then
    written_shot="$2"
    shift 2
fi
program="$1" control="$2" standin_dir="$3" make_image="$4" firmware="$5"
shift 5
fail() { echo "FAIL: $*" >&2; [ -f "${log:-}" ] && tr -d '\r' <"$log" | tail -40 >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run under xvfb-run"
command -v xdotool >/dev/null || fail "xdotool is missing"

# shellcheck source=tests/windows/winetest.sh
source "$(dirname "$0")/winetest.sh"
new_wine_prefix vantora-e2e-wine

serial=3276387B3034
bus="$work/bus"
mkdir -p "$bus"
/usr/bin/python3 "$make_image" --revision C1 "$work/firmware-C1.bin"
faults=()
[ -n "$driver_missing" ] && faults=(--open-fail)
reenter=3
[ -n "$written_shot" ] && reenter=12
# As long as a real unit takes to erase and write, so that setup comes during it.
[ -n "$setup_during_write" ] && faults+=(--timing realistic)
VIRTUAL_UNIT_DIR="$bus" "$control" create "$serial" --otp-type 3 --firmware "$work/firmware-C1.bin" \
    --reenter-after "$reenter" "${faults[@]}"
wineboot -i >/dev/null 2>&1
wineserver -w
if [ -n "${STANDIN_PNPUTIL:-}" ]; then
    cp "$STANDIN_PNPUTIL" "$WINEPREFIX/drive_c/windows/system32/pnputil.exe"
fi

# Runs SETUP silently; it must end with exit code 0 and install the program.
run_setup() {
    local status=0
    wine "$1" /S || status=$?
    [ "$status" -eq 0 ] || fail "setup ended with exit code $status"
    [ -f "$WINEPREFIX/drive_c/Program Files/Vantora Firmware Upgrade Tool/vantora-upgrade.exe" ] ||
        fail "setup did not install"
}

# The stand-in first on the search path; then Qt's DLLs and the MinGW runtime.
path="$(windows_path "$standin_dir")"
for dir in "$@"; do
    path="$path;$(windows_path "$dir")"
done
log="$work/program.log"
VIRTUAL_UNIT_DIR="$(windows_path "$bus")" WINEPATH="$path" WINEQT_FORCE_STDERR_LOGGING=1 \
    WINEQT_LOGGING_RULES="default.debug=true" wine "$program" 2>"$log" &
pid=$!

wait_for() {
    local text="$1" seconds="$2"
    for _ in $(seq 1 $((seconds * 10))); do
        tr -d '\r' <"$log" | grep -q -- "$text" && return 0
        kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for: $text"
        sleep 0.1
    done
    fail "not seen within $seconds s: $text"
}

wait_for 'Compiled for platform (OS): windows' 60
if [ -n "$driver_missing" ]; then
    wait_for 'The flashing tool found a unit in DFU mode but cannot open it: Cannot open DFU device 0483:df11' 60
    tr -d '\r' <"$log" | grep -q 'WinUSB driver' || fail "the warning does not name the WinUSB driver"
    boxes=0
    for _ in $(seq 1 100); do
        boxes=$(xdotool search --onlyvisible --name '^Vantora Firmware Upgrade Tool$' 2>/dev/null | wc -l || true)
        [ "$boxes" -ge 2 ] && break
        sleep 0.1
    done
    [ "$boxes" -ge 2 ] || fail "no message box beside the main window"
    sleep 1
    if [ -z "$setup_with_notice" ]; then
        /usr/bin/python3 - "$driver_missing" <<'PY'
import os, sys
from PIL import ImageGrab
ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(sys.argv[1])
PY
    fi
    sleep 2
    [ "$(tr -d '\r' <"$log" | grep -c 'The flashing tool found a unit in DFU mode but cannot open it')" -eq 1 ] ||
        fail "the warning is repeated on every poll"
    tr -d '\r' <"$log" | grep -q 'SM_B: entered B2' && fail "a unit the tool cannot open was offered the upgrade"
    if [ -n "$setup_with_notice" ]; then
        echo "--- the notice box is open: a silent setup"
        run_setup "$setup_with_notice"
        expect_exit "$pid" 100 0 "before setup had finished"
        tr -d '\r' <"$log" | grep -q "Setup or uninstall asked the program to close" ||
            fail "setup did not ask the program to close"
        tr -d '\r' <"$log" | grep -q "app.exec() returns:  0" || fail "no clean shutdown in the log"
        echo "--- setup closed the program and installed"
        echo PASS
        exit 0
    fi
    wine taskkill /IM "$(basename "$program")" >/dev/null 2>&1 || true
    expect_exit "$pid" 200 0 "when its windows were closed"
    echo PASS
    exit 0
fi

wait_for 'SM_B: entered B2' 60
wait_for 'Download  enabled' 20
echo "--- B2: the unit with firmware C1 is offered the upgrade"

# The install button: 207,417 250x40 in the window at 96 dpi.
window=""
for _ in $(seq 1 50); do
    window="$(xdotool search --onlyvisible --name '^Vantora Firmware Upgrade Tool$' 2>/dev/null | head -1 || true)"
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || fail "no window named Vantora Firmware Upgrade Tool"
# A click that reaches the window before it has settled on the screen is lost; the
# next one counts. A click in B3 and later hits no button.
for attempt in 1 2 3 4 5; do
    xdotool mousemove --window "$window" 332 437
    sleep 0.3
    xdotool click 1
    for _ in $(seq 1 30); do
        tr -d '\r' <"$log" | grep -q 'SM_B: entered B3' && break 2
        sleep 0.1
    done
    echo "click $attempt not taken, again"
done
wait_for 'SM_B: entered B3' 1
echo "--- B3: writing"
if [ -n "$setup_during_write" ]; then
    wait_for '"-D"' 30
    echo "--- the tool is writing: a silent setup"
    run_setup "$setup_during_write"
    expect_exit "$pid" 100 0 "before setup had finished"
    echo "--- setup closed the program and installed"
    # Asked during the write, which then ended first and well; only then the loop.
    lines="$(tr -d '\r' <"$log")"
    asked=$(grep -n -m1 'Setup or uninstall asked the program to close' <<<"$lines" | cut -d: -f1 || true)
    held=$(grep -n -m1 'The firmware is being written: the program ends when the write has ended' <<<"$lines" |
        cut -d: -f1 || true)
    written=$(grep -n -m1 'sig_FwDownloaded' <<<"$lines" | cut -d: -f1 || true)
    closed=$(grep -n -m1 'app.exec() returns' <<<"$lines" | cut -d: -f1 || true)
    [ -n "$asked" ] || fail "setup did not ask the program to close"
    [ -n "$held" ] || fail "the close did not come during the write"
    [ -n "$written" ] || fail "the write did not finish"
    [ -n "$closed" ] || fail "no clean shutdown in the log"
    [ "$asked" -lt "$written" ] && [ "$held" -lt "$written" ] && [ "$written" -lt "$closed" ] ||
        fail "not asked, written, closed in this order (lines $asked, $written, $closed)"
else
    if [ -n "$written_shot" ]; then
        wait_for 'sig_FwDownloaded' 120
        sleep 2
        VIRTUAL_UNIT_DIR="$bus" "$control" state "$serial" | grep -qx dfu &&
            fail "the unit was back before the picture"
        /usr/bin/python3 - "$written_shot" <<'PY'
import os, sys
from PIL import ImageGrab
ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(sys.argv[1])
PY
        echo "--- written: saved $written_shot"
    fi
    wait_for 'SM_B: entered B6' 180
    echo "--- B6: Done"

    # Closing the window as a user would: taskkill without /F asks its windows to close.
    wine taskkill /IM "$(basename "$program")" >/dev/null 2>&1 || true
    expect_exit "$pid" 200 0 "when its window was closed"
fi
tr -d '\r' <"$log" | grep -q "app.exec() returns:  0" || fail "no clean shutdown in the log"
wineserver -w

size=$(stat -c %s "$firmware")
VIRTUAL_UNIT_DIR="$bus" "$control" dump "$serial" flash "$work/flash.bin" --length "$size"
cmp "$work/flash.bin" "$firmware" || fail "the unit's flash differs from the embedded image"
echo "flash equals the image ($size bytes)"
echo PASS
