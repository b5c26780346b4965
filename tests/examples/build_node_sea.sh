#!/usr/bin/env bash
# build_node_sea.sh BUILD_DIR WORK VERSION...: builds the single-executable
# application of examples/node-sea as its README tells, in a copy of it in
# WORK, once as each VERSION: WORK/app-VERSION.exe, with the relauncher
# beside them, WORK/relauncher.exe. Its build tools come from the npm
# registry as its lockfile pins them, the relauncher package from the
# tarball that scripts/pack-npm.sh makes of BUILD_DIR's relauncher.exe, and
# node.exe is the one of BUILD_DIR/npm. The blob is written by that same
# node.exe, under Wine (in $WINEPREFIX): its format is the one that this
# node.exe reads.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(cd "$1" && pwd)
work=$2
shift 2
node_exe=$build_dir/npm/node.exe

rm -rf "$work"
mkdir -p "$work"
tarball=$(bash "$root/scripts/pack-npm.sh" "$build_dir" "$work/dist")
project=$work/project
mkdir "$project"
tar -C "$root/examples/node-sea" --exclude=./node_modules --exclude=./dist -cf - . | tar -C "$project" -xf -
cd "$project"
# Kept in the build tree, so that a second build needs no network.
export npm_config_cache=$build_dir/npm/examples-cache
npm ci --prefer-offline --no-audit --no-fund --silent
npm install --prefer-offline --no-audit --no-fund --silent "$tarball"

for version in "$@"; do
    npm pkg set version="$version"
    npm run --silent bundle -- --log-level=warning
    wine "$node_exe" --experimental-sea-config sea-config.json >"$work/blob.txt" 2>&1 </dev/null ||
        { cat "$work/blob.txt" >&2; exit 1; }
    cp "$node_exe" dist/app.exe
    npm run --silent inject >"$work/inject.txt" 2>&1 || { cat "$work/inject.txt" >&2; exit 1; }
    mv dist/app.exe "$work/app-$version.exe"
done
npm run --silent relauncher
cp dist/relauncher.exe "$work/relauncher.exe"
cmp "$work/relauncher.exe" "$build_dir/bin/relauncher.exe"
echo "built the application as versions $* in $work"
