#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine, headless unless told
# otherwise: what ctest and the Windows tests use to start programs.
#
#   scripts/wine-run.sh [--dll-dir DIR]... PROGRAM [ARGUMENT]...
#
# DLLs are looked up in the DIRs (Qt's and the MinGW runtime's). The Wine prefix
# is VANTORA_WINEPREFIX when set (shared by a whole test run, created before it);
# else a fresh one in a temporary directory, with a home folder of its own there,
# removed when the program has ended. Wine's menu builder never runs.
# Wine hands no QT_* variable to the program, but strips a leading WINE from
# WINEQT_*: so each QT_* variable is passed on that way.
set -euo pipefail
dll_dirs=()
while [ $# -gt 0 ]; do
    case "$1" in
        --dll-dir) dll_dirs+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: wine-run.sh [--dll-dir DIR]... PROGRAM [ARGUMENT]..." >&2; exit 2; }

own_prefix=""
if [ -n "${VANTORA_WINEPREFIX:-}" ]; then
    export WINEPREFIX="$VANTORA_WINEPREFIX"
else
    own_prefix="$(mktemp -d "${TMPDIR:-/tmp}/vantora-wine.XXXXXX")"
    export WINEPREFIX="$own_prefix/prefix"
    # Wine links the profile's folders to the home folder's and writes its menus and
    # file types there: a home of its own keeps the build machine's untouched.
    mkdir "$own_prefix/home"
    export HOME="$own_prefix/home"
    unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME
fi
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompt when the prefix is created, and no menu builder
# (its desktop entries and icons would land in the home folder).
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=d;mshtml=d};winemenubuilder.exe=d"

windows_path() { local path="$1"; printf 'Z:%s' "${path//\//\\}"; }
path=""
for dir in "${dll_dirs[@]}"; do
    path="${path:+$path;}$(windows_path "$dir")"
done
export WINEPATH="${path}${WINEPATH:+;$WINEPATH}"

while IFS='=' read -r name _; do
    [ -n "$name" ] && export "WINE$name=${!name}"
done < <(env | grep -E '^QT_[A-Za-z0-9_]*=' || true)
# The Windows build has no xcb; on a display it uses its own platform through Wine.
platform="${WINEQT_QPA_PLATFORM:-offscreen}"
[ "$platform" = xcb ] && platform=windows
export WINEQT_QPA_PLATFORM="$platform"
# The offscreen platform finds no fonts on Windows without a font folder; Qt's
# messages and QtTest's output go to the debugger channel unless told otherwise.
export WINEQT_QPA_FONTDIR="${WINEQT_QPA_FONTDIR:-$(windows_path /usr/share/fonts/truetype/dejavu)}"
export WINEQT_FORCE_STDERR_LOGGING=1

status=0
wine "$@" || status=$?
if [ -n "$own_prefix" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    rm -rf "$own_prefix"
fi
exit "$status"
