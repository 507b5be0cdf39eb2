#!/usr/bin/env bash
# Builds dfu-util 0.9 from its tagged source, the version whose -V banner the
# program's self-test expects, and prints the path of the built tool. Debian 12
# ships only 0.11; this is how the tests are run against 0.9 (docs/virtual-unit.md).
#
#   scripts/build-dfu-util.sh              build once, print .../bin/dfu-util
#   scripts/build-dfu-util.sh TARBALL      the same from another source tarball
#
# Without an argument the source is dfu-util-0.9.tar.gz in ../shared/third-party
# beside the clone. The tool is built out of tree into VANTORA_CACHE (default
# /var/cache/vantora), in a directory keyed by the tarball's sha256, so a second
# run or a second clone on the same machine reuses it; a clone without the source
# beside it takes a 0.9 finished there before. Only the path goes to standard
# output, and nothing when there is no tool: the message on standard error says
# where the source was looked for and what to pass.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${VANTORA_CACHE:-/var/cache/vantora}"
if [ $# -gt 1 ]; then
    echo "build-dfu-util.sh: at most one argument, the source tarball" >&2
    exit 2
fi

# Whether a file is a finished 0.9 build: it runs and its banner says so.
is_dfu_util_09() {
    [ -f "$1" ] && [ -x "$1" ] && [ "$("$1" -V 2>/dev/null | head -1)" = "dfu-util 0.9" ]
}

if [ $# -eq 1 ]; then
    tarball="$1"
    if [ ! -f "$tarball" ]; then
        echo "build-dfu-util.sh: no dfu-util source at $tarball" >&2
        exit 1
    fi
else
    beside="$(cd "$root/.." && pwd)/shared/third-party/dfu-util-0.9.tar.gz"
    tarball="$beside"
    if [ ! -f "$tarball" ]; then
        # The newest 0.9 that a clone with the source built into this cache.
        built=""
        for candidate in "$cache"/dfu-util-0.9-*/bin/dfu-util; do
            if is_dfu_util_09 "$candidate" && { [ -z "$built" ] || [ "$candidate" -nt "$built" ]; }; then
                built="$candidate"
            fi
        done
        if [ -n "$built" ]; then
            echo "build-dfu-util.sh: no source at $beside; using the dfu-util 0.9 built before in $cache" >&2
            echo "$built"
            exit 0
        fi
        {
            echo "build-dfu-util.sh: no dfu-util 0.9 source, and none built before."
            echo "  Looked for the source beside the clone: $beside"
            echo "  Looked for a finished build in VANTORA_CACHE: $cache/dfu-util-0.9-*/bin/dfu-util"
            echo "  Get the tagged source of dfu-util 0.9 (dfu-util-0.9.tar.gz) and pass its path:"
            echo "    scripts/build-dfu-util.sh /path/to/dfu-util-0.9.tar.gz"
        } >&2
        exit 1
    fi
fi

key="$(sha256sum "$tarball" | cut -c1-16)"
name="$(basename "$tarball" .tar.gz)"
prefix="$cache/$name-$key"
tool="$prefix/bin/dfu-util"
if [ -x "$tool" ]; then
    echo "$tool"
    exit 0
fi

# autotools and libusb's headers come from Debian's packages.
"$root/scripts/setup.sh" >&2

mkdir -p "$cache"
scratch="$(mktemp -d "$cache/.dfu-util-build.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
printf '=== Building %s into %s (%s)\n' "$name" "$prefix" "$(date +%T)" >&2
tar -xzf "$tarball" -C "$scratch"
source="$(find "$scratch" -mindepth 1 -maxdepth 1 -type d | head -1)"
(
    cd "$source"
    # The tag carries no generated files: autogen.sh is autoreconf.
    autoreconf -fi >/dev/null 2>&1 || autoreconf -fi
    mkdir -p "$scratch/build"
    cd "$scratch/build"
    # No RPATH and the system's libusb found through pkg-config, like Debian's own
    # build: the virtual unit's stand-in replaces it through LD_LIBRARY_PATH.
    "$source/configure" --prefix="$prefix" --disable-silent-rules >configure.log 2>&1 ||
        { cat configure.log; exit 1; }
    make -j"$(nproc)" >make.log 2>&1 || { cat make.log; exit 1; }
    make install DESTDIR="$scratch/root" >>make.log 2>&1 || { cat make.log; exit 1; }
) >&2
built="$scratch/root$prefix"
cp "$source/COPYING" "$built/COPYING"
banner="$("$built/bin/dfu-util" -V | head -1)"
if [ "$banner" != "dfu-util 0.9" ] && [ "$name" = "dfu-util-0.9" ]; then
    echo "build-dfu-util.sh: the built tool says \"$banner\", not \"dfu-util 0.9\"" >&2
    exit 1
fi
# Renamed into place whole, so an interrupted build is never taken for a finished
# one; a second run that finished first wins.
if ! mv -T "$built" "$prefix" 2>/dev/null && [ ! -x "$tool" ]; then
    echo "build-dfu-util.sh: cannot put the build into $prefix" >&2
    exit 1
fi
echo "$tool"
