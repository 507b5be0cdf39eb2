#!/bin/sh
# Regenerates docs/lang-LANGUAGE-STATE.png: the window forced into each language it
# speaks besides English, at the offer, during the write, after the write and after
# a failed write, taken on virtual units (the real dfu-util, the chip's timing) on
# a virtual X server at 96 DPI. Takes about a minute per language, three at a time.
# Usage: tools/screenshot/language-images.sh [BUILD_DIRECTORY]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$root/build"}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target test_e2e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
shoot() {
    language=$1
    mkdir -p "$out/$language/tmp" "$out/$language/home"
    if TMPDIR=$out/$language/tmp HOME=$out/$language/home XDG_CONFIG_HOME=$out/$language/home/.config \
        XDG_CACHE_HOME=$out/$language/home/.cache QT_QPA_PLATFORM=xcb QT_XCB_GL_INTEGRATION=none \
        xvfb-run -a -s "-screen 0 1400x900x24 -dpi 96" \
        "$build/tests/e2e/test_e2e" --language-screenshots "$out" "$language" >"$out/$language.log" 2>&1; then
        :
    else
        echo "$language: some checks failed:" >&2
        grep FAILED "$out/$language.log" >&2 || tail -20 "$out/$language.log" >&2
        touch "$out/failed"
    fi
}
for group in "de fr es" "it ja zh_CN"; do
    for language in $group; do
        shoot "$language" &
    done
    wait
done
for state in offer writing written write-failed; do
    cp "$out"/lang-*-"$state".png "$root/docs/"
done
echo "updated $(find "$root/docs" -name "lang-*.png" | wc -l) images in $root/docs/"
if [ -e "$out/failed" ]; then
    exit 1
fi
