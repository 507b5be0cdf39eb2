#!/usr/bin/env bash
# Builds the program and starts it.
#
# By default the program runs against a virtual unit: the real dfu-util, embedded
# in the program, talks to an emulated STM32 bootloader holding an older firmware
# revision (C1). Click the install button; the unit restarts and comes back into
# DFU mode by itself after a few seconds, is verified, and the window says
# "Done. Disconnect USB cable.".
#
#   scripts/start.sh [PROGRAM OPTIONS]              on the virtual unit
#   scripts/start.sh --real-unit [PROGRAM OPTIONS]  on a unit connected over USB
#   scripts/start.sh -s [PROGRAM OPTIONS]           on the simulator, from its default unit
#
# Program options: -l log window (Ctrl+L shows it), -s simulator mode.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"

if [ "${1:-}" = "--real-unit" ]; then
    shift
    exec "$root/build/vantora-upgrade" "$@"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: running without a window (offscreen). Stop it with Ctrl+C." >&2
    export QT_QPA_PLATFORM=offscreen
fi

# Simulator mode: the simulated unit, not the virtual one. It keeps its configuration
# between runs, so each start begins from the default (a Halo-7 on revision C1).
for argument in "$@"; do
    case "$argument" in
        -s|--use-simulator|-[a-zA-Z]*s*)
            "$root/simulator/dfu-util_simulator.sh" --dfu-util-command setup_prepared_config older_revision
            echo "Simulated unit: Halo-7 on firmware C1 (the default configuration)" >&2
            exec "$root/build/vantora-upgrade" "$@"
            ;;
    esac
done

unit_dir="${XDG_RUNTIME_DIR:-/tmp}/vantora-virtual-unit-$(id -u)"
rm -rf "$unit_dir"
mkdir -p -m 700 "$unit_dir"
older_image="$unit_dir/firmware-C1.bin"
/usr/bin/python3 "$root/tools/make_firmware_image.py" --revision C1 "$older_image"

control="$root/build/virtual-unit/virtual-unit"
export VIRTUAL_UNIT_DIR="$unit_dir"
"$control" create 3276387B3034 --otp-type 3 --firmware "$older_image" --timing realistic --reenter-after 4
echo "Virtual unit 3276387B3034 (Halo-7, firmware C1) is in DFU mode; its state is in $unit_dir" >&2

export LD_LIBRARY_PATH="$root/build/virtual-unit/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec "$root/build/vantora-upgrade" "$@"
