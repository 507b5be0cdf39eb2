#!/usr/bin/env bash
# Builds the Windows program on Debian: installs the mingw-w64 cross toolchain,
# Wine and NSIS, cross-builds Qt, libusb and dfu-util from Debian's own sources
# (once; kept in a cache outside the clone, keyed by source version and build
# options), then cross-builds the program into build-windows/.
#
#   scripts/build-windows.sh              build build-windows/vantora-upgrade.exe
#   scripts/build-windows.sh --test       and run its tests under Wine
#   scripts/build-windows.sh --throwaway-certificate [--test]
#                                         sign with a certificate made for this run
#
# It also makes the installer and the portable zip in build-windows/package/.
#
# VANTORA_CACHE (default /var/cache/vantora) holds the cross-built libraries;
# a second run, or a second clone on the same machine, reuses them.
#
# Signing: with VANTORA_SIGN_PKCS12 (a .p12/.pfx file) and VANTORA_SIGN_PASSWORD
# every shipped program and DLL, the embedded dfu-util.exe, the uninstaller and
# the installer are signed (VANTORA_SIGN_TIMESTAMP_URL adds a time stamp;
# VANTORA_SIGN_CAFILE is what the tests verify against, by default the system's
# CA bundle). With CI=true, VANTORA_THROWAWAY_CERTIFICATE=1 or
# --throwaway-certificate (and no VANTORA_SIGN_PKCS12), a self-signed certificate
# is made for the run instead. Without either the build is unsigned.
#
# VANTORA_WINDOWS_DRIVER_DIR: the folder with the signed driver package (.inf and
# .cat); the installer then has the driver component.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${VANTORA_CACHE:-/var/cache/vantora}"
jobs="${JOBS:-$(nproc)}"
build="$root/build-windows"
host=x86_64-w64-mingw32
run_tests=0
throwaway=0
if [ "${CI:-}" = true ] || [ "${VANTORA_THROWAWAY_CERTIFICATE:-0}" = 1 ]; then
    throwaway=1
fi
for argument in "$@"; do
    case "$argument" in
        --test) run_tests=1 ;;
        --throwaway-certificate) throwaway=1 ;;
        *) echo "build-windows.sh: unknown option $argument (--test, --throwaway-certificate)" >&2; exit 2 ;;
    esac
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

note() { printf '=== %s (%s)\n' "$*" "$(date +%T)"; }

install_packages() {
    local packages=(
        g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
        mingw-w64-x86-64-dev wine64 wine nsis zip unzip dpkg-dev cmake ninja-build file
        xvfb xauth x11-utils xdotool fonts-dejavu-core python3 python3-pil gcc libusb-1.0-0-dev
        osslsigncode openssl qttranslations5-l10n
    )
    local missing=() package
    for package in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    note "Installing ${missing[*]}"
    # Package lists older than the archive name files it no longer has: refresh once.
    $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get -o DPkg::Lock::Timeout=900 update -q &&
            $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"; }
}

# apt-get source needs deb-src entries. They are derived from the machine's own
# deb entries for its release (same archives and suites), so that no archive is
# named here.
source_list=/etc/apt/sources.list.d/vantora-deb-src.sources
ensure_sources() {
    if apt-cache showsrc qtbase-opensource-src 2>/dev/null | grep -q '^Version:'; then
        return 0
    fi
    local codename
    codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    note "Adding deb-src entries derived from the apt sources"
    python3 - "$codename" <<'PY' | $sudo tee "$source_list" >/dev/null
import glob, re, sys
codename = sys.argv[1]
stanzas = []
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    if path.endswith('vantora-deb-src.sources'):
        continue
    for block in re.split(r'\n\s*\n', open(path).read()):
        fields = {}
        for line in block.splitlines():
            if line.startswith('#') or ':' not in line or line[:1].isspace():
                continue
            key, value = line.split(':', 1)
            fields[key.strip()] = value.strip()
        if fields.get('Enabled', 'yes') == 'no' or 'deb' not in fields.get('Types', '').split():
            continue
        suites = [s for s in fields.get('Suites', '').split() if s.split('-')[0] == codename]
        if suites and 'URIs' in fields:
            stanzas.append((fields['URIs'], suites, fields.get('Components', 'main'), fields.get('Signed-By')))
for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        words = line.split('#')[0].split()
        if len(words) >= 4 and words[0] == 'deb' and not words[1].startswith('['):
            if words[2].split('-')[0] == codename:
                stanzas.append((words[1], [words[2]], ' '.join(words[3:]), None))
for uris, suites, components, signed in stanzas:
    print('Types: deb-src')
    print('URIs: ' + uris)
    print('Suites: ' + ' '.join(suites))
    print('Components: ' + components)
    if signed:
        print('Signed-By: ' + signed)
    print()
PY
    $sudo apt-get update -q -o Dir::Etc::sourcelist="$source_list" -o Dir::Etc::sourceparts=- \
        -o APT::Get::List-Cleanup=0
}

