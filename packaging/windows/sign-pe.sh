#!/usr/bin/env bash
# Signs Windows programs and DLLs in place (Authenticode, SHA-256) with Debian's
# osslsigncode, when a certificate is given in the environment; without one it
# leaves them as they are.
#
#   sign-pe.sh [--required] FILE...
#
# --required: fail when no certificate is given (the build was configured to be
# signed, but the environment lacks the certificate).
#
#   VANTORA_SIGN_PKCS12         the certificate with its private key (.p12/.pfx)
#   VANTORA_SIGN_PASSWORD       its password (read from here, never put on a command line)
#   VANTORA_SIGN_TIMESTAMP_URL  optional RFC 3161 time-stamp server, so that the
#                               signatures stay valid after the certificate expires
#   SOURCE_DATE_EPOCH           the signing time written into the signatures
set -euo pipefail
required=0
if [ "${1:-}" = --required ]; then
    required=1
    shift
fi
if [ -z "${VANTORA_SIGN_PKCS12:-}" ]; then
    [ "$required" -eq 0 ] && exit 0
    echo "sign-pe.sh: this build is signed, but VANTORA_SIGN_PKCS12 is not set" >&2
    exit 1
fi
[ -f "$VANTORA_SIGN_PKCS12" ] || { echo "sign-pe.sh: no certificate at $VANTORA_SIGN_PKCS12" >&2; exit 1; }
command -v osslsigncode >/dev/null || { echo "sign-pe.sh: osslsigncode is not installed" >&2; exit 1; }
timestamp=()
if [ -n "${VANTORA_SIGN_TIMESTAMP_URL:-}" ]; then
    timestamp=(-ts "$VANTORA_SIGN_TIMESTAMP_URL")
fi
# The signing time the signature claims is the commit's, so that one file signed
# twice with one certificate gives the same bytes; a time stamp still records when.
signing_time=()
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    signing_time=(-time "$SOURCE_DATE_EPOCH")
fi
for file in "$@"; do
    signed="$file.signing"
    rm -f "$signed"
    osslsigncode sign -pkcs12 "$VANTORA_SIGN_PKCS12" -readpass <(printf '%s' "${VANTORA_SIGN_PASSWORD:-}") \
        -h sha256 -n "Vantora Firmware Upgrade Tool" "${timestamp[@]}" "${signing_time[@]}" -in "$file" -out "$signed" >/dev/null ||
        { rm -f "$signed"; echo "sign-pe.sh: could not sign $file" >&2; exit 1; }
    mv -f "$signed" "$file"
done
