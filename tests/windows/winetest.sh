# Sourced by the Wine test scripts. Each calls `fail` with its own message.
# shellcheck shell=bash

# The folders of the desktop's menus, icons and file types below a home folder:
# where Wine's menu builder would put the entries of what a program installs.
desktop_entry_folders=(.local/share/applications .local/share/icons .local/share/desktop-directories
    .local/share/mime .config/menus)

# A private Wine prefix in a new scratch folder, $work; both are removed at exit.
# Wine runs with a home folder of its own there ($work/home), and without its menu
# builder, so that nothing a test installs reaches the build machine's desktop.
#   new_wine_prefix NAME
new_wine_prefix() {
    work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
    mkdir "$work/home"
    export HOME="$work/home"
    unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME
    export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d"
    trap remove_wine_prefix EXIT
}

# Fails when Wine has put a desktop entry, icon or file type into the home folder.
check_no_desktop_entries() {
    local folder found=""
    for folder in "${desktop_entry_folders[@]}"; do
        if [ -e "$HOME/$folder" ]; then found="$found $(find "$HOME/$folder" | head -5 | tr '\n' ' ')"; fi
    done
    [ -z "$found" ] || fail "desktop entries written into the home folder:$found"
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
