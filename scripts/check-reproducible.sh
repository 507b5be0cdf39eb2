#!/usr/bin/env bash
# Builds the release outputs of one commit twice and checks that both builds give
# the same bytes: the Debian package, the Windows zip and the Windows setup.
#
#   scripts/check-reproducible.sh [--signed] [--keep] [--output DIR] [COMMIT]
#
# The commit (default HEAD) is copied with git archive into two folders of
# different path lengths, and each copy's files get the time it was unpacked and
# the modes of another umask (022, 002), as a checkout would give them. The two builds run one after the other, so at
# different wall-clock times; both take their times from the commit
# (SOURCE_DATE_EPOCH, its committer time). The Qt, libusb and dfu-util cross builds
# in VANTORA_CACHE are inputs both builds share.
#
# Each output is printed with its SHA-256 and "identical" or "DIFFERENT"; where two
# differ, diffoscope shows where (its report is kept in the work folder). The exit
# code is 1 if any output differs.
#
#   --signed       then also sign the Windows outputs of both builds and compare them
#                  as they are and once the signatures are removed (osslsigncode
#                  remove-signature: setup's own, and those of every program and DLL
#                  in the zip and in setup, unpacked with 7-Zip). The certificate is
#                  VANTORA_SIGN_PKCS12 (with VANTORA_SIGN_PASSWORD) or one made for
#                  the check; both builds sign with the same one. Also on with CI=true
#                  or VANTORA_THROWAWAY_CERTIFICATE=1, as in scripts/build-windows.sh.
#   --keep         keep the work folder (both source copies and builds)
#   --output DIR   copy the first build's outputs, once found identical, into DIR
#
# VANTORA_REPRODUCIBLE_WORK: where the work folder is made (default: TMPDIR or /tmp).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${JOBS:-$(nproc)}"
signed=0
keep=0
output=""
commit=HEAD
if [ "${CI:-}" = true ] || [ "${VANTORA_THROWAWAY_CERTIFICATE:-0}" = 1 ]; then
    signed=1
fi
while [ $# -gt 0 ]; do
    case "$1" in
        --signed) signed=1 ;;
        --keep) keep=1 ;;
        --output)
            [ $# -ge 2 ] || { echo "check-reproducible.sh: --output needs a folder" >&2; exit 2; }
            output="$2"
            shift
            ;;
        -*) echo "check-reproducible.sh: unknown option $1 (--signed, --keep, --output DIR)" >&2; exit 2 ;;
        *) commit="$1" ;;
    esac
    shift
done

started=$SECONDS
note() { printf '=== %s (%s)\n' "$*" "$(date +%T)"; }

commit="$(git -C "$root" rev-parse --verify "$commit^{commit}")"
SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct "$commit")"
export SOURCE_DATE_EPOCH

# What the check needs beyond the builds' own packages (scripts/setup.sh and
# scripts/build-windows.sh install those): diffoscope to show differences, without
# the long list of tools it recommends (those on the machine it uses), and 7-Zip,
# which unpacks setup so that a difference inside it is shown file by file.
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
"$root/scripts/setup.sh"
missing=()
for package in diffoscope osslsigncode unzip 7zip; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    note "Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get -o DPkg::Lock::Timeout=900 update -q &&
            $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"; }
fi

base="${VANTORA_REPRODUCIBLE_WORK:-${TMPDIR:-/tmp}}"
mkdir -p "$base"
work="$(mktemp -d "$base/vantora-reproducible.XXXXXX")"
cleanup() {
    if [ "$keep" -eq 1 ]; then
        echo "Work folder kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# Two folders whose paths differ in length, so that a path that reaches a binary
# moves everything after it.
first="$work/1/vantora"
second="$work/second-build/in-a-longer-folder/vantora-upgrade-source"
reports="$work/differences"
mkdir -p "$reports"

deb_name="vantora-upgrade_$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")_amd64.deb"
version="${deb_name#vantora-upgrade_}"
version="${version%_amd64.deb}"
zip_name="vantora-upgrade-$version-windows-x64.zip"
setup_name="vantora-upgrade-$version-windows-x64-setup.exe"

