#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time from its seed corpus in fuzz/corpus/.
#
#   scripts/fuzz.sh [--seconds N] [--build DIR] [--jobs N] [TARGET...]
#
# --seconds  time per target (default 60)
# --build    build directory (default build-fuzz)
# TARGET     otpinfo, fwinfo, dfulist, guisettings (default: all)
#
# Prints one line per target with its executions and findings, and exits 1 when
# any target found a crash, a leak, a time-out or ran out of memory. Findings are
# kept as <build>/fuzz-findings/<target>/crash-* and so on: copy each into the
# unit tests as a fixture.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=60
build="$root/build-fuzz"
jobs="$(nproc)"
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --build) build="$(realpath -m "$2")"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    targets=(otpinfo fwinfo dfulist guisettings)
fi

# clang and its libFuzzer runtime come from Debian's packages like everything else.
"$root/scripts/setup.sh"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVANTORA_FUZZ=ON -DSANITIZE=address,undefined -DBUILD_TESTING=OFF >"$build/fuzz-configure.log" 2>&1 \
    || { cat "$build/fuzz-configure.log"; exit 1; }
cmake --build "$build" --target fuzzers --parallel "$jobs" >"$build/fuzz-build.log" 2>&1 \
    || { tail -50 "$build/fuzz-build.log"; exit 1; }

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan-fuzz.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The settings target rewrites its input file for every run; in memory that is
# twenty times faster than on disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

status=0
total_runs=0
printf '%-12s %8s %12s %9s %8s\n' target seconds executions corpus findings
for target in "${targets[@]}"; do
    binary="$build/fuzz/fuzz_$target"
    seeds="$root/fuzz/corpus/$target"
    [ -x "$binary" ] || { echo "fuzz.sh: no target $target" >&2; exit 2; }
    [ -d "$seeds" ] || { echo "fuzz.sh: no seeds in $seeds" >&2; exit 2; }
    corpus="$build/fuzz-corpus/$target"
    findings="$build/fuzz-findings/$target"
    # Findings of an earlier run are moved aside so that each line counts this run only.
    if [ -d "$findings" ] && [ -n "$(ls -A "$findings")" ]; then
        rm -rf "$findings.previous"
        mv "$findings" "$findings.previous"
    fi
    mkdir -p "$corpus" "$findings"
    cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
    log="$build/fuzz-$target.log"
    common=(-timeout=10 -rss_limit_mb=2048 -max_len=4096 -artifact_prefix="$findings/")
    # Qt's JSON parser leaks on duplicate keys (suppressed, see tests/lsan-fuzz.supp),
    # and checking each such input for leaks while fuzzing costs 95 % of the time.
    # The settings target therefore fuzzes without the per-input leak check and
    # then replays its whole corpus once with it.
    leaks_while_fuzzing=1
    [ "$target" = guisettings ] && leaks_while_fuzzing=0
    # Exit code 0 or libFuzzer's own error code; the findings directory tells which.
    set +e
    "$binary" "$corpus" -max_total_time="$seconds" -detect_leaks="$leaks_while_fuzzing" \
        -print_final_stats=1 "${common[@]}" >"$log" 2>&1
    code=$?
    if [ "$code" -eq 0 ] && [ "$leaks_while_fuzzing" -eq 0 ]; then
        "$binary" "$corpus" -runs=0 -detect_leaks=1 "${common[@]}" >"$log.replay" 2>&1
        code=$?
    fi
    set -e
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    runs="${runs:-0}"
    found="$(find "$findings" -type f | wc -l)"
    if [ "$code" -ne 0 ] && [ "$found" -eq 0 ]; then
        # The target died without leaving an input behind (a fault in start-up).
        found=1
    fi
    printf '%-12s %8s %12s %9s %8s\n' "$target" "$seconds" "$runs" "$(find "$corpus" -type f | wc -l)" "$found"
    total_runs=$((total_runs + runs))
    if [ "$found" -ne 0 ]; then
        status=1
        echo "--- $target: see $log and $findings" >&2
        grep -m1 -A30 'ERROR:\|runtime error' "$log" >&2 || tail -30 "$log" >&2
    fi
done
echo "fuzz: ${#targets[@]} targets, $total_runs executions, $([ $status -eq 0 ] && echo no || echo some) findings"
exit $status
