#!/usr/bin/env bash
# build_example.sh EXAMPLE BUILD_DIR WORK KEY VERSION...: builds the
# application of examples/EXAMPLE (node-sea, go, cpp or rust) as its README
# tells, in a copy of its folder in WORK/project, with KEY as its
# update-key.pem, once as each VERSION: WORK/app-VERSION.exe, and beside
# them the relauncher that it ships with, WORK/relauncher.exe. First it
# shows that the copy does not build without the key, and says so.
#
# The packages come from BUILD_DIR as users get them: the npm tarball that
# scripts/pack-npm.sh makes, the CMake package as `cmake --install` writes
# it, the Go module and the Rust crate from their folders in the sources,
# named in the copy as the READMEs say. Tools: $GO, $CARGO (Debian's, with
# BUILD_DIR's cargo home, offline), node and npm (npm's cache in BUILD_DIR,
# so that the build tools are fetched once), and BUILD_DIR/npm/node.exe
# under Wine (in $WINEPREFIX), which writes the blob that it reads.
# $EXAMPLE_WARNINGS_AS_ERRORS=ON makes warnings of C++ and Rust errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
example=$1
build_dir=$(cd "$2" && pwd)
work=$3
key=$4
shift 4

rm -rf "$work"
mkdir -p "$work"
project=$work/project
mkdir "$project"
tar -C "$root/examples/$example" --exclude=./node_modules --exclude=./dist --exclude=./target --exclude=./build \
    --exclude=./update-key.pem --exclude='*.syso' -cf - . | tar -C "$project" -xf -
cd "$project"

log=$work/build.txt
fail() {
    echo "FAIL: $1" >&2
    cat "$log" >&2
    exit 1
}
# without_key COMMAND...: the command fails, naming update-key.pem.
without_key() {
    if "$@" >"$log" 2>&1; then
        fail "the $example example builds without update-key.pem"
    fi
    grep -q "update-key.pem" "$log" || fail "the $example example fails without update-key.pem, but does not name it"
    echo "without update-key.pem, the build stops: $(grep -m1 "update-key.pem" "$log")"
}
run() {
    "$@" >"$log" 2>&1 || fail "$*"
}
werror=$([ "${EXAMPLE_WARNINGS_AS_ERRORS:-OFF}" = ON ] && echo yes || echo no)

case $example in
go)
    export GOOS=windows GOARCH=386 CGO_ENABLED=0 GO111MODULE=on GOWORK=off GOFLAGS=-mod=mod GOPROXY=off \
        GOCACHE=$build_dir/go/cache GOPATH=$build_dir/go/path
    run "$GO" mod edit -replace=relauncher="$root/go"
    run i686-w64-mingw32-windres -O coff app.rc -o rsrc_windows_386.syso
    without_key "$GO" build -o "$work/no-key.exe" .
    cp "$key" update-key.pem
    for version in "$@"; do
        run "$GO" build -trimpath -ldflags "-H windowsgui -X main.version=$version" -o "$work/app-$version.exe" .
    done
    cp "$build_dir/bin/relauncher.exe" "$work/relauncher.exe"
    ;;
cpp)
    run cmake --install "$build_dir" --prefix "$work/package"
    flags="-Wall -Wextra"
    [ "$werror" = yes ] && flags="$flags -Werror"
    configure() {
        cmake -S . -B build -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/package" -DCMAKE_CXX_FLAGS="$flags" "$@"
    }
    without_key configure
    cp "$key" update-key.pem
    for version in "$@"; do
        run configure -DAPP_VERSION="$version"
        # A build of its own, outside any parallel make that runs this.
        run cmake -E env --unset=MAKEFLAGS cmake --build build -j2
        cp build/app.exe "$work/app-$version.exe"
    done
    run cmake --install build --prefix dist
    cp dist/relauncher.exe "$work/relauncher.exe"
    ;;
rust)
    export CARGO_HOME=$build_dir/cargo/home CARGO_TARGET_DIR=$build_dir/cargo/example
    [ "$werror" = yes ] && export RUSTFLAGS=-Dwarnings
    sed -i "s|^relauncher = { path = \"[^\"]*\" }|relauncher = { path = \"$root/rust\" }|" Cargo.toml
    grep -q "path = \"$root/rust\"" Cargo.toml || fail "Cargo.toml names the crate otherwise than the script expects"
    build() {
        "$CARGO" build --release --target x86_64-pc-windows-gnu
    }
    without_key build
    cp "$key" update-key.pem
    for version in "$@"; do
        sed -i "0,/^version = \"[^\"]*\"/s//version = \"$version\"/" Cargo.toml
        run build
        cp "$CARGO_TARGET_DIR/x86_64-pc-windows-gnu/release/app.exe" "$work/app-$version.exe"
    done
    cp "$build_dir/bin/relauncher.exe" "$work/relauncher.exe"
    ;;
node-sea)
    node_exe=$build_dir/npm/node.exe
    tarball=$(bash "$root/scripts/pack-npm.sh" "$build_dir" "$work/package")
    export npm_config_cache=$build_dir/npm/examples-cache
    run npm ci --prefer-offline --no-audit --no-fund
    run npm install --prefer-offline --no-audit --no-fund "$tarball"
    without_key npm run bundle
    cp "$key" update-key.pem
    for version in "$@"; do
        run npm pkg set version="$version"
        run npm run bundle -- --log-level=warning
        # The blob, by the node.exe that reads it.
        run wine "$node_exe" --experimental-sea-config sea-config.json </dev/null
        cp "$node_exe" dist/app.exe
        run npm run inject
        mv dist/app.exe "$work/app-$version.exe"
    done
    run npm run relauncher
    cp dist/relauncher.exe "$work/relauncher.exe"
    cmp "$work/relauncher.exe" "$build_dir/bin/relauncher.exe"
    ;;
*)
    echo "build_example.sh: no example $example" >&2
    exit 2
    ;;
esac
echo "built the $example example as versions $* in $work"