# Where each build's outputs are gathered: out/ unsigned, signed/ signed. The
# second argument is the umask of the checkout and the build: a clone's file modes
# follow it.
build_tree() (
    local source="$1"
    umask "$2"
    note "Copying $commit into $source (umask $2)"
    mkdir -p "$source"
    # -m: the files get the time they are written, as in a fresh checkout; their
    # modes follow the umask, as in a checkout.
    git -C "$root" archive --format=tar "$commit" | tar -x -m --no-same-permissions -C "$source"

    note "Building the Debian package in $source"
    # The simulator folder compiled into the program is the package's own, not one in
    # the build folder; the package then carries the simulator.
    cmake -S "$source" -B "$source/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr -DSIMULATOR_DIRECTORY=/usr/share/vantora-upgrade/simulator \
        -DBUILD_TESTING=OFF >"$source/configure.log" 2>&1 ||
        { tail -40 "$source/configure.log" >&2; return 1; }
    cmake --build "$source/build" --parallel "$jobs" --target vantora-upgrade vantora_packaging_docs \
        >"$source/build.log" 2>&1 || { tail -40 "$source/build.log" >&2; return 1; }
    (cd "$source/build" && cpack -G DEB >"$source/cpack.log" 2>&1) ||
        { tail -40 "$source/cpack.log" >&2; return 1; }

    note "Building the Windows zip and setup in $source (unsigned)"
    env -u VANTORA_SIGN_PKCS12 -u VANTORA_SIGN_PASSWORD -u VANTORA_SIGN_TIMESTAMP_URL -u VANTORA_SIGN_CAFILE \
        CI=false VANTORA_THROWAWAY_CERTIFICATE=0 JOBS="$jobs" "$source/scripts/build-windows.sh" --release-only \
        >"$source/build-windows.log" 2>&1 || { tail -40 "$source/build-windows.log" >&2; return 1; }
    mkdir -p "$source/out"
    cp "$source/build/$deb_name" "$source/build-windows/package/$zip_name" \
        "$source/build-windows/package/$setup_name" "$source/out/"
)

sign_tree() {
    local source="$1"
    note "Signing the Windows zip and setup in $source"
    # No time-stamp server: its answer carries the moment of signing.
    env -u VANTORA_SIGN_TIMESTAMP_URL VANTORA_SIGN_PKCS12="$certificate" VANTORA_SIGN_PASSWORD="$certificate_password" \
        VANTORA_SIGN_CAFILE="$certificate_cafile" JOBS="$jobs" "$source/scripts/build-windows.sh" --release-only \
        >"$source/build-windows-signed.log" 2>&1 || { tail -40 "$source/build-windows-signed.log" >&2; return 1; }
    mkdir -p "$source/signed"
    cp "$source/build-windows/package/$zip_name" "$source/build-windows/package/$setup_name" "$source/signed/"
}

failures=0
results=()
result() {
    results+=("$(printf '%-54s %s  %s' "$1" "$2" "$3")")
}

# Compares one output of both builds; shows diffoscope's report where they differ.
compare() {
    local label="$1" a="$2" b="$3" sum_a sum_b
    sum_a="$(sha256sum "$a" | cut -d' ' -f1)"
    sum_b="$(sha256sum "$b" | cut -d' ' -f1)"
    if cmp -s "$a" "$b"; then
        result "$label" "$sum_a" identical
        return 0
    fi
    result "$label" "$sum_a" "DIFFERENT (second build: $sum_b)"
    failures=$((failures + 1))
    local report
    report="$reports/$(printf '%s' "$label" | tr -c 'A-Za-z0-9._-' '_').txt"
    note "$label differs; diffoscope's report: $report"
    diffoscope --no-progress --text "$report" --max-report-size 4000000 "$a" "$b" >/dev/null 2>&1 || true
    head -150 "$report" || true
    case "$a" in
        *setup.exe)
            # diffoscope sees setup's compressed payload as bytes: unpacked, its files
            # and their times can be compared.
            local unpacked
            unpacked="$reports/$(basename "$report" .txt)-unpacked"
            mkdir -p "$unpacked/1" "$unpacked/2"
            7zz x -y -o"$unpacked/1" "$a" >/dev/null && 7zz x -y -o"$unpacked/2" "$b" >/dev/null || return 0
            echo "--- setup's files and their times, first and second build:"
            diff <(7zz l -slt "$a" | sed -n '/^----------$/,$p') <(7zz l -slt "$b" | sed -n '/^----------$/,$p') |
                head -40 || true
            diffoscope --no-progress --text "$unpacked.txt" --max-report-size 4000000 "$unpacked/1" "$unpacked/2" \
                >/dev/null 2>&1 || true
            head -150 "$unpacked.txt" || true
            ;;
    esac
}

# The same file without its Authenticode signature (a copy; unsigned files as they are).
unsigned_copy() {
    local file="$1" copy="$2"
    if osslsigncode extract-signature -in "$file" -out "$copy.signature" >/dev/null 2>&1; then
        osslsigncode remove-signature -in "$file" -out "$copy" >/dev/null
    else
        cp "$file" "$copy"
    fi
    rm -f "$copy.signature"
}

# Unpacks a zip, or setup with 7-Zip, and replaces each program and DLL in it by its
# unsigned copy.
unsigned_tree() {
    local archive="$1" folder="$2" file
    mkdir -p "$folder"
    case "$archive" in
        *.zip) unzip -q "$archive" -d "$folder" ;;
        *) 7zz x -y -o"$folder" "$archive" >/dev/null ;;
    esac
    while IFS= read -r -d '' file; do
        unsigned_copy "$file" "$file.unsigned"
        mv -f "$file.unsigned" "$file"
    done < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
}

