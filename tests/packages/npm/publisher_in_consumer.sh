#!/usr/bin/env bash
# publisher_in_consumer.sh CONSUMERS: runs the publisher's command as a user
# of the installed package does, npx relauncher in CONSUMERS/consumer:
# keygen, sign and verify, with openssl as the judge of the key and the
# signature, and verify refusing a manifest changed after signing.
set -euo pipefail
consumer=$1/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
relauncher() { (cd "$consumer" && npm_config_cache="$work/npm-cache" npx --offline relauncher "$@"); }
fail() { echo "publisher_in_consumer.sh: $*" >&2; exit 1; }

head -c 100000 /dev/urandom >"$work/app 2.0.exe"
relauncher keygen "$work/key.pem" "$work/key.pub"
[ "$(stat -c %a "$work/key.pem")" = 600 ] || fail "the private key is readable by others"
openssl ec -in "$work/key.pem" -pubout 2>/dev/null | cmp - "$work/key.pub" ||
    fail "the public key is not the private key's as openssl writes it"
relauncher sign --key "$work/key.pem" --product "Demo App" --version 2.0 "$work/app 2.0.exe" "$work/latest.json"
grep -q '"file": "app%202.0.exe"' "$work/latest.json" || fail "the file is not the executable's name: $(cat "$work/latest.json")"
openssl dgst -sha256 -verify "$work/key.pub" -signature "$work/latest.json.sig" "$work/latest.json" ||
    fail "openssl does not verify the signature"
relauncher verify --key "$work/key.pub" --file "$work/app 2.0.exe" "$work/latest.json"

sed -i 's/"2.0"/"2.1"/' "$work/latest.json"
set +e
relauncher verify --key "$work/key.pub" "$work/latest.json" 2>"$work/stderr"
code=$?
set -e
[ "$code" = 1 ] || fail "verify of a changed manifest exited with $code, not 1"
grep -q 'is not a signature of' "$work/stderr" || fail "verify said: $(cat "$work/stderr")"
echo "npx relauncher keygen, sign and verify work in the installed package"
