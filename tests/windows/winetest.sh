# Sourced by the Wine test scripts. Each calls `fail` with its own message.
# shellcheck shell=bash

# A private Wine prefix in a new scratch folder, $work; both are removed at exit.
#   new_wine_prefix NAME
new_wine_prefix() {
    work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
    export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
    trap remove_wine_prefix EXIT
}
remove_wine_prefix() {
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    rm -rf "$work"
}

# A Linux path as Wine's Z: drive sees it.
windows_path() { local path="$1"; printf 'Z:%s' "${path//\//\\}"; }

# Waits up to TENTHS tenths of a second for the program PID to end (WHEN says what
# should have ended it), then for its exit code to be EXPECTED.
#   expect_exit PID TENTHS EXPECTED WHEN
expect_exit() {
    local pid="$1" tenths="$2" expected="$3" when="$4" status=0
    for _ in $(seq 1 "$tenths"); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && fail "the program did not end $when"
    wait "$pid" || status=$?
    [ "$status" -eq "$expected" ] || fail "exit code $status, not $expected"
}
