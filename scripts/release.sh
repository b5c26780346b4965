#!/usr/bin/env bash
# Builds the release relauncher.exe and writes the release bundle,
# dist/relauncher-VERSION.zip (the CMake package, which holds the
# executable, the documents and the example applications), named after the
# project's version in CMakeLists.txt, and beside it the npm package
# (scripts/pack-npm.sh);
# prints the path and SHA-256 of each. Two runs on the same sources, in any
# folders, write the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-toolchain.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
# The zip's tree is the CMake package as `cmake --install` lays it out.
rm -rf build/release/package
cmake --install build/release --prefix build/release/package >/dev/null
version=$(cat build/release/version.txt)
/usr/bin/python3 scripts/make-release-zip.py "dist/relauncher-$version.zip" build/release/package \
    README.md docs examples
npm_package=$(bash scripts/pack-npm.sh build/release dist)
echo "npm package: $npm_package"
echo "npm SHA-256: $(sha256sum "$npm_package" | cut -d' ' -f1)"
