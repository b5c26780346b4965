#!/usr/bin/env bash
# Signs relauncher.exe (Authenticode, SHA-256) with a code-signing
# certificate and its key in a PKCS#12 file, using osslsigncode.
#
#   sign.sh --pkcs12 FILE (--password-file FILE | --password-env NAME)
#           [--timestamp URL] [--ca-file FILE] INPUT.exe [OUTPUT.exe]
#
# --password-file  a file that holds the PKCS#12 password (a final line
#                  break is ignored); --password-env: the name of an
#                  environment variable that holds it. The password is never
#                  taken on the command line, where other users of the machine
#                  could read it in the process list.
# --timestamp      an RFC 3161 time-stamp server, so that the signature stays
#                  valid after the certificate expires.
# --ca-file        the CA certificates (PEM) to check the new signature and
#                  its time stamp against; the system's CA certificates when
#                  not given.
#
# Writes OUTPUT.exe, or replaces INPUT.exe when no OUTPUT.exe is given. The
# signed file is written beside its destination under a temporary name and
# renamed into place only once it has been signed and its signature checked:
# a run that fails leaves the destination as it was.
set -euo pipefail

usage() {
    echo "usage: $0 --pkcs12 FILE (--password-file FILE | --password-env NAME) [--timestamp URL] [--ca-file FILE] INPUT.exe [OUTPUT.exe]" >&2
    exit 2
}

fail() {
    echo "sign.sh: $*" >&2
    exit 1
}

# "MZ" at the start, and "PE\0\0" where the DOS header's e_lfanew points.
is_pe() {
    local offset
    [ "$(head -c 2 "$1")" = MZ ] || return 1
    offset=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
    [ -n "$offset" ] || return 1
    [ "$(od -An -tx1 -j "$offset" -N 4 "$1" | tr -d ' ')" = 50450000 ]
}

pkcs12= password_file= password_env= timestamp= ca_file=
files=()
while [ $# -gt 0 ]; do
    case "$1" in
    --pkcs12 | --password-file | --password-env | --timestamp | --ca-file)
        [ $# -ge 2 ] || usage
        case "$1" in
        --pkcs12) pkcs12=$2 ;;
        --password-file) password_file=$2 ;;
        --password-env) password_env=$2 ;;
        --timestamp) timestamp=$2 ;;
        --ca-file) ca_file=$2 ;;
        esac
        shift 2
        ;;
    -*) usage ;;
    *)
        files+=("$1")
        shift
        ;;
    esac
done
[ ${#files[@]} -ge 1 ] && [ ${#files[@]} -le 2 ] && [ -n "$pkcs12" ] || usage
if [ -n "$password_file" ] && [ -n "$password_env" ] || [ -z "$password_file$password_env" ]; then
    echo "sign.sh: give the password with one of --password-file and --password-env" >&2
    usage
fi
input=${files[0]}
output=${files[1]:-$input}

command -v osslsigncode >/dev/null || fail "osslsigncode is missing (apt-get install osslsigncode)"
[ -f "$input" ] || fail "no such file: $input"
[ -r "$input" ] || fail "cannot read $input"
is_pe "$input" || fail "not a Windows executable (no PE header): $input"
[ -f "$pkcs12" ] || fail "no such PKCS#12 file: $pkcs12"
[ -r "$pkcs12" ] || fail "cannot read $pkcs12"
if [ -n "$password_file" ]; then
    [ -f "$password_file" ] || fail "no such password file: $password_file"
    [ -r "$password_file" ] || fail "cannot read $password_file"
else
    [[ $password_env =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || fail "not a variable name: $password_env"
    [ -n "${!password_env+set}" ] || fail "the environment variable $password_env is not set"
fi
[ -z "$ca_file" ] || [ -f "$ca_file" ] || fail "no such CA file: $ca_file"
output_dir=$(dirname -- "$output")
[ -d "$output_dir" ] || fail "no such folder: $output_dir"

# Beside the destination, so that the final rename stays on one file system.
# A folder rather than a file: osslsigncode will not write over a file.
work=$(mktemp -d "$output_dir/.sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
signed=$work/signed.exe

sign_options=(-pkcs12 "$pkcs12" -h sha256)
[ -z "$timestamp" ] || sign_options+=(-ts "$timestamp")
# The password reaches osslsigncode through a file or a pipe, never its
# command line.
if [ -n "$password_file" ]; then
    sign_options+=(-readpass "$password_file")
    sign_log=$(osslsigncode sign "${sign_options[@]}" -in "$input" -out "$signed" 2>&1) || sign_status=$?
else
    sign_log=$(osslsigncode sign "${sign_options[@]}" -readpass <(printf '%s' "${!password_env}") \
        -in "$input" -out "$signed" 2>&1) || sign_status=$?
fi
if [ "${sign_status:-0}" != 0 ]; then
    case "$sign_log" in
    *"Wrong password"* | *"mac verify failure"*)
        fail "wrong password for $pkcs12 (or not a PKCS#12 file)" ;;
    *"timestamping failed"*)
        fail "the time-stamp server $timestamp gave no time stamp; nothing written:"$'\n'"$sign_log" ;;
    *) fail "osslsigncode could not sign $input:"$'\n'"$sign_log" ;;
    esac
fi

verify_options=(-in "$signed")
[ -z "$ca_file" ] || verify_options+=(-CAfile "$ca_file" -TSA-CAfile "$ca_file")
if ! verify_log=$(osslsigncode verify "${verify_options[@]}" 2>&1); then
    against=${ca_file:-"the system's CA certificates (name your CA with --ca-file)"}
    fail "the new signature does not verify against $against; nothing written:"$'\n'"$verify_log"
fi

chmod --reference="$input" "$signed"
mv -f -- "$signed" "$output"
echo "signed: $output"
