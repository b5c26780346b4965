#!/usr/bin/env bash
# mount FOLDER APP: makes FOLDER afresh, with a copy of APP as app.exe, and
#   bind-mounts it onto itself read-only: a folder that Wine cannot write to,
#   as a per-machine install is for its users. Needs root.
# unmount FOLDER: takes the mount down, however often it is stacked, and
#   removes FOLDER.
set -euo pipefail
action=$1
folder=$2

unmount() {
    while mountpoint -q "$folder"; do
        umount "$folder"
    done
    rm -rf "$folder"
}

case "$action" in
mount)
    # A run that was cut short may have left its mount behind.
    unmount
    mkdir -p "$folder"
    cp "$3" "$folder/app.exe"
    mount --bind -o ro "$folder" "$folder"
    if touch "$folder/probe" 2>/dev/null; then
        rm -f "$folder/probe"
        unmount
        echo "$folder: still writable after a read-only bind mount" >&2
        exit 1
    fi
    ;;
unmount)
    unmount
    ;;
*)
    echo "usage: $0 mount FOLDER APP | unmount FOLDER" >&2
    exit 2
    ;;
esac
