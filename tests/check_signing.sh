#!/usr/bin/env bash
# check_signing.sh SOURCE_DIR RELAUNCHER_EXE SIGNED_OUT
# Signs the built relauncher.exe with scripts/sign.sh and a throwaway CA and
# code-signing certificate made here, checks the signature, that removing it
# gives back the built bytes, and that bad input fails cleanly. Leaves the
# signed executable at SIGNED_OUT for the end-to-end run under Wine.
set -uo pipefail
source_dir=$1
built=$(realpath "$2")
signed_out=$(realpath -m "$3")
sign=$source_dir/scripts/sign.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The CA, and a certificate for code signing issued by it, in a PKCS#12 with
# the CA's certificate and a password; a second CA that issued nothing.
cat >openssl.cnf <<'EOF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[time_stamper]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
EOF
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -subj "/CN=$1" -days 2 \
        -config openssl.cnf -extensions ca 2>/dev/null
}
issue() {
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=Throwaway $1" \
        -config openssl.cnf 2>/dev/null &&
        openssl x509 -req -in "$1.csr" -CA "Throwaway Test CA.pem" -CAkey "Throwaway Test CA.key" \
            -CAcreateserial -out "$1.pem" -days 2 -extfile openssl.cnf -extensions "$1" 2>/dev/null
}
make_ca "Throwaway Test CA" && make_ca "Unrelated Test CA" && issue signer && issue time_stamper &&
    printf 'p4ss w0rd\n' >password &&
    openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile "Throwaway Test CA.pem" -out signer.p12 \
        -passout file:password || {
    echo "cannot make the test certificates"
    exit 1
}
ca="Throwaway Test CA.pem"

# An RFC 3161 time-stamp server on the loopback interface, answering with
# openssl ts.
echo 01 >serial
cat >tsa.py <<'EOF'
import http.server
import subprocess


class TimeStamper(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        with open("query.tsq", "wb") as f:
            f.write(self.rfile.read(int(self.headers["Content-Length"])))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", "openssl.cnf", "-queryfile", "query.tsq",
                                "-inkey", "time_stamper.key", "-signer", "time_stamper.pem"], capture_output=True)
        self.send_response(200 if reply.returncode == 0 else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), TimeStamper)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF
/usr/bin/python3 tsa.py >tsa.port &
tsa_pid=$!
trap 'kill "$tsa_pid"; rm -rf "$work"' EXIT
for _ in $(seq 50); do
    [ -s tsa.port ] && break
    sleep 0.1
done
tsa_url=http://127.0.0.1:$(cat tsa.port)
signer_hash=sha256:$(openssl x509 -in signer.pem -outform DER | sha256sum | cut -d' ' -f1)

# Signed by our signer, and the signature and the whole file check out.
verifies() {
    osslsigncode verify -CAfile "$ca" -TSA-CAfile "$ca" -require-leaf-hash "$signer_hash" -in "$1" >verify.log 2>&1
}

# Removing the signature gives back exactly the built bytes. It does because
# the linker writes the PE checksum and the file is a whole number of 512-byte
# file-alignment blocks: osslsigncode pads to 8 bytes and writes the checksum,
# and undoes neither.
round_trips() {
    rm -f unsigned.exe
    osslsigncode remove-signature -in "$1" -out unsigned.exe >/dev/null 2>&1 && cmp -s unsigned.exe "$built"
}

mkdir -p "out dir" "in place"
cp "$built" "in place/relauncher.exe"
chmod 750 "in place/relauncher.exe"

# To another file, the password from a file.
if bash "$sign" --pkcs12 signer.p12 --password-file password --ca-file "$ca" "$built" "out dir/relauncher.exe" \
    >sign.log 2>&1; then
    verifies "out dir/relauncher.exe" || fail "the signature does not verify: $(cat verify.log)"
    round_trips "out dir/relauncher.exe" || fail "removing the signature does not give back the built bytes"
    cmp -s "out dir/relauncher.exe" "$built" && fail "the output is not signed"
