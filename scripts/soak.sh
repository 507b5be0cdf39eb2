#!/usr/bin/env bash
# Soak: N complete upgrade cycles (default 100) of the program with its embedded
# dfu-util against a virtual unit in its fast timing, alternating the older and the
# current revision and re-plugging the unit (tests/reliability/soakdriver.cpp).
#
#   scripts/soak.sh [--cycles N] [--build DIR]
#
# --build  a configured build directory (default build/); the driver is built there.
#
# Prints cycles done, mismatches (a confirmed unit whose flash is not the image),
# leaked child processes, leaked working directories and the program's memory at
# the start and the end; exits 1 if any of them is wrong.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cycles=100
build="$root/build"
while [ $# -gt 0 ]; do
    case "$1" in
        --cycles) cycles="$2"; shift 2 ;;
        --build) build="$(realpath -m "$2")"; shift 2 ;;
        -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

if [ ! -f "$build/CMakeCache.txt" ]; then
    "$root/scripts/setup.sh"
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target vantora_soak --parallel "$(nproc)" >/dev/null
driver="$build/tests/reliability/vantora_soak"
lib="$(sed -n 's/^VIRTUAL_UNIT_LIBRARY_DIR:INTERNAL=//p' "$build/CMakeCache.txt")"

# A private temporary directory: whatever the program leaves behind is found there.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vantora-soak.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp" "$scratch/bus" "$scratch/runtime"
chmod 700 "$scratch/runtime"
report="$scratch/report.txt"

set +e
TMPDIR="$scratch/tmp" XDG_RUNTIME_DIR="$scratch/runtime" VANTORA_LOCK_DIR="$scratch/runtime/locks" \
    QT_QPA_PLATFORM=offscreen \
    VIRTUAL_UNIT_DIR="$scratch/bus" LD_LIBRARY_PATH="$lib" \
    "$driver" --cycles "$cycles" --report "$report" >"$scratch/cycles.log" 2>&1
code=$?
set -e
grep -E '^cycle [0-9]+ .*FAILED|^program:' "$scratch/cycles.log" | head -20 || true

value() { sed -n "s/^$1=//p" "$report" 2>/dev/null; }
if [ ! -s "$report" ]; then
    tail -40 "$scratch/cycles.log"
    echo "soak: the driver ended without a report (exit code $code)"
    exit 1
fi
# After the exit: the working directory gone, no process of the run left.
left_dirs="$(find "$scratch/tmp" -maxdepth 1 -name 'upgrade_*' | wc -l)"
left_processes=0
for cmdline in /proc/[0-9]*/cmdline; do
    pid="${cmdline#/proc/}"; pid="${pid%/cmdline}"
    [ "$pid" = "$$" ] && continue
    # A process may end between the listing and the read.
    if { tr '\0' ' ' <"$cmdline"; } 2>/dev/null | grep -q -F "$scratch/tmp/"; then
        echo "soak: left running: $pid $(tr '\0' ' ' <"$cmdline")"
        left_processes=$((left_processes + 1))
    fi
done
leaked_dirs=$(( $(value extra_working_directories) + left_dirs ))
leaked_children=$(( $(value leaked_children) + left_processes ))

echo "soak: cycles $(value cycles_done)/$(value cycles) done, failures $(value failures), mismatches $(value mismatches)"
echo "soak: downloads $(value downloads), confirmations $(value confirmations), $(value seconds) s"
echo "soak: leaked child processes $leaked_children, leaked working directories $leaked_dirs," \
     "embedded image unchanged $( [ "$(value image_unchanged)" = 1 ] && echo yes || echo no)"
echo "soak: memory (RSS) at start $(value rss_start_kib) KiB, at end $(value rss_end_kib) KiB, peak $(value peak_rss_kib) KiB"

if [ "$code" -ne 0 ] || [ "$leaked_dirs" -ne 0 ] || [ "$leaked_children" -ne 0 ]; then
    echo "soak: FAILED"
    exit 1
fi
echo "soak: passed"
