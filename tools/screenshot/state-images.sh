#!/bin/sh
# Regenerates docs/state-*.png: the window in each state that "What the window tells
# you" in docs/technicians.md lists, taken on virtual units (the real dfu-util, the chip's
# timing where a write is seen) on a virtual X server. state-NAME.png is the main
# window at 96 DPI, state-NAME-log.png the window with the log dialog beside it at
# 192 DPI. Takes about five minutes.
# Usage: tools/screenshot/state-images.sh [BUILD_DIRECTORY]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$root/build"}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target test_e2e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/tmp" "$out/home"
status=0
shoot() {
    screen=$1
    shift
    TMPDIR=$out/tmp HOME=$out/home XDG_CONFIG_HOME=$out/home/.config XDG_CACHE_HOME=$out/home/.cache \
        QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none \
        xvfb-run -a -s "-screen 0 $screen" "$build/tests/e2e/test_e2e" --state-screenshots "$out" "$@" \
        || status=1
}
shoot "1400x900x24 -dpi 96"
shoot "1400x900x24 -dpi 96" --closing
shoot "2800x1400x24 -dpi 192" --with-log
shoot "2800x1400x24 -dpi 192" --with-log --closing
cp "$out"/state-*.png "$root/docs/"
echo "updated $(ls "$out"/state-*.png | wc -l) images in $root/docs/"
if [ "$status" != 0 ]; then
    echo "some checks failed: see above" >&2
    exit 1
fi
