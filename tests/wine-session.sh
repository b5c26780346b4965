#!/usr/bin/env bash
# start PREFIX [WARM_UP]: creates the Wine prefix if needed and starts a
#   persistent wineserver for it, so that each program the tests run starts
#   in a fraction of a second instead of seconds; then runs the Windows
#   program WARM_UP, if named, which brings up what Wine starts for the
#   first program that needs it.
#   Drive D: of the prefix is a folder on /dev/shm, a file system of its
#   own, so that tests can move files across volumes. The prefix reports
#   Windows 10.
# stop PREFIX: ends that wineserver and every Wine process of the prefix.
set -euo pipefail
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
other_volume=/dev/shm/relauncher-$(printf '%s' "$WINEPREFIX" | md5sum | cut -c1-12)

case "$action" in
start)
    # A build leaves hundreds of megabytes unwritten. A relauncher flushes
    # the new file before the swap, and on ext4 that fsync waits for all of
    # it, for seconds, with the other writes behind it, the Wine server's
    # too, which holds up every Wine process: it is written out here first.
    sync
    new_prefix=0
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot --init >/dev/null 2>&1 </dev/null
        new_prefix=1
    fi
    mkdir -p "$other_volume"
    ln -sfn "$other_volume" "$WINEPREFIX/dosdevices/d:"
    # The server and Wine's services inherit the pipes of whoever starts them,
    # and ctest would wait for those pipes to close: detach them all.
    setsid wineserver --persistent </dev/null >/dev/null 2>&1 &
    # A program that crashes ends there and then: the debugger that Wine
    # would start for it waits for a user who is not there.
    wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
        </dev/null >/dev/null 2>&1 || true
    # Node.js for Windows refuses to start on anything older than Windows 8.1,
    # and Wine reports Windows 7 unless told otherwise. Set on every start, so
    # that a prefix made before this line gets it too.
    winecfg -v win10 </dev/null >/dev/null 2>&1
    # There is no X server here. Wine's null display driver lets programs
    # create windows all the same (a test parent owns a shell window), and
    # Wine's desktop process starts at once instead of looking for a display.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    # In a new prefix, Wine's desktop came up before the line above, with no
    # display driver that works here (message boxes then close at once), and
    # its mount manager before drive D: was there (D: then has no serial):
    # both start again, as they do in every later session.
    if [ "$new_prefix" = 1 ]; then
        wineserver --kill || true
        wineserver --wait || true
        setsid wineserver --persistent </dev/null >/dev/null 2>&1 &
    fi
    # Wine's own processes (services, the desktop) end when no other process
    # is left, and the next program starts them again, which takes seconds
    # the first time: a program that stays for the session keeps them up.
    setsid wine notepad.exe </dev/null >/dev/null 2>&1 &
    if [ -n "${3:-}" ]; then
        wine "$3" </dev/null >/dev/null 2>&1 || true
    fi
    ;;
stop)
    wineserver --kill || true
    rm -rf "$other_volume"
    ;;
*)
    echo "usage: $0 start PREFIX [WARM_UP] | stop PREFIX" >&2
    exit 2
    ;;
esac
