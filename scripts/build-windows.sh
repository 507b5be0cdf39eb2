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
#   scripts/build-windows.sh --release-only
#                                         only what is shipped: no test programs
#
# It also makes the installer and the portable zip in build-windows/package/, with
# a bill of materials for each, the sources archive and SHA256SUMS
# (docs/release-contents.md).
#
# VANTORA_CACHE (default /var/cache/vantora) holds the cross-built libraries;
# a second run, or a second clone on the same machine, reuses them.
#
# Signing: with VANTORA_SIGN_PKCS12 (a .p12/.pfx file) and VANTORA_SIGN_PASSWORD
# every shipped program and DLL, the embedded dfu-util.exe, the uninstaller and
# the installer are signed (VANTORA_SIGN_TIMESTAMP_URL adds a time stamp;
# VANTORA_SIGN_CAFILE is what the tests verify against, by default the system's
# CA bundle). With a hardware token or HSM instead: VANTORA_SIGN_PKCS11_MODULE,
# VANTORA_SIGN_PKCS11_URI, VANTORA_SIGN_PKCS11_PIN and VANTORA_SIGN_CERT (see
# packaging/windows/sign-pe.sh and docs/release-signing.md). With CI=true,
# VANTORA_THROWAWAY_CERTIFICATE=1 or --throwaway-certificate (and no key given), a
# self-signed certificate is made for the run instead, its key inside a software
# token (SoftHSM 2) that is signed through like a hardware one;
# VANTORA_THROWAWAY_CERTIFICATE=p12 keeps that key in a .p12 file. Without either
# the build is unsigned.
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
release_only=0
throwaway=0
if [ "${CI:-}" = true ] || [ "${VANTORA_THROWAWAY_CERTIFICATE:-0}" = 1 ] ||
    [ "${VANTORA_THROWAWAY_CERTIFICATE:-0}" = p12 ]; then
    throwaway=1
fi
for argument in "$@"; do
    case "$argument" in
        --test) run_tests=1 ;;
        --throwaway-certificate) throwaway=1 ;;
        --release-only) release_only=1 ;;
        *) echo "build-windows.sh: unknown option $argument (--test, --throwaway-certificate, --release-only)" >&2
            exit 2 ;;
    esac
done
if [ "$run_tests" -eq 1 ] && [ "$release_only" -eq 1 ]; then
    echo "build-windows.sh: --release-only builds no tests to run with --test" >&2
    exit 2
fi

# Times written into the release (file times in the zip and the installer, the
# resources' times, the signing time) are the commit's, so that two builds of one
# commit give the same bytes.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
    SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct)"
    export SOURCE_DATE_EPOCH
fi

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
        osslsigncode openssl softhsm2 opensc libengine-pkcs11-openssl qttranslations5-l10n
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

