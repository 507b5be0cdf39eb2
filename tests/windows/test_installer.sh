#!/usr/bin/env bash
# The Windows installer under Wine on a virtual X display: a silent install puts the
# program, its DLLs and plugins into Program Files with two Start-menu entries and
# an uninstaller registered; the installed program starts on its own (no DLL from
# anywhere else), shows its window and ends cleanly when it is closed; a silent
# uninstall removes all of it, and has done so when it returns. Both end with exit
# code 0, also in a release with the driver package (against a stand-in pnputil).
# The portable zip holds the same folder.
#
#   test_installer.sh INSTALLER ZIP [SCREENSHOT]
#
# Run it under xvfb-run. SCREENSHOT: where to save a picture of the screen with the
# installed program's window. With VANTORA_SIGNING_CAFILE set (a signed release) the
# uninstaller setup wrote and the flashing tool the running program unpacked must
# carry signatures that verify against it. STANDIN_PNPUTIL: a stand-in for Windows'
# pnputil.exe (Wine has none), which a setup with the driver component runs.
set -euo pipefail
installer="$1"
zip="$2"
screenshot="${3:-}"
fail() { echo "FAIL: $*" >&2; [ -f "${log:-}" ] && cat "$log" >&2; exit 1; }
[ -f "$installer" ] || fail "no installer at $installer (build the windows-package target)"
[ -f "$zip" ] || fail "no zip at $zip"
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run under xvfb-run"

# shellcheck source=tests/windows/winetest.sh
source "$(dirname "$0")/winetest.sh"
new_wine_prefix vantora-installer
unset WINEPATH

wineboot -i >/dev/null 2>&1
wineserver -w

product="Vantora Firmware Upgrade Tool"
drive_c="$WINEPREFIX/drive_c"
installed="$drive_c/Program Files/$product"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VantoraFirmwareUpgradeTool'

system32="$drive_c/windows/system32"
if [ -n "${STANDIN_PNPUTIL:-}" ]; then
    cp "$STANDIN_PNPUTIL" "$system32/pnputil.exe"
fi

echo "--- silent install"
status=0
wine "$installer" /S || status=$?
wineserver -w
[ "$status" -eq 0 ] || fail "setup ended with exit code $status"
for file in vantora-upgrade.exe uninstall.exe Qt5Core.dll Qt5Gui.dll Qt5Widgets.dll \
    libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll platforms/qwindows.dll \
    imageformats/qjpeg.dll styles/qwindowsvistastyle.dll licenses/Qt-LICENSE.LGPL3.txt \
    translations/qtbase_de.qm translations/qtbase_ja.qm translations/qtbase_zh_CN.qm; do
    [ -f "$installed/$file" ] || fail "not installed: $file"
done
[ -f "$menu/$product.lnk" ] || fail "no Start-menu entry"
[ -f "$menu/$product (log window).lnk" ] || fail "no Start-menu entry with the log window"
check_no_desktop_entries
# A shortcut keeps its arguments in UTF-16.
/usr/bin/python3 -c 'import sys; sys.exit("-l".encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
    "$menu/$product (log window).lnk" || fail "the log-window entry does not pass -l"
/usr/bin/python3 -c 'import sys; sys.exit("-l".encode("utf-16-le") in open(sys.argv[1], "rb").read())' \
    "$menu/$product.lnk" || fail "the plain entry passes -l"
