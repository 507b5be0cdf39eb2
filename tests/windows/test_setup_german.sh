#!/usr/bin/env bash
# Setup and the installed program for a user whose Windows speaks German, under
# Wine (its locale from LANG) on a virtual X display: each page of setup is
# pictured and read back with tesseract (German data), which must find German
# texts (MUI2's own and setup's); the Start-menu entry with the log window has
# its German name; the program that the finish page's "Jetzt starten" starts
# shows its window in German, read back the same way. A silent uninstall removes
# the German entry too.
#
#   test_setup_german.sh SETUP STANDIN_PNPUTIL PICTURE_DIR
#
# SETUP: the setup built with the driver package and its page trace;
# STANDIN_PNPUTIL: a pnputil.exe that only records its calls (Wine installs no
# drivers). PICTURE_DIR: where the pictures of
# the pages and the window (setup-de-*.png) are saved.
set -euo pipefail
setup="$1"
standin="$2"
pictures="$3"
here="$(cd "$(dirname "$0")" && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$setup" ] || fail "no setup at $setup"
[ -f "$standin" ] || fail "no stand-in pnputil at $standin"
[ -n "${DISPLAY:-}" ] || fail "no DISPLAY: run under xvfb-run"
command -v xdotool >/dev/null || fail "xdotool is missing"
command -v tesseract >/dev/null || fail "tesseract is missing"
tesseract --list-langs 2>/dev/null | grep -qx deu || fail "tesseract has no German data (tesseract-ocr-deu)"

# The user's language, as Wine takes it for the display language.
export LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8
# shellcheck source=tests/windows/winetest.sh
source "$here/winetest.sh"
new_wine_prefix vantora-setup-german
unset WINEPATH
wineboot -i >/dev/null 2>&1
wineserver -w

product="Vantora Firmware Upgrade Tool"
drive_c="$WINEPREFIX/drive_c"
installed="$drive_c/Program Files/$product"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/$product"
cp "$standin" "$drive_c/windows/system32/pnputil.exe"
temp_dir="$drive_c/users/$(id -un)/Temp"
pages="$temp_dir/vantora-setup-pages.txt"
rm -f "$pages"

shown() { [ -f "$pages" ] && tr -d '\r' <"$pages" | grep -qx "$1"; }
# Setup's window, whatever its title says in the user's language.
setup_window() { xdotool search --onlyvisible --pid "$setup_pid" 2>/dev/null | tail -1 || true; }
press() {
    [ -n "$1" ] || return 0
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    sleep 0.3
    xdotool key "$2"
}
# Waits for page NAME, reads it back for the PHRASES, and answers it with KEY.
# With $first set, presses that key before reading the page.
first=""
page() {
    local name="$1" answer="$2"
    shift 2
    for _ in $(seq 1 600); do
        shown "$name" && break
        kill -0 "$setup_pid" 2>/dev/null || fail "setup ended before its $name page"
        sleep 0.1
    done
    shown "$name" || fail "setup did not show its $name page"
    sleep 1
    local window
    window="$(setup_window)"
    [ -n "$window" ] || fail "no window for the $name page"
    if [ -n "$first" ]; then
        press "$window" "$first"
        sleep 1
    fi
    "$here/read_screen.py" "$window" deu "$pictures/setup-de-$name.png" "$@" ||
        fail "the $name page is not in German"
    [ -n "$answer" ] || return 0
    # A key that reaches X before Wine has moved its focus is lost: again while the
    # page stays.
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

echo "--- setup page by page in German"
wine "$setup" &
setup_pid=$!
page welcome Return "Willkommen zur Installation" "Blitzgenerators" "Klicken Sie auf Weiter"
page licence Return "Lizenzabkommen"
page folder Return "Zielverzeichnis auswählen"
page components Return "Komponenten auswählen" "Programm" \
    "USB-Treiber für den Update-Modus des Geräts" "Verknüpfung auf dem Desktop"
page progress ""
# The focus frame of the check box hides its text from tesseract: Tab moves the
# focus to Fertigstellen, which Return then presses.
first=Tab
page finish Return "Jetzt starten" "Klicken Sie auf Fertigstellen"
wait "$setup_pid" || fail "setup ended with an error"

echo "--- the Start-menu entries"
[ -f "$menu/$product.lnk" ] || fail "no Start-menu entry"
[ -f "$menu/$product (Protokollfenster).lnk" ] || { ls "$menu" >&2; fail "no German Start-menu entry with the log window"; }

echo "--- the program Jetzt starten started, in German"
window=""
for _ in $(seq 1 900); do
    window="$(xdotool search --onlyvisible --name "^$product\$" 2>/dev/null | head -1 || true)"
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || fail "no program window after Fertig stellen with Jetzt starten"
# The first search finds the window before it has drawn its texts.
ok=""
for _ in 1 2 3 4 5 6; do
    sleep 3
    if "$here/read_screen.py" "$window" deu "$pictures/setup-de-program.png" \
        "Netzkabel abziehen" "2 Minuten warten" "USB-Kabel einstecken" \
        "Mit diesen Schritten aktualisieren Sie Ihr Produkt"; then
        ok=1
        break
    fi
done
[ -n "$ok" ] || fail "the installed program's window is not in German"
xdotool windowclose "$window" 2>/dev/null || true
wineserver -k || true
wineserver -w

echo "--- silent uninstall"
wine "$installed/uninstall.exe" /S
wineserver -w
for _ in $(seq 1 100); do
    [ -e "$menu" ] || break
    sleep 0.1
done
[ ! -e "$menu" ] || { ls "$menu" >&2; fail "Start-menu entries left"; }
echo "setup and the program in German: ok"