# Debian's source package (the .dsc and the files it names, patches included) of
# exactly the version built, downloaded once into $cache/src-packages; prints the
# folder. It goes into the sources archive as it is.
fetch_source_package() {
    local name="$1" version="$2" directory
    directory="$cache/src-packages/${name}_${version#*:}"
    if ! ls "$directory"/*.dsc >/dev/null 2>&1; then
        mkdir -p "$cache/src-packages"
        local scratch
        scratch="$(mktemp -d "$cache/src-packages/.fetch.XXXXXX")"
        (cd "$scratch" && apt-get source -q --download-only "$name=$version" >&2 2> >(grep -v 'unsandboxed as root' >&2))
        rm -rf "$directory"
        mv "$scratch" "$directory"
    fi
    echo "$directory"
}

# The source of every third-party binary the release ships, by Debian source
# package: Qt, libusb and dfu-util as cross-built above, and the MinGW-w64 runtime
# DLLs as Debian built them (gcc-mingw-w64 builds them from gcc's own source).
release_facts() {
    local runtime=gcc-mingw-w64-x86-64-posix-runtime pthreads=mingw-w64-x86-64-dev built_using
    built_using="$(dpkg-query -W -f='${Built-Using}' "$runtime")"
    local gcc_name gcc_version
    gcc_name="$(sed -n 's/.*\(gcc-[0-9]*\) (= [^)]*).*/\1/p' <<<"$built_using")"
    gcc_version="$(sed -n 's/.*gcc-[0-9]* (= \([^)]*\)).*/\1/p' <<<"$built_using")"
    if [ -z "$gcc_name" ] || [ -z "$gcc_version" ]; then
        echo "build-windows.sh: $runtime names no gcc source (Built-Using: $built_using)" >&2
        exit 1
    fi
    local fonts_version
    fonts_version="$(python3 -c 'import json, sys
for c in json.load(open(sys.argv[1]))["components"]:
    if c["version"].get("package") == "fonts-cantarell": print(c["version"]["value"])' \
        "$root/packaging/components.json")"
    manifest_args=(--components "$root/packaging/components.json" --root "$root" --release windows
        --project-version "$release_version" --qt-prefix "$qt_prefix"
        --embedded dfu-util "$tool" --embedded firmware "$root/resources/firmware.bin")
    source_packages=()
    local entry name version tree package
    for entry in "qtbase-opensource-src $(source_version qtbase-opensource-src) $qt_source" \
        "libusb-1.0 $(source_version libusb-1.0) -" "dfu-util $(source_version dfu-util) -" \
        "$gcc_name $gcc_version -" "gcc-mingw-w64 $(dpkg-query -W -f='${source:Version}' "$runtime") -" \
        "mingw-w64 $(dpkg-query -W -f='${source:Version}' "$pthreads") -" "fonts-cantarell $fonts_version -" \
        "qttranslations-opensource-src $(dpkg-query -W -f='${source:Version}' qttranslations5-l10n) -"; do
        read -r name version tree <<<"$entry"
        package="$(fetch_source_package "$name" "$version")"
        source_packages+=("$package")
        [ "$tree" = - ] && tree="$package"
        manifest_args+=(--source "$name" "$version" "$tree")
    done
    # The Debian package embeds Debian's own dfu-util: its source goes into the
    # archive too when it is another version than the one cross-built here.
    local linux_tool
    linux_tool="$(dpkg-query -W -f='${source:Version}' dfu-util 2>/dev/null || true)"
    if [ -n "$linux_tool" ] && [ "$linux_tool" != "$(source_version dfu-util)" ]; then
        source_packages+=("$(fetch_source_package dfu-util "$linux_tool")")
    fi
}

# What is published beside the setup and the zip: a bill of materials for each,
# the sources archive and SHA256SUMS of them all.
release_manifest() {
    local package="$build/package"
    local stage="$package/Vantora Firmware Upgrade Tool"
    local setup="vantora-upgrade-$release_version-windows-x64-setup.exe"
    local zip="vantora-upgrade-$release_version-windows-x64.zip"
    local sources="vantora-upgrade-$release_version-sources.tar.xz"
    local started=$SECONDS
    # Dated by SOURCE_DATE_EPOCH, or else by the last commit (make_release_manifest.py).
    note "Writing the bills of materials, the sources archive and SHA256SUMS"
    "$root/tools/make_release_manifest.py" sbom "${manifest_args[@]}" --zip "$package/$zip" \
        --name "$zip" --output-file "$package/$zip" --out "$package/$zip.cdx.json"
    # Setup installs the folder the zip holds.
    "$root/tools/make_release_manifest.py" sbom "${manifest_args[@]}" --tree "$stage" \
        --name "$setup" --output-file "$package/$setup" --out "$package/$setup.cdx.json"
    local options=() item
    for item in "${source_packages[@]}"; do options+=(--package "$item"); done
    for item in scripts/build-windows.sh cmake/mingw-w64-x86_64.cmake cmake/windows.cmake \
        packaging/components.json tools/make_release_manifest.py; do
        options+=(--include "$item")
    done
    "$root/tools/make_release_manifest.py" sources --root "$root" --out "$package/$sources" \
        --preset "${VANTORA_SOURCES_XZ_PRESET:-0}" "${options[@]}" --readme "$(sources_readme)"
    (cd "$package" && "$root/tools/make_release_manifest.py" sums --out SHA256SUMS \
        "$setup" "$zip" "$sources" "$setup.cdx.json" "$zip.cdx.json")
    echo "Bills of materials, sources archive and SHA256SUMS: $((SECONDS - started)) s"
}

