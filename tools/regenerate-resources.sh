#!/bin/sh
# Regenerates the demo release inputs with their generators.
#
# Usage: tools/regenerate-resources.sh [OUTPUT_DIRECTORY]
#
# Without an argument the files in resources/ are rewritten; with one, the
# fresh files go there instead (to compare them with the committed ones, for
# instance). The generators are deterministic: an unchanged tree reproduces
# every file byte for byte. Needs Debian's python3-pil, python3-fonttools and
# fonts-cantarell (the picture's text is set in resources/VantoraSans-*.otf).
set -eu

tools="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$tools/../resources}"
mkdir -p "$out"
python=/usr/bin/python3

"$python" "$tools/make_settings_gui.py" "$out/settings_GUI.json"
"$python" "$tools/make_firmware_image.py" "$out/firmware.bin"
"$python" "$tools/make_dfuse_container.py" "$out/firmware.bin" "$out/firmware.dfu"
"$python" "$tools/make_fonts.py" "$out"
"$python" "$tools/make_background.py" "$out/background.jpg"
"$python" "$tools/make_background.py" --scale 2 "$out/background@2x.jpg"
