#!/bin/sh
# Regenerates docs/flow-b2.png, docs/flow-b3.png, docs/flow-b6.png and docs/flow-log.png:
# walks an upgrade through the simulator on a virtual X server and grabs the window
# when the upgrade is offered, while the firmware is written, when it is confirmed,
# and with the log dialog beside it.
# Usage: tools/screenshot/flow-images.sh [BUILD_DIRECTORY]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$root/build"}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target test_program
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
TMPDIR=$out QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1400x900x24 -dpi 96" \
    "$build/tests/program/test_program" --screenshot "$out"
cp "$out/flow-b2.png" "$out/flow-b3.png" "$out/flow-b6.png" "$out/flow-log.png" "$root/docs/"
echo "updated $root/docs/flow-b2.png, flow-b3.png, flow-b6.png and flow-log.png"
