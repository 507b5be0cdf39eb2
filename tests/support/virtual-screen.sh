#!/bin/sh
# Runs a GUI test on a virtual X server of its own: virtual-screen.sh WIDTHxHEIGHT
# [--window-manager] PROGRAM [ARGUMENT...]. With --window-manager, openbox frames
# the test's windows as a desktop would. The test's temporary files, and the X
# server's, stay in a folder of their own that is removed afterwards.
set -u
size=$1
shift
manager=
if [ "${1:-}" = "--window-manager" ]; then
    manager=openbox
    shift
fi
dir=$(mktemp -d) || exit 1
export TMPDIR="$dir" HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
    XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data"
chmod 700 "$dir"
if [ -n "$manager" ]; then
    # The window manager runs beside the test and ends with it.
    # shellcheck disable=SC2016 # expanded by the inner shell
    xvfb-run -a -s "-screen 0 ${size}x24" /bin/sh -c \
        'openbox --sm-disable >/dev/null 2>&1 & manager=$!
        # Windows shown before the manager runs would be framed only later, if at all.
        tries=0
        until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
            tries=$((tries + 1)); [ $tries -gt 300 ] && break; sleep 0.1
        done
        "$@"; status=$?; kill $manager; wait $manager 2>/dev/null; exit $status' \
        test "$@"
else
    xvfb-run -a -s "-screen 0 ${size}x24" "$@"
fi
status=$?
rm -rf "$dir"
exit $status
