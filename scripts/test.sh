#!/usr/bin/env bash
# Builds everything and runs every test.
#
#   scripts/test.sh                  build into build/ and run the whole suite
#   scripts/test.sh --reliability    then also the longer checks (what CI runs):
#       the whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#       (build-asan/), the flow and end-to-end tests built with ThreadSanitizer
#       (build-tsan/), each fuzz target briefly (build-fuzz/) and a short soak of
#       upgrades against the virtual unit, the virtual-unit and end-to-end tests
#       with dfu-util 0.9 built from its shipped source (build-dfu09/,
#       scripts/build-dfu-util.sh), and the Windows build with its tests under Wine
#       (build-windows/, scripts/build-windows.sh), and the release outputs built
#       twice and compared (scripts/check-reproducible.sh). Any sanitizer report
#       fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
reliability=0
for argument in "$@"; do
    case "$argument" in
        --reliability) reliability=1 ;;
        *) echo "test.sh: unknown option $argument (only --reliability)" >&2; exit 2 ;;
    esac
done

jobs="$(nproc)"
"$root/scripts/build.sh"
if [ "$reliability" -eq 0 ]; then
    cd "$root/build"
    exec ctest --output-on-failure --parallel "$jobs"
fi

# With --reliability every check runs even when one before it failed, so that one
# run shows all that is wrong; the exit code is 1 if any failed.
passed=0
failed=()
check() {
    local name="$1"; shift
    printf '\n=== %s (%s)\n' "$name" "$(date +%T)"
    if "$@"; then
        passed=$((passed + 1))
    else
        failed+=("$name")
        echo "=== FAILED: $name"
    fi
}

# Tests run under ThreadSanitizer: the worker thread and the flow machine, and
# every test that starts the built program.
tsan_tests='^(test_sm_a|test_sm_b|test_flow|test_startup|test_program|test_e2e|test_faultmatrix)$'

# ThreadSanitizer's runtime cannot map its shadow memory on kernels that randomise
# addresses with more bits (vm.mmap_rnd_bits 32); without randomisation it always can.
ctest_prefix=(env)

# Runs ctest in a sanitizer build with every report written to a file, so that a
# report from a child process (the program a test starts) fails the step too.
sanitized_ctest() {
    local build="$1"; shift
    local reports="$build/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    local ok=0
    (cd "$build" && "${ctest_prefix[@]}" ctest --output-on-failure --parallel "$jobs" "$@") || ok=1
    if [ -n "$(ls -A "$reports")" ]; then
        echo "Sanitizer reports:" >&2
        for report in "$reports"/*; do
            echo "--- $report" >&2
            head -60 "$report" >&2
        done
        ok=1
    fi
    return $ok
}

normal_suite() {
    (cd "$root/build" && ctest --output-on-failure --parallel "$jobs")
}

asan_suite() {
    cmake -S "$root" -B "$root/build-asan" -G Ninja -DSANITIZE=address,undefined >/dev/null || return 1
    cmake --build "$root/build-asan" --parallel "$jobs" || return 1
    (
        reports="$root/build-asan/sanitizer-reports"
        # The slow unwinder walks through Qt's frames, so that the suppressions can
        # name Qt's own functions (tests/lsan.supp). The leak checker's own tracking of
        # dynamic thread-local storage reads a range this glibc has moved on once a
        # process has loaded enough of it (its tracer crashes at exit, "Tracer caught
        # signal 11"), so it is left out; the static TLS is still scanned.
        export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:intercept_tls_get_addr=0:log_path=$reports/asan:log_exe_name=1"
        export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan:log_exe_name=1"
        sanitized_ctest "$root/build-asan"
    )
}

tsan_tests() {
    cmake -S "$root" -B "$root/build-tsan" -G Ninja -DSANITIZE=thread >/dev/null || return 1
    local targets
    mapfile -t targets < <(cd "$root/build-tsan" && ctest -N -R "$tsan_tests" | sed -n 's/^ *Test *#[0-9]*: //p')
    cmake --build "$root/build-tsan" --parallel "$jobs" --target "${targets[@]}" vantora-upgrade || return 1
    (
        reports="$root/build-tsan/sanitizer-reports"
        export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:history_size=4:log_path=$reports/tsan:log_exe_name=1"
        export G_SLICE=always-malloc
        if setarch "$(uname -m)" -R true 2>/dev/null; then
            ctest_prefix=(setarch "$(uname -m)" -R)
        fi
        sanitized_ctest "$root/build-tsan" -R "$tsan_tests"
    )
}

# dfu-util 0.9, the version whose banner the self-test expects, built from the
# source shipped beside the clone and embedded in a build of its own, so that the
# self-test says "as expected" and every tool run of the program is 0.9's. Only
# the tests that run the real tool, and what they need, are built.
dfu09_named_tests='^(test_e2e|test_faultmatrix|test_startup|test_dfulist_realtool|test_resource_download)$'
dfu09_tests() {
    local build="$root/build-dfu09" tool started=$SECONDS
    tool="$("$root/scripts/build-dfu-util.sh")" || return 1
    echo "dfu-util 0.9: $tool"
    cmake -S "$root" -B "$build" -G Ninja -DDFU_UTIL_EXECUTABLE="$tool" -DVIRTUAL_UNIT_DFU_UTIL="$tool" \
        >/dev/null || return 1
    local tests
    mapfile -t tests < <(cd "$build" && { ctest -N -L virtual-unit; ctest -N -R "$dfu09_named_tests"; } |
        sed -n 's/^ *Test *#[0-9]*: //p' | sort -u)
    cmake --build "$build" --parallel "$jobs" --target "${tests[@]}" vantora-upgrade || return 1
    local pattern ok=0
    pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
    (cd "$build" && ctest --output-on-failure --parallel "$jobs" -R "$pattern") || ok=1
    echo "dfu-util 0.9 step: $((SECONDS - started)) s"
    return $ok
}

check "Whole suite" normal_suite
check "AddressSanitizer + UndefinedBehaviorSanitizer: whole suite" asan_suite
check "ThreadSanitizer: flow and end-to-end tests" tsan_tests
check "Fuzz targets, 15 s each" "$root/scripts/fuzz.sh" --seconds 15
check "Soak: 10 upgrade cycles against the virtual unit" "$root/scripts/soak.sh" --cycles 10 --build "$root/build"
check "dfu-util 0.9: virtual-unit and end-to-end tests" dfu09_tests
check "Windows: cross build, installer and tests under Wine" "$root/scripts/build-windows.sh" --test
# Two builds of this commit in two other folders give the same .deb, zip and setup
# (and, signed, the same once the signatures are removed).
check "Reproducible release: .deb, Windows zip and setup built twice" "$root/scripts/check-reproducible.sh"

echo
for name in "${failed[@]}"; do
    echo "failed: $name"
done
echo "checks: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