else
    fail "signing to another file failed: $(cat sign.log)"
fi

# Time-stamped.
if bash "$sign" --pkcs12 signer.p12 --password-file password --ca-file "$ca" --timestamp "$tsa_url" "$built" \
    "out dir/stamped.exe" >sign.log 2>&1; then
    verifies "out dir/stamped.exe" || fail "the time-stamped signature does not verify: $(cat verify.log)"
    grep -q "Timestamp Server Signature verification: ok" verify.log || fail "no valid time stamp: $(cat verify.log)"
    round_trips "out dir/stamped.exe" || fail "removing the time-stamped signature does not give back the built bytes"
else
    fail "signing with a time stamp failed: $(cat sign.log)"
fi

# In place, the password from the environment; the file keeps its mode.
if SIGNING_PASSWORD='p4ss w0rd' bash "$sign" --pkcs12 signer.p12 --password-env SIGNING_PASSWORD --ca-file "$ca" \
    "in place/relauncher.exe" >sign.log 2>&1; then
    verifies "in place/relauncher.exe" || fail "the signature made in place does not verify: $(cat verify.log)"
    round_trips "in place/relauncher.exe" || fail "removing the signature made in place does not give back the built bytes"
    [ "$(stat -c %a "in place/relauncher.exe")" = 750 ] || fail "signing in place changed the file's mode"
    [ "$(ls -A "in place")" = relauncher.exe ] || fail "signing in place left files behind: $(ls -A "in place")"
else
    fail "signing in place failed: $(cat sign.log)"
fi

# Bad input: a message that says what is wrong, a non-zero exit, and the
# input (signed in place, where that would replace it) as it was.
printf 'wrong\n' >wrong-password
printf 'not a program\n' >not-pe.exe
printf 'MZ%058d\x40\0\0\0garbage!' 0 >mz-only.exe
cp "$built" plain.exe
bad_cases=(
    "missing input|no such file|--password-file password|missing.exe"
    "missing PKCS#12|no such PKCS#12 file|--password-file password --pkcs12 missing.p12|plain.exe"
    "missing password file|no such password file|--password-file missing-password|plain.exe"
    "unset password variable|is not set|--password-env NO_SUCH_VARIABLE|plain.exe"
    "wrong password|wrong password|--password-file wrong-password|plain.exe"
    "text file|not a Windows executable|--password-file password|not-pe.exe"
    "MZ header without PE header|not a Windows executable|--password-file password|mz-only.exe"
    "signer not issued by the CA given|does not verify|--password-file password --ca-file Unrelated\\ Test\\ CA.pem|plain.exe"
    "time-stamp server that does not answer|gave no time stamp|--password-file password --timestamp http://127.0.0.1:1|plain.exe"
)
for bad in "${bad_cases[@]}"; do
    IFS='|' read -r name message options input <<<"$bad"
    before=$(ls -A)
    [ -f "$input" ] && cp "$input" original
    eval "options=($options)"
    if bash "$sign" --pkcs12 signer.p12 "${options[@]}" "$input" >sign.log 2>&1; then
        fail "$name: exit code 0"
    fi
    grep -q -- "$message" sign.log || fail "$name: no message '$message' in: $(cat sign.log)"
    if [ -f original ]; then
        cmp -s original "$input" || fail "$name: the input changed"
        rm original
    fi
    [ "$(ls -A)" = "$before" ] || fail "$name: files left behind: $(ls -A)"
done

if [ "$failures" = 0 ]; then
    mkdir -p "$(dirname "$signed_out")" && cp "out dir/relauncher.exe" "$signed_out" || exit 1
    echo "signed, verified and round-tripped: $(stat -c %s "$signed_out") bytes signed, $(stat -c %s "$built") unsigned;" \
        "${#bad_cases[@]} kinds of bad input refused"
fi
exit $((failures > 0))