wine reg query "$key" /v UninstallString 2>/dev/null | grep -q 'uninstall.exe' || fail "no uninstaller registered"
# What Settings, Apps shows of it.
entry_value() { wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
[ -n "$(entry_value DisplayVersion)" ] || fail "no DisplayVersion in the uninstall entry"
[ "$(entry_value Publisher)" = Vantora ] || fail "no Publisher in the uninstall entry"
[[ "$(entry_value DisplayIcon)" == *'\vantora-upgrade.exe'* ]] || fail "no DisplayIcon in the uninstall entry"
size_kb=$(($(entry_value EstimatedSize)))
installed_kb=$(($(du -s -k "$installed" | cut -f1)))
[ "$size_kb" -gt $((installed_kb / 2)) ] && [ "$size_kb" -lt $((installed_kb * 2)) ] ||
    fail "EstimatedSize $size_kb KB, but $installed_kb KB installed"
verify_signature() {
    [ -n "${VANTORA_SIGNING_CAFILE:-}" ] || return 0
    osslsigncode verify -CAfile "$VANTORA_SIGNING_CAFILE" -in "$1" >"$work/verify.txt" 2>&1 ||
        { cat "$work/verify.txt" >&2; fail "no valid signature: $1"; }
    echo "signed: $(basename "$1")"
}
verify_signature "$installed/uninstall.exe"
echo "installed: $(cd "$installed" && find . -type f | wc -l) files"

echo "--- the portable zip holds the same folder"
unzip -q "$zip" -d "$work/zip"
diff <(cd "$installed" && find . -type f ! -name uninstall.exe | sort) \
    <(cd "$work/zip/$product" && find . -type f | sort) || fail "zip and installed folder differ"

echo "--- the installed program starts"
temp_dir="$drive_c/users/$(id -un)/Temp"
[ -d "$temp_dir" ] || temp_dir="$(find "$drive_c/users" -maxdepth 2 -name Temp -type d | head -1)"
log="$work/program.log"
WINEQT_FORCE_STDERR_LOGGING=1 WINEQT_LOGGING_RULES="default.debug=true" \
    wine "C:\\Program Files\\$product\\vantora-upgrade.exe" -l 2>"$log" &
program=$!
for _ in $(seq 1 600); do
    grep -q "Starting sm_A" "$log" 2>/dev/null && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
done
grep -q "Starting sm_A" "$log" || { cat "$log" >&2; fail "the installed program did not get through start-up"; }
tr -d '\r' <"$log" | grep -q "Compiled for platform (OS): windows with 'DEBUG' not defined" || fail "no Windows platform line"
tr -d '\r' <"$log" | grep -q 'Extracted  "dfu-util.exe"' || fail "the tool was not unpacked as dfu-util.exe"
workdirs=$(find "$temp_dir" -maxdepth 1 -name 'upgrade_*' -type d | wc -l)
[ "$workdirs" -eq 1 ] || fail "expected one working directory in the Windows temporary folder, found $workdirs"
verify_signature "$(find "$temp_dir" -maxdepth 2 -path '*/upgrade_*/dfu-util.exe' | head -1)"
sleep 2
if [ -n "$screenshot" ]; then
    /usr/bin/python3 - "$screenshot" <<'PY'
import os, sys
from PIL import ImageGrab
ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).save(sys.argv[1])
PY
    echo "screenshot: $screenshot"
fi
# Closing the window as a user would: taskkill without /F asks its windows to close.
wine taskkill /IM vantora-upgrade.exe >/dev/null 2>&1 || true
expect_exit "$program" 200 0 "when its window was closed"
tr -d '\r' <"$log" | grep -q "app.exec() returns:  0" || fail "no clean shutdown in the log"
[ "$(find "$temp_dir" -maxdepth 1 -name 'upgrade_*' | wc -l)" -eq 0 ] || fail "the working directory was left behind"

echo "--- silent uninstall"
status=0
wine "C:\\Program Files\\$product\\uninstall.exe" /S || status=$?
[ "$status" -eq 0 ] || fail "uninstall ended with exit code $status"
# When it returns, the uninstall has been done: only uninstall.exe itself (in use by
# the process that returned) and its folder go a moment later.
left="$(cd "$installed" 2>/dev/null && find . -mindepth 1 ! -name uninstall.exe | head -5 || true)"
[ -z "$left" ] || fail "uninstall returned before it had removed:$(tr '\n' ' ' <<<"$left")"
if wine reg query "$key" >/dev/null 2>&1; then
    fail "uninstall returned with the uninstaller still registered"
fi
[ ! -e "$menu" ] || fail "uninstall returned with the Start-menu entries still there"
wineserver -w
for _ in $(seq 1 100); do
    [ -e "$installed" ] || break
    sleep 0.1
done
[ ! -e "$installed" ] || { find "$installed" >&2; fail "files left in Program Files"; }
[ ! -e "$menu" ] || fail "Start-menu entries left"
if wine reg query "$key" >/dev/null 2>&1; then
    fail "the uninstaller is still registered"
fi
# The Start-menu entries stayed inside the prefix: none reached the desktop's menus.
check_no_desktop_entries
echo "PASS"
