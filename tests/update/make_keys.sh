#!/usr/bin/env bash
# make_keys.sh DIR: makes, fresh for each run, the keys and the signature that
# update_tests verifies with relauncher_update.h, in DIR (emptied first):
#   a.pem, b.pem       EC P-256 public keys (SubjectPublicKeyInfo in PEM)
#   explicit.pem       b's key written with the curve's parameters spelled
#                      out instead of named
#   p384.pem, rsa.pem  public keys of other kinds
#   message.bin        a few bytes, and message.sig, their SHA-256 signed
#                      with b's private key, in DER
# No private key outlives the script.
set -euo pipefail
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
private=$(mktemp -d)
trap 'rm -rf "$private"' EXIT

for name in a b; do
    openssl ecparam -name prime256v1 -genkey -noout -out "$private/$name.pem" 2>/dev/null
    openssl ec -in "$private/$name.pem" -pubout -out "$dir/$name.pem" 2>/dev/null
done
openssl ec -in "$private/b.pem" -pubout -param_enc explicit -out "$dir/explicit.pem" 2>/dev/null
openssl ecparam -name secp384r1 -genkey -noout -out "$private/p384.pem" 2>/dev/null
openssl ec -in "$private/p384.pem" -pubout -out "$dir/p384.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$private/rsa.pem" 2>/dev/null
openssl pkey -in "$private/rsa.pem" -pubout -out "$dir/rsa.pem"
printf '{"product":"app","version":"2.0"}' >"$dir/message.bin"
openssl dgst -sha256 -sign "$private/b.pem" -out "$dir/message.sig" "$dir/message.bin"
