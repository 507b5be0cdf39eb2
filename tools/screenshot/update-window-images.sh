#!/bin/sh
# Regenerates docs/window.png, docs/window-simulator.png and the pictures of the
# states that come from the program's surroundings (docs/windows-no-driver.png,
# docs/state-wrong-driver.png, state-write-still-running.png, state-tool-cannot-run.png,
# state-simulator-not-installed.png): builds the screenshot program, shows the window
# on a virtual X server at 96 DPI, and copies the grabs.
# Usage: tools/screenshot/update-window-images.sh [BUILD_DIRECTORY]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$root/build"}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target ui_window_screenshot
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" \
    "$build/tests/ui/ui_window_screenshot" "$out"
cp "$out/window.png" "$out/window-simulator.png" "$out/windows-no-driver.png" "$out"/state-*.png "$root/docs/"
echo "updated $root/docs/window.png, window-simulator.png, windows-no-driver.png and $(ls "$out"/state-*.png | wc -l) state pictures"
