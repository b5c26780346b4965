#!/usr/bin/env bash
# check_package.sh TOOLCHAIN GENERATOR installed BUILD_DIR
# check_package.sh TOOLCHAIN GENERATOR zip ZIP
#
# Puts the relauncher's CMake package in a folder of its own, installed from
# BUILD_DIR by `cmake --install` and then moved, or unpacked from the release
# ZIP, and builds the consumer project against it with the mingw toolchain
# and the given CMake generator, as a project that knows nothing of this
# repository would. Then, under Wine (in $WINEPREFIX), the consumer's
# application checks what the calls refuse and what RelauncherCanReplace
# says (in $RELAUNCHER_READ_ONLY_FOLDER too), refuses a feed before asking it
# (the feed tests ask real ones), replaces itself with its next version in
# its build folder, and restarts as installed with its relauncher.exe. Last,
# a changed relauncher.exe in the package has to reach the application's
# build folder at the next build.
set -euo pipefail
toolchain=$1
generator=$2
kind=$3
source=$4
consumer=$(cd "$(dirname "$0")/consumer" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A blank in every path that the programs see.
prefix="$work/relauncher package"
build="$work/consumer build"
shipped="$work/shipped app"

fail() {
    echo "FAIL: $*" >&2
    for log in "$work"/*.txt "$build"/*.log "$build"/*/*.log "$shipped"/bin/*.log; do
        [ -f "$log" ] && { echo "--- $log"; cat "$log"; }
    done >&2
    exit 1
}

case "$kind" in
installed)
    cmake --install "$source" --prefix "$work/installed" >"$work/install.txt"
    mv "$work/installed" "$prefix"
    ;;
zip)
    mkdir "$prefix"
    (cd "$prefix" && cmake -E tar xf "$source" && sha256sum --quiet -c SHA256SUMS)
    ;;
*)
    echo "usage: $0 TOOLCHAIN GENERATOR installed BUILD_DIR | zip ZIP" >&2
    exit 2
    ;;
esac

cmake -S "$consumer" -B "$build" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.txt" 2>&1 || fail "the consumer does not configure"
found=$(sed -n 's/^relauncher_DIR:PATH=//p' "$build/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/relauncher" ] || fail "found the package at $found"
cmake --build "$build" --config Release -j2 >"$work/build.txt" 2>&1 || fail "the consumer does not build"
cmake --install "$build" --config Release --prefix "$shipped" >"$work/install-app.txt" 2>&1 ||
    fail "the consumer does not install"

# A multi-configuration generator builds into a folder for each.
bin=$build
[ -d "$build/Release" ] && bin=$build/Release
cmp "$bin/relauncher.exe" "$prefix/bin/relauncher.exe" || fail "relauncher_copy_beside did not copy relauncher.exe"
cmp "$shipped/bin/relauncher.exe" "$prefix/bin/relauncher.exe" || fail "relauncher.exe is not installed with the app"

# Waits until the log holds a line matching PATTERN after one matching AFTER.
wait_for() {
    local log=$1 after=$2 pattern=$3
    for _ in $(seq 300); do
        sed -n "/$after/,\$p" "$log" 2>/dev/null | grep -q "$pattern" && return 0
        sleep 0.1
    done
    fail "no \"$pattern\" after \"$after\" in $log"
}

# Output to files: a pipe would stay open in the relauncher.
run() {
    local code=0
    wine "$@" >>"$work/wine.txt" 2>&1 </dev/null || code=$?
    echo "$code"
}

[ "$(run "$bin/app.exe" refusals)" = 0 ] || fail "the calls do not refuse what they must"
grep -q "refusals: [0-9]* cases, 0 wrong" "$bin/app.exe.log" || fail "the refusals were not checked"

# A folder that no one can write to, from with_read_only_folder.sh, as Wine's
# drive Z: shows it.
read_only=${RELAUNCHER_READ_ONLY_FOLDER:?run this through with_read_only_folder.sh}
[ "$(run "$bin/app.exe" can-replace "Z:${read_only//\//\\}")" = 0 ] || fail "RelauncherCanReplace is wrong"
grep -q "can-replace: [0-9]* cases, 0 wrong" "$bin/app.exe.log" || fail "RelauncherCanReplace was not checked"

# The feed client, with relauncher_update.h's libraries from the package:
# a key made here is taken through CNG, and a feed over http elsewhere is
# refused before anything is sent; a key file without a key is refused.
openssl ecparam -name prime256v1 -genkey -noout -out "$work/private.pem" 2>/dev/null
openssl ec -in "$work/private.pem" -pubout -out "$work/public.pem" 2>/dev/null
: >"$work/empty.pem"
feed_log=$work/feed.txt
for key in public empty; do
    [ "$(run "$bin/app.exe" feed "$(winepath -w "$feed_log")" check http://example.com/latest.json \
        "$(winepath -w "$work/$key.pem")" app 1.0)" = 0 ] || fail "the feed client failed"
done
printf '%s\n' "check: error FEED_INSECURE: http is allowed only to this computer (localhost, 127.x.y.z, [::1]), not to http://example.com/latest.json" \
    "check: error PUBLIC_KEY: the public key text holds no \"-----BEGIN PUBLIC KEY-----\" block" |
    cmp - "$feed_log" || fail "the feed client said other than expected"

cp "$bin/app_v2.exe" "$bin/app.exe.new"
[ "$(run "$bin/app.exe")" = 0 ] || fail "version 1 could not start the relauncher"
[ "$(run "$shipped/bin/app.exe" restart)" = 0 ] || fail "the installed app could not start the relauncher"

wait_for "$bin/app.exe.log" "version 1: replace: result 0" "version 2: no update staged"
cmp "$bin/app.exe" "$bin/app_v2.exe" || fail "app.exe is not version 2"
[ ! -e "$bin/app.exe.new" ] || fail "the staged file is still there"
# The call returns once the relauncher has run for a second (it runs on
# outside any job), before it ends the caller 4 s after its start.
took=$(sed -n 's/^version 1: replace: result 0 after \([0-9]*\) ms$/\1/p' "$bin/app.exe.log")
[ "$took" -ge 950 ] && [ "$took" -lt 3000 ] || fail "the call returned after $took ms"

wait_for "$shipped/bin/app.exe.log" "version 1: restart: result 0" 'version 1: started, arguments ""'

# Another version of the package brings another relauncher.exe: the next
# build copies it, though nothing of the application changed.
printf 'x' >>"$prefix/bin/relauncher.exe"
cmake --build "$build" --config Release >>"$work/build.txt" 2>&1 || fail "the consumer does not build again"
cmp "$bin/relauncher.exe" "$prefix/bin/relauncher.exe" || fail "the new relauncher.exe was not copied"
echo "$kind package: refusals checked, a feed refused, replaced, restarted, a new relauncher.exe copied"
