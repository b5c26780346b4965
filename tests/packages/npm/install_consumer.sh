#!/usr/bin/env bash
# install_consumer.sh BUILD_DIR CONSUMERS: packs the npm package as the
# release does, from BUILD_DIR's relauncher.exe, and installs the tarball
# offline, with an empty npm cache of its own, into a fresh copy of the
# consumer project beside this script: CONSUMERS/consumer. Then makes
# CONSUMERS/consumer-without-exe, the same with the installed package's
# relauncher.exe gone, as a packager that drops it would leave it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build_dir=$1
consumers=$2

rm -rf "$consumers"
mkdir -p "$consumers"
tarball=$(bash "$root/scripts/pack-npm.sh" "$build_dir" "$consumers/dist")
cp -r "$here/consumer" "$consumers/consumer"
(cd "$consumers/consumer" &&
    npm_config_cache=$consumers/npm-cache npm install --offline --no-audit --no-fund --silent "$tarball")

installed=$consumers/consumer/node_modules/relauncher
cmp "$build_dir/bin/relauncher.exe" "$installed/relauncher.exe"
cp -r "$consumers/consumer" "$consumers/consumer-without-exe"
rm "$consumers/consumer-without-exe/node_modules/relauncher/relauncher.exe"
echo "installed $(basename "$tarball") into $consumers/consumer"
