#!/usr/bin/env bash
# with_read_only_folder.sh [--app PROGRAM] FOLDER COMMAND [ARGUMENTS...]
#   Runs COMMAND with FOLDER, a fresh folder under /tmp that holds app.exe
#   (a copy of PROGRAM, or an empty file), bind-mounted read-only onto
#   itself, and FOLDER's path in the environment as
#   RELAUNCHER_READ_ONLY_FOLDER: a folder in which no one, not even root,
#   can create a file, as a per-machine install's folder is to its users.
#   The mount is undone when COMMAND ends, or the script is interrupted.
# with_read_only_folder.sh --release FOLDER...
#   Undoes the mounts and removes the folders: what a run that was killed
#   outright left behind. ctest runs it as a cleanup fixture, and every
#   start does it first.
#
# Not in a mount namespace of its own: under Wine, the wineserver, which
# runs outside it, creates the files, and would not see the mount.
set -euo pipefail

release() {
    local folder=$1
    if mountpoint -q "$folder"; then
        # Lazily if a process still has its working directory there.
        umount "$folder" 2>/dev/null || umount --lazy "$folder"
    fi
    rm -rf "$folder"
}

checked() {
    case "$1" in
    /tmp/?*) ;;
    *)
        echo "with_read_only_folder.sh: $1 is not a folder under /tmp" >&2
        exit 2
        ;;
    esac
}

if [ "${1:-}" = --release ]; then
    shift
    for folder in "$@"; do
        checked "$folder"
        release "$folder"
    done
    exit 0
fi

app=
if [ "${1:-}" = --app ]; then
    app=$2
    shift 2
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [--app PROGRAM] FOLDER COMMAND [ARGUMENTS...] | --release FOLDER..." >&2
    exit 2
fi
folder=$1
shift
checked "$folder"
release "$folder"
mkdir -p "$folder"
if [ -n "$app" ]; then
    cp "$app" "$folder/app.exe"
else
    : >"$folder/app.exe"
fi
trap 'release "$folder"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mount --bind -o ro "$folder" "$folder"
if touch "$folder/probe" 2>/dev/null; then
    echo "with_read_only_folder.sh: $folder stays writable when mounted read-only" >&2
    exit 1
fi
RELAUNCHER_READ_ONLY_FOLDER=$folder "$@"