source_version() {
    apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V | tail -1
}

# Unpacks Debian's source of a package into $cache/src once; prints its directory.
fetch_source() {
    local name="$1" version directory
    version="$(source_version "$name")"
    directory="$cache/src/$name-${version#*:}"
    if [ ! -d "$directory" ]; then
        local scratch
        scratch="$(mktemp -d "$cache/src/.fetch.XXXXXX")"
        (cd "$scratch" && apt-get source -q "$name=$version" >&2 2> >(grep -v 'unsandboxed as root' >&2))
        local unpacked
        unpacked="$(find "$scratch" -mindepth 1 -maxdepth 1 -type d | head -1)"
        mv "$unpacked" "$directory"
        rm -rf "$scratch"
    fi
    echo "$directory"
}

key_of() { printf '%s' "$*" | sha256sum | cut -c1-12; }

qt_options=(-xplatform win32-g++ -device-option "CROSS_COMPILE=$host-" -release -shared -opensource
    -confirm-license -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-pkg-config
    -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype -qt-doubleconversion
    -no-feature-sql -no-feature-tabletevent)

# Qt is configured with its final prefix and installed into a scratch root, then
# renamed into place, so that an interrupted build is never taken for a finished one.
build_qt() {
    local source version prefix
    source="$(fetch_source qtbase-opensource-src)"
    qt_source="$source"
    version="$(basename "$source")"
    version="${version#qtbase-opensource-src-}"
    prefix="$cache/qt-$version-$(key_of "${qt_options[*]}")"
    qt_prefix="$prefix"
    [ -f "$prefix/lib/cmake/Qt5/Qt5Config.cmake" ] && return 0
    note "Building Qt $version for Windows with $jobs jobs into $prefix"
    local scratch
    scratch="$(mktemp -d "$cache/.qt-build.XXXXXX")"
    (
        cd "$scratch"
        mkdir build
        cd build
        export MAKEFLAGS="-j$jobs"
        "$source/configure" -prefix "$prefix" "${qt_options[@]}" >"$scratch/configure.log" 2>&1 ||
            { tail -40 "$scratch/configure.log" >&2; exit 1; }
        make >"$scratch/make.log" 2>&1 || { tail -60 "$scratch/make.log" >&2; exit 1; }
        make install INSTALL_ROOT="$scratch/root" >"$scratch/install.log" 2>&1 ||
            { tail -40 "$scratch/install.log" >&2; exit 1; }
    )
    rm -rf "$prefix"
    mv "$scratch/root$prefix" "$prefix"
    rm -rf "$scratch"
}

