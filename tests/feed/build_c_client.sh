#!/usr/bin/env bash
# build_c_client.sh BUILD_DIR TOOLCHAIN OUT TARGET: installs the CMake
# package from BUILD_DIR into OUT/package, as `cmake --install` writes it,
# and builds TARGET of the CMake consumer project (packages/cmake/consumer),
# the program with the C feed client, against it in OUT/build with the mingw
# toolchain.
set -euo pipefail
build_dir=$1
toolchain=$2
out=$3
target=$4
consumer=$(cd "$(dirname "$0")/../packages/cmake/consumer" && pwd)

rm -rf "$out"
mkdir -p "$out"
fail() {
    echo "FAIL: $1" >&2
    cat "$2" >&2
    exit 1
}
cmake --install "$build_dir" --prefix "$out/package" >"$out/install.txt" 2>&1 ||
    fail "the package does not install" "$out/install.txt"
cmake -S "$consumer" -B "$out/build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$out/package" >"$out/configure.txt" 2>&1 ||
    fail "the consumer does not configure" "$out/configure.txt"
# A build of its own, outside any parallel make that runs this.
cmake -E env --unset=MAKEFLAGS cmake --build "$out/build" --target "$target" -j2 >"$out/build.txt" 2>&1 ||
    fail "the consumer's $target does not build" "$out/build.txt"
echo "built $out/build/$target.exe"