compare_trees() {
    local label="$1" a="$2" b="$3" listing_a listing_b
    listing_a="$(cd "$a" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)"
    listing_b="$(cd "$b" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)"
    local sum
    sum="$(printf '%s\n' "$listing_a" | sha256sum | cut -d' ' -f1)"
    if [ "$listing_a" = "$listing_b" ]; then
        result "$label" "$sum" identical
        return 0
    fi
    result "$label" "$sum" DIFFERENT
    failures=$((failures + 1))
    diff <(printf '%s\n' "$listing_a") <(printf '%s\n' "$listing_b") | head -40 || true
    local file
    while IFS= read -r file; do
        local report
        report="$reports/$(printf '%s' "$label-$file" | tr -c 'A-Za-z0-9._-' '_').txt"
        note "$file differs; diffoscope's report: $report"
        diffoscope --no-progress --text "$report" --max-report-size 4000000 "$a/$file" "$b/$file" >/dev/null 2>&1 ||
            true
        head -80 "$report" || true
    done < <(diff <(printf '%s\n' "$listing_a") <(printf '%s\n' "$listing_b") | sed -n 's/^< [0-9a-f]*  //p')
}

note "Commit $commit, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC'))"
build_tree "$first" 022
build_tree "$second" 002

if [ "$signed" -eq 1 ]; then
    if [ -n "${VANTORA_SIGN_PKCS12:-}" ]; then
        certificate="$VANTORA_SIGN_PKCS12"
        certificate_password="${VANTORA_SIGN_PASSWORD:-}"
        certificate_cafile="${VANTORA_SIGN_CAFILE:-/etc/ssl/certs/ca-certificates.crt}"
    else
        # Made for this check and trusted by nothing else.
        mkdir -m 700 "$work/certificate"
        certificate_password="$(openssl rand -hex 16)"
        openssl req -x509 -newkey rsa:3072 -nodes -days 2 -keyout "$work/certificate/key.pem" \
            -out "$work/certificate/certificate.pem" -subj "/O=Vantora/CN=Vantora reproducibility check" \
            -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
        openssl pkcs12 -export -inkey "$work/certificate/key.pem" -in "$work/certificate/certificate.pem" \
            -out "$work/certificate/certificate.p12" -passout "pass:$certificate_password"
        certificate="$work/certificate/certificate.p12"
        certificate_cafile="$work/certificate/certificate.pem"
    fi
    sign_tree "$first"
    sign_tree "$second"
fi

note "Comparing"
for name in "$deb_name" "$zip_name" "$setup_name"; do
    compare "$name" "$first/out/$name" "$second/out/$name"
done
if [ "$signed" -eq 1 ]; then
    compare "signed: $zip_name" "$first/signed/$zip_name" "$second/signed/$zip_name"
    compare "signed: $setup_name" "$first/signed/$setup_name" "$second/signed/$setup_name"
    unsigned_tree "$first/signed/$zip_name" "$work/unsigned-zip-1"
    unsigned_tree "$second/signed/$zip_name" "$work/unsigned-zip-2"
    compare_trees "signed, signatures removed: the zip's files (list)" "$work/unsigned-zip-1" "$work/unsigned-zip-2"
    unsigned_tree "$first/signed/$setup_name" "$work/unsigned-setup-files-1"
    unsigned_tree "$second/signed/$setup_name" "$work/unsigned-setup-files-2"
    compare_trees "signed, signatures removed: setup's files (list)" "$work/unsigned-setup-files-1" \
        "$work/unsigned-setup-files-2"
    mkdir -p "$work/unsigned-setup-1" "$work/unsigned-setup-2"
    unsigned_copy "$first/signed/$setup_name" "$work/unsigned-setup-1/$setup_name"
    unsigned_copy "$second/signed/$setup_name" "$work/unsigned-setup-2/$setup_name"
    compare "signed, signature removed: setup" "$work/unsigned-setup-1/$setup_name" \
        "$work/unsigned-setup-2/$setup_name"
fi

echo
echo "Reproducibility of $commit (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH), built in"
echo "  $first"
echo "  $second"
printf '%s\n' "${results[@]}"
echo "$(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
if [ "$failures" -gt 0 ]; then
    echo "$failures output(s) DIFFERENT; diffoscope's reports: $reports"
    keep=1
    exit 1
fi
if [ -n "$output" ]; then
    mkdir -p "$output"
    cp "$first/out/"* "$output/"
    if [ "$signed" -eq 1 ]; then
        mkdir -p "$output/signed"
        cp "$first/signed/"* "$output/signed/"
    fi
    echo "Outputs copied to $output"
fi
