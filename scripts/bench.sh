#!/usr/bin/env bash
# bench.sh [RUNS [BASE]]: measures this checkout's relauncher under Wine
# side by side with the one built from commit BASE (HEAD unless given), over
# RUNS runs each (10 unless given), interleaved, and prints a Markdown table
# with the date and the machine, as in the README. Installs what it needs
# first. Not a test: nothing here passes or fails.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
base=${2:-HEAD}
base_commit=$(git rev-parse --short "$base^{commit}")

# Installed first, so that the lines below can ask Wine its version.
bash scripts/install-toolchain.sh --test
emulation="32-bit code runs natively"
[ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && emulation="32-bit code runs under qemu-i386 (user mode)"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

# The previous build, from its own sources and build files, in a folder of its own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git archive "$base_commit" | tar -x -C "$work"
cmake -S "$work" --preset release >/dev/null
cmake --build "$work/build/release" >/dev/null
mkdir -p build/test/bin
cp "$work/build/release/bin/relauncher.exe" build/test/bin/relauncher-previous.exe

echo "Measured on $(date -u +%Y-%m-%d) with \`bash scripts/bench.sh $runs $base_commit\`"
echo "(previous build: $base_commit; this build: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- relauncher || echo ' with local changes')):"
echo "$(nproc) cores of ${cpu:-an unknown CPU}, $(free -g | awk '/^Mem:/ {print $2}') GiB,"
echo "$(. /etc/os-release && echo "$PRETTY_NAME"), $(wine --version), $emulation."
echo
bash scripts/run-under-wine.sh benchmark "$runs" 'relauncher-previous.exe'
