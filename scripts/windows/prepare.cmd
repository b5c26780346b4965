@echo off
rem prepare.cmd: makes what the tests need of a Windows machine beyond the
rem test programs, once per boot, as an administrator. Run it with `call`
rem from cmd, so that what it sets stays for the scripts run after it.
rem
rem A second volume: a virtual disk (VHDX) that diskpart makes in the temp
rem folder, formats with NTFS and mounts at a free drive letter, so that the
rem tests can move files across volumes (a runner's D: may be missing or on
rem the same disk). Before any folder is made on it, the volume is set to
rem make no short (8.3) names, and a folder on it is checked to have none.
rem
rem Sets, in the caller's environment and, on a CI runner, for the later
rem steps of the job (through the file that GITHUB_ENV names):
rem   RELAUNCHER_TEST_OTHER_VOLUME    the volume's drive, such as R:
rem   RELAUNCHER_TEST_NO_SHORT_NAMES  a folder on it that has no short name
rem Where this system cannot make such a volume (it has no diskpart, as under
rem Wine), it says so, sets RELAUNCHER_TEST_UNPREPARED to the reason instead,
rem and exits with 0: the tests that need the volume skip. Any other failure
rem exits with 1.
setlocal EnableExtensions EnableDelayedExpansion

set "diskpart=%SystemRoot%\System32\diskpart.exe"
if not exist "%diskpart%" set "diskpart=%SystemRoot%\Sysnative\diskpart.exe"
if not exist "%diskpart%" (
    set "reason=this system has no diskpart.exe to make a virtual disk with, as Wine has none"
    goto unprepared
)
fsutil dirty query %SystemDrive% >nul 2>&1
if errorlevel 1 (
    echo prepare: run this as an administrator: diskpart and fsutil need it
    exit /b 1
)

set "base=%TEMP%"
if defined RUNNER_TEMP set "base=%RUNNER_TEMP%"
set "vhd=%base%\relauncher-test-volume.vhdx"
set "script=%base%\relauncher-test-volume.diskpart"
set "log=%base%\relauncher-test-volume.log"

rem Left by an earlier run on this machine: detached and removed first, which
rem frees its drive letter too.
if exist "%vhd%" (
    > "%script%" (
        echo select vdisk file="%vhd%"
        echo detach vdisk
    )
    "%diskpart%" /s "%script%" >nul 2>&1
    del "%vhd%"
    if exist "%vhd%" (
        echo prepare: %vhd% is left from an earlier run and cannot be removed
        exit /b 1
    )
)
set "letter="
for %%L in (R S T U V W X Y Q P O N M L K) do (
    if not defined letter if not exist %%L:\ set "letter=%%L"
)
if not defined letter (
    echo prepare: no drive letter is free for the second volume
    exit /b 1
)
> "%script%" (
    echo create vdisk file="%vhd%" maximum=512 type=expandable
    echo attach vdisk
    echo create partition primary
    echo format fs=ntfs quick label=RELAUNCHER
    echo assign letter=%letter%
)
"%diskpart%" /s "%script%" > "%log%" 2>&1
if errorlevel 1 goto diskpart_failed
if not exist %letter%:\ goto diskpart_failed

fsutil 8dot3name set %letter%: 1
if errorlevel 1 (
    echo prepare: fsutil could not turn short names off on %letter%:
    exit /b 1
)
set "folder=%letter%:\a folder without a short name"
mkdir "%folder%"
if errorlevel 1 (
    echo prepare: cannot make "%folder%"
    exit /b 1
)
rem A folder's short form is its own name where it has no short name.
for %%F in ("%folder%") do set "short=%%~sF"
if /i not "%short%" == "%folder%" (
    echo prepare: "%folder%" got the short name "%short%": this machine makes short names on every volume ^(fsutil 8dot3name query says so; "fsutil 8dot3name set 2" lets each volume decide^)
    fsutil 8dot3name query %letter%:
    exit /b 1
)

echo prepare: %letter%: is a second volume ^(NTFS on "%vhd%"^), with no short names
echo prepare: "%folder%" has no short name
rem For the record: with long paths off, as Windows comes, the tests show
rem that the relauncher needs no machine setting for paths past MAX_PATH.
set "longPaths=off"
for /f "tokens=3" %%V in ('reg query "HKLM\SYSTEM\CurrentControlSet\Control\FileSystem" /v LongPathsEnabled 2^>nul') do (
    if "%%V" == "0x1" set "longPaths=on"
)
echo prepare: long paths are %longPaths% for this machine ^(LongPathsEnabled^)
if defined GITHUB_ENV (
    >> "%GITHUB_ENV%" echo RELAUNCHER_TEST_OTHER_VOLUME=%letter%:
    >> "%GITHUB_ENV%" echo RELAUNCHER_TEST_NO_SHORT_NAMES=%folder%
)
endlocal & set "RELAUNCHER_TEST_OTHER_VOLUME=%letter%:" & set "RELAUNCHER_TEST_NO_SHORT_NAMES=%folder%" & set "RELAUNCHER_TEST_UNPREPARED="
exit /b 0

:diskpart_failed
echo prepare: diskpart could not make the volume %letter%: on "%vhd%":
type "%log%"
exit /b 1

:unprepared
echo prepare: no second volume without short names: %reason%. The tests that need one skip.
if defined GITHUB_ENV (
    >> "%GITHUB_ENV%" echo RELAUNCHER_TEST_UNPREPARED=%reason%
)
endlocal & set "RELAUNCHER_TEST_UNPREPARED=%reason%"
exit /b 0
