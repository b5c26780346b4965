#!/usr/bin/env bash
# pack-npm.sh BUILD_DIR DEST_DIR: writes the npm package, DEST_DIR/relauncher-
# NPMVERSION.tgz, from npm/ and BUILD_DIR's relauncher.exe, and prints its
# path. The same inputs give the same bytes: npm pack fixes the entries'
# times and modes and their order.
#
# The project's version, A.B.C.D in CMakeLists.txt, is the one source of
# the package's: semver A.B.(C*1000+D), so 3.0.0.27 is 3.0.27 and 3.0.1.0
# would be 3.0.1000. It keeps the order of releases and, unlike a build
# suffix (+D), which npm drops, tells every build apart.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
mkdir -p "$2"
dest_dir=$(cd "$2" && pwd)

IFS=. read -r major minor patch tweak rest <"$build_dir/version.txt"
tweak=${tweak:-0}
for n in "$major" "$minor" "$patch" "$tweak"; do
    [[ "$n" =~ ^[0-9]+$ ]] || { echo "pack-npm.sh: not a version of numbers: $(cat "$build_dir/version.txt")" >&2; exit 1; }
done
if [ -n "$rest" ] || [ "$((10#$tweak))" -ge 1000 ]; then
    echo "pack-npm.sh: $(cat "$build_dir/version.txt") has no npm version of its own (4 numbers, the last below 1000)" >&2
    exit 1
fi
version=$((10#$major)).$((10#$minor)).$((10#$patch * 1000 + 10#$tweak))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# npm/ with the build's relauncher.exe; "files" in package.json says what
# of it ships.
stage=$work/package
mkdir "$stage"
tar -C "$root/npm" --exclude=./node_modules -cf - . | tar -C "$stage" -xf -
cp "$build_dir/bin/relauncher.exe" "$stage"
cd "$stage"
VERSION=$version node -e '
const fs = require("node:fs");
const manifest = JSON.parse(fs.readFileSync("package.json", "utf8"));
manifest.version = process.env.VERSION;
fs.writeFileSync("package.json", JSON.stringify(manifest, null, 2) + "\n");
'
# npm's cache is used for nothing here, but kept out of the user's.
name=$(npm_config_cache=$work/cache npm pack --silent --pack-destination "$dest_dir")
echo "$dest_dir/$name"
