#!/usr/bin/env bash
# Signs Windows programs and DLLs in place (Authenticode, SHA-256) with Debian's
# osslsigncode, when a signing key is given in the environment; without one it
# leaves them as they are.
#
#   sign-pe.sh [--required] FILE...
#
# --required: fail when no key is given (the build was configured to be signed,
# but the environment lacks the key).
#
# The key is either in a file:
#   VANTORA_SIGN_PKCS12         the certificate with its private key (.p12/.pfx)
#   VANTORA_SIGN_PASSWORD       its password (read from here, never put on a command line)
# or on a hardware token or HSM, reached through its PKCS#11 module:
#   VANTORA_SIGN_PKCS11_MODULE  the token's PKCS#11 module (a .so)
#   VANTORA_SIGN_PKCS11_URI     the private key on it, as an RFC 7512 pkcs11: URI
#   VANTORA_SIGN_PKCS11_PIN     the token's user PIN (read from here, never put on a
#                               command line); or pin-source=file:... in the URI
#   VANTORA_SIGN_CERT           the certificate that goes with the key, with the chain
#                               up to its root (PEM)
#   VANTORA_SIGN_PKCS11_ENGINE  optional: the OpenSSL PKCS#11 engine to use (a .so);
#                               by default the one OpenSSL finds as "pkcs11"
#                               (Debian's libengine-pkcs11-openssl)
# and for both:
#   VANTORA_SIGN_TIMESTAMP_URL  optional RFC 3161 time-stamp server, so that the
#                               signatures stay valid after the certificate expires
#   SOURCE_DATE_EPOCH           the signing time written into the signatures
set -euo pipefail
fail() {
    echo "sign-pe.sh: $*" >&2
    exit 1
}
required=0
if [ "${1:-}" = --required ]; then
    required=1
    shift
fi
if [ -n "${VANTORA_SIGN_PKCS12:-}" ] && [ -n "${VANTORA_SIGN_PKCS11_URI:-}" ]; then
    fail "both VANTORA_SIGN_PKCS12 and VANTORA_SIGN_PKCS11_URI are set: sign with one key"
fi
key=()
if [ -n "${VANTORA_SIGN_PKCS12:-}" ]; then
    [ -f "$VANTORA_SIGN_PKCS12" ] || fail "no certificate at $VANTORA_SIGN_PKCS12"
    key=(-pkcs12 "$VANTORA_SIGN_PKCS12")
    secret="${VANTORA_SIGN_PASSWORD:-}"
elif [ -n "${VANTORA_SIGN_PKCS11_URI:-}" ]; then
    uri="$VANTORA_SIGN_PKCS11_URI"
    case "$uri" in
        pkcs11:*) ;;
        *) fail "VANTORA_SIGN_PKCS11_URI is not a pkcs11: URI: $uri" ;;
    esac
    [ -n "${VANTORA_SIGN_PKCS11_MODULE:-}" ] || fail "VANTORA_SIGN_PKCS11_MODULE (the token's PKCS#11 module) is not set"
    [ -f "$VANTORA_SIGN_PKCS11_MODULE" ] || fail "no PKCS#11 module at $VANTORA_SIGN_PKCS11_MODULE"
    [ -n "${VANTORA_SIGN_CERT:-}" ] || fail "VANTORA_SIGN_CERT (the certificate of the token's key) is not set"
    [ -f "$VANTORA_SIGN_CERT" ] || fail "no certificate at $VANTORA_SIGN_CERT"
    # Without a PIN the engine would ask on a terminal the build may not have, and
    # each failed login counts towards locking the token.
    if [ -z "${VANTORA_SIGN_PKCS11_PIN:-}" ] && [[ "$uri" != *pin-source=* ]] && [[ "$uri" != *pin-value=* ]]; then
        fail "no PIN for the token: set VANTORA_SIGN_PKCS11_PIN or give pin-source in VANTORA_SIGN_PKCS11_URI"
    fi
    # Some tokens show their keys before a login but sign only after one: with the PIN
    # always at hand, logging in first suits every token.
    key=(-login -pkcs11module "$VANTORA_SIGN_PKCS11_MODULE" -certs "$VANTORA_SIGN_CERT" -key "$uri")
    if [ -n "${VANTORA_SIGN_PKCS11_ENGINE:-}" ]; then
        [ -f "$VANTORA_SIGN_PKCS11_ENGINE" ] || fail "no PKCS#11 engine at $VANTORA_SIGN_PKCS11_ENGINE"
        key=(-pkcs11engine "$VANTORA_SIGN_PKCS11_ENGINE" "${key[@]}")
    fi
    secret="${VANTORA_SIGN_PKCS11_PIN:-}"
else
    [ "$required" -eq 0 ] && exit 0
    fail "this build is signed, but neither VANTORA_SIGN_PKCS12 nor VANTORA_SIGN_PKCS11_URI is set"
fi
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed"
timestamp=()
if [ -n "${VANTORA_SIGN_TIMESTAMP_URL:-}" ]; then
    timestamp=(-ts "$VANTORA_SIGN_TIMESTAMP_URL")
fi
# The password or PIN reaches osslsigncode through a pipe; a PIN given in the URI's
# pin-source is read by the engine itself.
sign() {
    if [ -n "$secret" ] || [ -n "${VANTORA_SIGN_PKCS12:-}" ]; then
        osslsigncode sign "${key[@]}" -readpass <(printf '%s' "$secret") "$@"
    else
        osslsigncode sign "${key[@]}" "$@"
    fi
}
# The signing time the signature claims is the commit's, so that one file signed
# twice with one certificate gives the same bytes; a time stamp still records when.
signing_time=()
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    signing_time=(-time "$SOURCE_DATE_EPOCH")
fi
for file in "$@"; do
    signed="$file.signing"
    rm -f "$signed"
    sign -h sha256 -n "Vantora Firmware Upgrade Tool" "${timestamp[@]}" "${signing_time[@]}" -in "$file" -out "$signed" >/dev/null ||
        { rm -f "$signed"; fail "could not sign $file"; }
    mv -f "$signed" "$file"
done
