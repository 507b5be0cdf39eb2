#!/usr/bin/env bash
# packaging/windows/sign-pe.sh with each kind of key: a .p12 file, and a key on a
# token reached through its PKCS#11 module (a SoftHSM 2 token made here, in the
# test's own folder, its key generated inside it). A signed file verifies with
# osslsigncode against its own certificate and not against the other one, so the
# signature is known to come from the key that was meant. What the script refuses
# (a wrong PIN or password, a missing module, certificate or PIN, two keys at
# once) leaves the file as it was. Neither the PIN nor the password is ever on
# osslsigncode's command line.
#
#   test_sign_pe.sh SIGN_PE PE_FILE
set -euo pipefail
sign_pe="$1" pe="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in osslsigncode openssl pkcs11-tool; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ "$(head -c 2 "$pe")" = MZ ] || fail "$pe is not a PE file"
module="${SOFTHSM2_MODULE:-}"
if [ -z "$module" ]; then
    for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so; do
        [ -f "$candidate" ] && { module="$candidate"; break; }
    done
fi
[ -f "$module" ] || fail "SoftHSM 2's PKCS#11 module is not installed"
engine=""
for candidate in /usr/lib/*/engines-3/pkcs11.so; do
    [ -f "$candidate" ] && { engine="$candidate"; break; }
done
[ -n "$engine" ] || fail "OpenSSL's PKCS#11 engine is not installed"

work="$(mktemp -d "${TMPDIR:-/tmp}/vantora-sign-pe.XXXXXX")"
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

# osslsigncode as sign-pe.sh finds it on PATH, recording each argument it is given.
mkdir "$work/bin"
real_osslsigncode="$(command -v osslsigncode)"
cat >"$work/bin/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >>"$work/arguments.txt"
exec "$real_osslsigncode" "\$@"
EOF
chmod +x "$work/bin/osslsigncode"
export PATH="$work/bin:$PATH"

subject=(-subj "/O=Vantora/CN=Vantora test code signing"
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature")

# The .p12 file.
password="$(openssl rand -hex 12)"
export TEST_P12_PASSWORD="$password"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/p12-key.pem" -out "$work/p12-certificate.pem" \
    "${subject[@]}" 2>/dev/null
openssl pkcs12 -export -inkey "$work/p12-key.pem" -in "$work/p12-certificate.pem" -out "$work/key.p12" \
    -passout env:TEST_P12_PASSWORD
rm -f "$work/p12-key.pem"

# The token, in a token store of the test's own.
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf"
pin="$(openssl rand -hex 12)"
so_pin="$(openssl rand -hex 12)"
export TEST_PIN="$pin" TEST_SO_PIN="$so_pin"
label="Vantora test token"
p11=(pkcs11-tool --module "$module")
{
    "${p11[@]}" --slot-index 0 --init-token --label "$label" --so-pin env:TEST_SO_PIN &&
        "${p11[@]}" --token-label "$label" --login --login-type so --so-pin env:TEST_SO_PIN --init-pin --pin env:TEST_PIN &&
        "${p11[@]}" --token-label "$label" --login --pin env:TEST_PIN --keypairgen --key-type rsa:2048 --id 01 \
            --label "code signing"
} >"$work/token.log" 2>&1 || { cat "$work/token.log" >&2; fail "could not make the token"; }
key_uri="pkcs11:token=Vantora%20test%20token;object=code%20signing;type=private"
PKCS11_MODULE_PATH="$module" openssl req -engine pkcs11 -keyform engine -key "$key_uri" -passin env:TEST_PIN \
    -new -x509 -sha256 -days 2 -out "$work/token-certificate.pem" "${subject[@]}" </dev/null >"$work/req.log" 2>&1 ||
    { cat "$work/req.log" >&2; fail "could not make the certificate through the token"; }
printf '%s' "$pin" >"$work/pin.txt"
# The PIN with its last digit changed.
wrong_pin="${pin%?}$([ "${pin: -1}" = 0 ] && echo 1 || echo 0)"
printf '%s' "$wrong_pin" >"$work/wrong-pin.txt"

settings=(VANTORA_SIGN_PKCS12 VANTORA_SIGN_PASSWORD VANTORA_SIGN_PKCS11_MODULE VANTORA_SIGN_PKCS11_URI
    VANTORA_SIGN_PKCS11_PIN VANTORA_SIGN_PKCS11_ENGINE VANTORA_SIGN_CERT VANTORA_SIGN_TIMESTAMP_URL)
p12=(VANTORA_SIGN_PKCS12="$work/key.p12" VANTORA_SIGN_PASSWORD="$password")
token=(VANTORA_SIGN_PKCS11_MODULE="$module" VANTORA_SIGN_PKCS11_URI="$key_uri" VANTORA_SIGN_CERT="$work/token-certificate.pem")
ca_of() { case "$1" in p12) echo "$work/p12-certificate.pem" ;; token) echo "$work/token-certificate.pem" ;; esac; }
other_of() { case "$1" in p12) ca_of token ;; token) ca_of p12 ;; esac; }

# check NAME OUTCOME OPTION SETTING...
#   OUTCOME: signed:p12 or signed:token (both files verify against that certificate,
#   not the other), unchanged (exit 0, files as they were), refused:TEXT (non-zero
#   exit, TEXT in the message, files as they were, no half-signed file left)
#   OPTION: --required or -
cases=0
check() {
    local name="$1" outcome="$2" option="$3" status=0
    shift 3
    local dir="$work/case-$cases"
    cases=$((cases + 1))
    mkdir "$dir"
    cp "$pe" "$dir/first.exe"
    cp "$pe" "$dir/second.exe"
    local options=()
    [ "$option" = - ] || options=("$option")
    (
        unset "${settings[@]}"
        # Each argument is one NAME=VALUE.
        # shellcheck disable=SC2163
        [ $# -eq 0 ] || export "$@"
        exec "$sign_pe" "${options[@]}" "$dir/first.exe" "$dir/second.exe"
    ) >"$dir/out.txt" 2>&1 || status=$?
    case "$outcome" in
        signed:*)
            [ "$status" -eq 0 ] || { cat "$dir/out.txt" >&2; fail "$name: sign-pe.sh failed ($status)"; }
            local file kind="${outcome#signed:}"
            for file in "$dir/first.exe" "$dir/second.exe"; do
                osslsigncode verify -CAfile "$(ca_of "$kind")" -in "$file" >"$dir/verify.txt" 2>&1 ||
                    { cat "$dir/verify.txt" >&2; fail "$name: $(basename "$file") does not verify"; }
                if osslsigncode verify -CAfile "$(other_of "$kind")" -in "$file" >/dev/null 2>&1; then
                    fail "$name: $(basename "$file") verifies against the other certificate too"
                fi
            done
            ;;
        unchanged | refused:*)
            if [ "$outcome" = unchanged ]; then
                [ "$status" -eq 0 ] || { cat "$dir/out.txt" >&2; fail "$name: sign-pe.sh failed ($status)"; }
            else
                [ "$status" -ne 0 ] || fail "$name: sign-pe.sh succeeded"
                grep -q -F -- "${outcome#refused:}" "$dir/out.txt" ||
                    { cat "$dir/out.txt" >&2; fail "$name: the message does not say \"${outcome#refused:}\""; }
            fi
            cmp -s "$pe" "$dir/first.exe" || fail "$name: first.exe was changed"
            cmp -s "$pe" "$dir/second.exe" || fail "$name: second.exe was changed"
            [ ! -e "$dir/first.exe.signing" ] || fail "$name: a half-signed file was left"
            ;;
    esac
    echo "ok: $name"
}

check "no key: left unsigned" unchanged -
check "no key, but the build is signed" refused:"neither VANTORA_SIGN_PKCS12 nor VANTORA_SIGN_PKCS11_URI" --required
check ".p12 file" signed:p12 --required "${p12[@]}"
check ".p12 file, wrong password" refused:"could not sign" --required "${p12[@]}" VANTORA_SIGN_PASSWORD="x$password"
check ".p12 file missing" refused:"no certificate at" --required VANTORA_SIGN_PKCS12="$work/none.p12"
check "token, PIN from the environment" signed:token --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$pin"
check "token, PIN from the URI's pin-source" signed:token --required "${token[@]}" \
    VANTORA_SIGN_PKCS11_URI="$key_uri?pin-source=file:$work/pin.txt"
check "token, the engine named" signed:token --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$pin" \
    VANTORA_SIGN_PKCS11_ENGINE="$engine"
check "token, wrong PIN" refused:"could not sign" --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$wrong_pin"
check "token, wrong PIN in pin-source" refused:"could not sign" --required "${token[@]}" \
    VANTORA_SIGN_PKCS11_URI="$key_uri?pin-source=file:$work/wrong-pin.txt"
check "token, no PIN" refused:"no PIN for the token" --required "${token[@]}"
check "token, no such key" refused:"could not sign" --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$pin" \
    VANTORA_SIGN_PKCS11_URI="pkcs11:token=Vantora%20test%20token;object=other;type=private"
check "token, certificate not set" refused:"VANTORA_SIGN_CERT" --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$pin" \
    VANTORA_SIGN_CERT=
check "token, certificate missing" refused:"no certificate at" --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$pin" \
    VANTORA_SIGN_CERT="$work/none.pem"
check "token, module missing" refused:"no PKCS#11 module at" --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$pin" \
    VANTORA_SIGN_PKCS11_MODULE="$work/none.so"
check "token, module not set" refused:"VANTORA_SIGN_PKCS11_MODULE" --required "${token[@]}" \
    VANTORA_SIGN_PKCS11_PIN="$pin" VANTORA_SIGN_PKCS11_MODULE=
check "token, engine missing" refused:"no PKCS#11 engine at" --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$pin" \
    VANTORA_SIGN_PKCS11_ENGINE="$work/none.so"
check "token, not a pkcs11 URI" refused:"is not a pkcs11: URI" --required "${token[@]}" VANTORA_SIGN_PKCS11_PIN="$pin" \
    VANTORA_SIGN_PKCS11_URI="$work/key.pem"
check "a .p12 file and a token at once" refused:"sign with one key" --required "${p12[@]}" "${token[@]}" \
    VANTORA_SIGN_PKCS11_PIN="$pin"

# The signing runs above did reach osslsigncode; the secrets went through pipes and files.
[ -s "$work/arguments.txt" ] || fail "osslsigncode was never run"
grep -q -F -- "$key_uri" "$work/arguments.txt" || fail "osslsigncode was not given the token's key"
if grep -q -F -- "$pin" "$work/arguments.txt"; then fail "the PIN was on osslsigncode's command line"; fi
if grep -q -F -- "$password" "$work/arguments.txt"; then fail "the .p12 password was on osslsigncode's command line"; fi
echo PASS