# libusb and dfu-util, cross-built twice: statically into one dfu-util.exe that the
# program embeds and starts from its working directory (where no DLL is found), and
# against libusb-1.0.dll for the tests that put a stand-in library beside it.
build_dfu_util() {
    local libusb_source dfu_source prefix
    libusb_source="$(fetch_source libusb-1.0)"
    dfu_source="$(fetch_source dfu-util)"
    libusb_licence="$libusb_source/COPYING"
    dfu_licence="$dfu_source/COPYING"
    prefix="$cache/$(basename "$dfu_source")-$(basename "$libusb_source")-$(key_of "$host static shared 1")"
    dfu_prefix="$prefix"
    [ -f "$prefix/static/dfu-util.exe" ] && [ -f "$prefix/shared/dfu-util.exe" ] && return 0
    note "Building $(basename "$dfu_source") with $(basename "$libusb_source") for Windows"
    local scratch
    scratch="$(mktemp -d "$cache/.dfu-build.XXXXXX")"
    (
        set -e
        export MAKEFLAGS="-j$jobs"
        export CC=$host-gcc-posix
        for kind in static shared; do
            cp -a "$libusb_source" "$scratch/libusb-$kind"
            cp -a "$dfu_source" "$scratch/dfu-$kind"
            local flags=(--enable-static --disable-shared)
            [ "$kind" = shared ] && flags=(--disable-static --enable-shared)
            (cd "$scratch/libusb-$kind" &&
                ./configure -q --host=$host --prefix="$scratch/usb-$kind" "${flags[@]}" &&
                make -s && make -s install) >"$scratch/libusb-$kind.log" 2>&1 ||
                { tail -40 "$scratch/libusb-$kind.log" >&2; exit 1; }
            local ldflags="-static"
            [ "$kind" = shared ] && ldflags="-static-libgcc"
            (cd "$scratch/dfu-$kind" &&
                PKG_CONFIG_PATH="$scratch/usb-$kind/lib/pkgconfig" PKG_CONFIG_LIBDIR="$scratch/usb-$kind/lib/pkgconfig" \
                    USB_CFLAGS="-I$scratch/usb-$kind/include/libusb-1.0" USB_LIBS="-L$scratch/usb-$kind/lib -lusb-1.0" \
                    LDFLAGS="$ldflags" ./configure -q --host=$host &&
                make -s) >"$scratch/dfu-$kind.log" 2>&1 ||
                { tail -40 "$scratch/dfu-$kind.log" >&2; exit 1; }
            mkdir -p "$scratch/out/$kind"
            cp "$scratch/dfu-$kind/src/dfu-util.exe" "$scratch/out/$kind/"
            $host-strip "$scratch/out/$kind/dfu-util.exe"
            if [ "$kind" = shared ]; then
                cp "$scratch/usb-$kind/bin/libusb-1.0.dll" "$scratch/out/$kind/"
            fi
        done
    )
    rm -rf "$prefix"
    mv "$scratch/out" "$prefix"
    rm -rf "$scratch"
}

$sudo mkdir -p "$cache/src"
if [ -n "$sudo" ]; then
    $sudo chown "$(id -u):$(id -g)" "$cache" "$cache/src"
fi
install_packages
ensure_sources
build_qt
build_dfu_util
[ "${VANTORA_DEPENDENCIES_ONLY:-0}" = 1 ] && exit 0

# The licences that travel with the release: Qt's (LGPL 3, which refers to the GPL
# 3), dfu-util's (GPL 2) and libusb's (LGPL 2.1).
licences="$build/licenses"
mkdir -p "$licences"
cp "$qt_source/LICENSE.LGPL3" "$licences/Qt-LICENSE.LGPL3.txt"
cp "$qt_source/LICENSE.GPL3" "$licences/Qt-LICENSE.GPL3.txt"
cp "$dfu_licence" "$licences/dfu-util-COPYING.txt"
cp "$libusb_licence" "$licences/libusb-COPYING.txt"

# The virtual unit's Linux control command, which creates the unit the end-to-end
# test under Wine upgrades and reads its flash afterwards.
mkdir -p "$build/host"
cc -std=c11 -O2 -Wall -I"$root/virtual-unit" -o "$build/host/virtual-unit" \
    "$root/virtual-unit/virtual_unit.c" "$root/virtual-unit/unit.c" "$root/virtual-unit/dfuse.c"

# The certificate every shipped Windows file is signed with, if any.
signing="$build/signing"
signing_cafile=""
if [ -n "${VANTORA_SIGN_PKCS12:-}" ]; then
    [ -f "$VANTORA_SIGN_PKCS12" ] || { echo "build-windows.sh: no certificate at $VANTORA_SIGN_PKCS12" >&2; exit 1; }
    signing_cafile="${VANTORA_SIGN_CAFILE:-/etc/ssl/certs/ca-certificates.crt}"
    note "Signing with $VANTORA_SIGN_PKCS12"