sources_readme() {
    cat <<EOF
The source of the third-party programs, libraries and fonts in release
$release_version of the Vantora Firmware Upgrade Tool for Windows, and of the
dfu-util that the Debian package of the same release carries inside the program.

debian/ holds Debian's source packages, exactly the versions built: each .dsc with
the files it names (the original source and Debian's changes and patches). Unpack
one with

    dpkg-source -x debian/NAME_VERSION.dsc

build/ holds the scripts that built the release: scripts/build-windows.sh
cross-builds Qt (qtbase-opensource-src, with the configure options it lists),
libusb (libusb-1.0) and dfu-util from these packages with Debian 12's mingw-w64
cross compiler (posix threads). The MinGW-w64 runtime DLLs are Debian's own
builds: libstdc++-6.dll and libgcc_s_seh-1.dll of gcc-mingw-w64, which builds
them from gcc's source package (both are here), and libwinpthread-1.dll of
mingw-w64. packaging/components.json names every component, its licence and its
files.
EOF
}

release_version="$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
$sudo mkdir -p "$cache/src"
if [ -n "$sudo" ]; then
    $sudo chown "$(id -u):$(id -g)" "$cache" "$cache/src"
fi
install_packages
ensure_sources
sbom_validator="$("$root/scripts/install-sbom-validator.sh")"
build_qt
build_dfu_util
[ "${VANTORA_DEPENDENCIES_ONLY:-0}" = 1 ] && exit 0

# The virtual unit's Linux control command, which creates the unit the end-to-end
# test under Wine upgrades and reads its flash afterwards.
mkdir -p "$build/host"
if [ "$release_only" -eq 0 ]; then
    cc -std=c11 -O2 -Wall -I"$root/virtual-unit" -o "$build/host/virtual-unit" \
        "$root/virtual-unit/virtual_unit.c" "$root/virtual-unit/unit.c" "$root/virtual-unit/dfuse.c"
fi

# The certificate every shipped Windows file is signed with, if any.
signing="$build/signing"
signing_cafile=""

# A code-signing certificate made for this run only, trusted by nothing but this
# run's checks. Its key is generated inside a SoftHSM 2 token of the run's own (in
# $signing, never in the user's token store) and never leaves it: the certificate
# is made and every file signed through the token's PKCS#11 module, as with the
# release engineer's hardware token. The PINs stay in the environment, off every
# command line.
throwaway_token() {
    local module="" candidate label="Vantora throwaway signing" log="$signing/token.log"
    for candidate in /usr/lib/softhsm/libsofthsm2.so "/usr/lib/$(gcc -dumpmachine)/softhsm/libsofthsm2.so"; do
        if [ -f "$candidate" ]; then
            module="$candidate"
            break
        fi
    done
    [ -n "$module" ] || { echo "build-windows.sh: SoftHSM 2's PKCS#11 module is not installed" >&2; exit 1; }
    mkdir -p "$signing/tokens"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$signing/tokens" \
        >"$signing/softhsm2.conf"
    export SOFTHSM2_CONF="$signing/softhsm2.conf"
    VANTORA_SIGN_PKCS11_PIN="$(openssl rand -hex 16)"
    local so_pin
    so_pin="$(openssl rand -hex 16)"
    export VANTORA_SIGN_PKCS11_PIN
    (
        set -e
        export VANTORA_TOKEN_SO_PIN="$so_pin"
        p11=(pkcs11-tool --module "$module")
        "${p11[@]}" --slot-index 0 --init-token --label "$label" --so-pin env:VANTORA_TOKEN_SO_PIN
        "${p11[@]}" --token-label "$label" --login --login-type so --so-pin env:VANTORA_TOKEN_SO_PIN \
            --init-pin --pin env:VANTORA_SIGN_PKCS11_PIN
        "${p11[@]}" --token-label "$label" --login --pin env:VANTORA_SIGN_PKCS11_PIN \
            --keypairgen --key-type rsa:3072 --id 01 --label "code signing"
    ) >"$log" 2>&1 || { cat "$log" >&2; echo "build-windows.sh: could not make the throwaway token" >&2; exit 1; }
    # A key that could be read out of the token would not test what a hardware token does.
    pkcs11-tool --module "$module" --token-label "$label" --login --pin env:VANTORA_SIGN_PKCS11_PIN \
        --list-objects --type privkey 2>/dev/null | grep -q 'never extractable' ||
        { echo "build-windows.sh: the throwaway key can leave its token" >&2; exit 1; }
    export VANTORA_SIGN_PKCS11_MODULE="$module"
    export VANTORA_SIGN_PKCS11_URI="pkcs11:token=Vantora%20throwaway%20signing;object=code%20signing;type=private"
    export VANTORA_SIGN_CERT="$signing/certificate.pem"
    PKCS11_MODULE_PATH="$module" openssl req -engine pkcs11 -keyform engine -key "$VANTORA_SIGN_PKCS11_URI" \
        -passin env:VANTORA_SIGN_PKCS11_PIN -new -x509 -sha256 -days 2 -out "$VANTORA_SIGN_CERT" \
        -subj "/O=Vantora/CN=Vantora throwaway code signing" \
        -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" </dev/null >"$log" 2>&1 ||
        { cat "$log" >&2; echo "build-windows.sh: could not make the certificate through the token" >&2; exit 1; }
}

# A throwaway certificate of the same kind with its key in a .p12 file, for running
# that way of signing end to end.
throwaway_p12() {
    VANTORA_SIGN_PASSWORD="$(openssl rand -hex 16)"
    export VANTORA_SIGN_PASSWORD
    openssl req -x509 -newkey rsa:3072 -nodes -days 2 -keyout "$signing/key.pem" -out "$signing/certificate.pem" \
        -subj "/O=Vantora/CN=Vantora throwaway code signing" \
        -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
    openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/certificate.pem" -out "$signing/certificate.p12" \
        -passout env:VANTORA_SIGN_PASSWORD
    rm -f "$signing/key.pem"
    export VANTORA_SIGN_PKCS12="$signing/certificate.p12"
}

if [ -n "${VANTORA_SIGN_PKCS12:-}" ] && [ -n "${VANTORA_SIGN_PKCS11_URI:-}" ]; then
    echo "build-windows.sh: both VANTORA_SIGN_PKCS12 and VANTORA_SIGN_PKCS11_URI are set: sign with one key" >&2
    exit 1
elif [ -n "${VANTORA_SIGN_PKCS12:-}" ]; then
    [ -f "$VANTORA_SIGN_PKCS12" ] || { echo "build-windows.sh: no certificate at $VANTORA_SIGN_PKCS12" >&2; exit 1; }
    signing_cafile="${VANTORA_SIGN_CAFILE:-/etc/ssl/certs/ca-certificates.crt}"
    note "Signing with $VANTORA_SIGN_PKCS12"
elif [ -n "${VANTORA_SIGN_PKCS11_URI:-}" ]; then
    for setting in VANTORA_SIGN_PKCS11_MODULE VANTORA_SIGN_CERT; do
        [ -f "${!setting:-}" ] || { echo "build-windows.sh: $setting names no file: ${!setting:-}" >&2; exit 1; }
    done
    signing_cafile="${VANTORA_SIGN_CAFILE:-/etc/ssl/certs/ca-certificates.crt}"
    note "Signing through PKCS#11 ($VANTORA_SIGN_PKCS11_MODULE) with the certificate $VANTORA_SIGN_CERT"
elif [ "$throwaway" -eq 1 ]; then
    rm -rf "$signing"
    mkdir -p "$signing"
    chmod 700 "$signing"
    unset VANTORA_SIGN_TIMESTAMP_URL
    signing_cafile="$signing/certificate.pem"
    if [ "${VANTORA_THROWAWAY_CERTIFICATE:-}" = p12 ]; then
        throwaway_p12
        note "Signing with a throwaway certificate made for this run (.p12)"
    else
        throwaway_token
        note "Signing through PKCS#11 with a throwaway key made for this run in a SoftHSM 2 token"
    fi
else
    note "No certificate (VANTORA_SIGN_PKCS12 or VANTORA_SIGN_PKCS11_URI): the Windows build is unsigned"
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

# The notices that travel with the release (the licenses folder, setup's licence
# page) and its bills of materials are written from packaging/components.json, with
# the versions and source trees this build used.
release_facts
notices="$build/notices"
rm -rf "$notices"
"$root/tools/make_release_manifest.py" notices "${manifest_args[@]}" --out-dir "$notices"

note "Building the program for Windows"
testing=ON
[ "$release_only" -eq 1 ] && testing=OFF
cmake -S "$root" -B "$build" -G Ninja \
    -DBUILD_TESTING="$testing" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$qt_prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DDFU_UTIL_EXECUTABLE="$tool" \
    -DVANTORA_SIGNING_CAFILE="$signing_cafile" \
    -DVANTORA_WINDOWS_DRIVER_DIR="${VANTORA_WINDOWS_DRIVER_DIR:-}" \
    -DVANTORA_DFU_UTIL_SHARED_DIR="$dfu_prefix/shared" \
    -DVANTORA_HOST_VIRTUAL_UNIT="$build/host/virtual-unit" \
    -DVANTORA_WINDOWS_LICENSE_FILES="$(printf '%s;' "$notices"/licenses/*.txt)" \
    -DVANTORA_WINDOWS_NOTICE="$notices/license.txt" \
    -DVANTORA_SBOM_VALIDATOR="$sbom_validator" >/dev/null
if [ "$release_only" -eq 0 ]; then
    cmake --build "$build" --parallel "$jobs"
else
    cmake --build "$build" --parallel "$jobs" --target vantora-upgrade
fi
note "Packaging the Windows program"
cmake --build "$build" --target windows-package
release_manifest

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