elif [ "$throwaway" -eq 1 ]; then
    # Made for this run only, and trusted by nothing but this run's checks.
    rm -rf "$signing"
    mkdir -p "$signing"
    chmod 700 "$signing"
    VANTORA_SIGN_PASSWORD="$(openssl rand -hex 16)"
    export VANTORA_SIGN_PASSWORD
    openssl req -x509 -newkey rsa:3072 -nodes -days 2 -keyout "$signing/key.pem" -out "$signing/certificate.pem" \
        -subj "/O=Vantora/CN=Vantora throwaway code signing" \
        -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
    openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/certificate.pem" -out "$signing/certificate.p12" \
        -passout env:VANTORA_SIGN_PASSWORD
    rm -f "$signing/key.pem"
    export VANTORA_SIGN_PKCS12="$signing/certificate.p12"
    unset VANTORA_SIGN_TIMESTAMP_URL
    signing_cafile="$signing/certificate.pem"
    note "Signing with a throwaway certificate made for this run"
else
    note "No certificate (VANTORA_SIGN_PKCS12): the Windows build is unsigned"
fi

# The flashing tool is signed before the program embeds it.
tool="$dfu_prefix/static/dfu-util.exe"
if [ -n "$signing_cafile" ]; then
    mkdir -p "$build/signed-tool"
    cp "$tool" "$build/signed-tool/dfu-util.exe.new"
    "$root/packaging/windows/sign-pe.sh" "$build/signed-tool/dfu-util.exe.new"
    # The same file signed with the same certificate keeps the program's resources as they are.
    if ! cmp -s "$build/signed-tool/dfu-util.exe.new" "$build/signed-tool/dfu-util.exe" 2>/dev/null; then
        mv -f "$build/signed-tool/dfu-util.exe.new" "$build/signed-tool/dfu-util.exe"
    fi
    rm -f "$build/signed-tool/dfu-util.exe.new"
    tool="$build/signed-tool/dfu-util.exe"
fi

note "Building the program for Windows"
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$qt_prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DDFU_UTIL_EXECUTABLE="$tool" \
    -DVANTORA_SIGNING_CAFILE="$signing_cafile" \
    -DVANTORA_WINDOWS_DRIVER_DIR="${VANTORA_WINDOWS_DRIVER_DIR:-}" \
    -DVANTORA_DFU_UTIL_SHARED_DIR="$dfu_prefix/shared" \
    -DVANTORA_HOST_VIRTUAL_UNIT="$build/host/virtual-unit" \
    -DVANTORA_WINDOWS_LICENSE_FILES="$(printf '%s;' "$licences"/*.txt)" >/dev/null
cmake --build "$build" --parallel "$jobs"
note "Packaging the Windows program"
cmake --build "$build" --target windows-package

# What the desktop of the user running the tests shows: menu entries, icons, file
# types. Wine would add the installed program's there; the tests keep them inside
# their own prefixes and home folders.
desktop_snapshot() {
    local folder
    for folder in .local/share/applications .local/share/icons .local/share/desktop-directories \
        .local/share/mime .config/menus; do
        if [ -e "$HOME/$folder" ]; then find "$HOME/$folder" -printf '%p %s %T@\n'; fi
    done | sort
}

if [ "$run_tests" -eq 1 ]; then
    note "Testing the Windows program under Wine"
    before="$(desktop_snapshot)"
    status=0
    (cd "$build" && ctest --output-on-failure --parallel "$jobs") || status=$?
    if [ "$(desktop_snapshot)" != "$before" ]; then
        # Another Wine run on this machine meanwhile counts too: this cannot tell whose.
        echo "The desktop entries in $HOME changed while the Windows tests ran" \
            "(by these tests, or by another Wine run at the same time):" >&2
        diff <(printf '%s\n' "$before") <(desktop_snapshot) >&2 || true
        status=1
    fi
    exit "$status"
fi
