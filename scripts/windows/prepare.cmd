@echo off
rem prepare.cmd [BIN]: makes what the tests need of a Windows machine beyond
rem the test programs, once per boot, as an administrator. Run it with
rem `call` from cmd, so that what it sets stays for the scripts run after
rem it. BIN is the folder of the test programs, build\test\bin of this
rem checkout by default.
rem
rem Long paths as Windows comes: it sets the machine's LongPathsEnabled to 0
rem for the run (an image may have it at 1, as the CI runners' do), checks
rem that a process started after the change sees long paths off
rem (BIN\long_path_setting.exe), and says which it was before. The tests
rem then take paths past MAX_PATH as they are on a user's machine.
rem
rem Two more volumes, each a virtual disk (VHDX) that diskpart makes in the
rem temp folder, formats with NTFS and mounts at a free drive letter: one set
rem to make no short (8.3) names, the other to make them, each set before any
rem folder is made on it and checked by a folder made then. The first is
rem also the other volume that the tests move files across (a runner's D:
rem may be missing or on the same disk).
rem
rem Sets, in the caller's environment and, on a CI runner, for the later
rem steps of the job (through the file that GITHUB_ENV names):
rem   RELAUNCHER_TEST_OTHER_VOLUME    the first volume's drive, such as R:
rem   RELAUNCHER_TEST_NO_SHORT_NAMES  a folder on it that has no short name
rem   RELAUNCHER_TEST_SHORT_NAMES     a folder on the second, which has one
rem Where this system cannot make such volumes (it has no diskpart, as under
rem Wine), it says so, sets RELAUNCHER_TEST_UNPREPARED to the reason instead,
rem and exits with 0: the tests that need them skip, or use the temp folder
rem where it will do. Any other failure exits with 1.
setlocal EnableExtensions EnableDelayedExpansion

set "bin=%~1"
if not defined bin set "bin=%~dp0..\..\build\test\bin"
for %%B in ("%bin%") do set "bin=%%~fB"

rem Long paths off, as Windows comes.
set "key=HKLM\SYSTEM\CurrentControlSet\Control\FileSystem"
set "was=not set"
for /f "tokens=3" %%V in ('reg query "%key%" /v LongPathsEnabled 2^>nul') do (
    if "%%V" == "0x1" set "was=1"
    if "%%V" == "0x0" set "was=0"
)
if not exist "%bin%\long_path_setting.exe" (
    echo prepare: %bin%\long_path_setting.exe is missing: the test build makes it
    exit /b 1
)
reg add "%key%" /v LongPathsEnabled /t REG_DWORD /d 0 /f >nul
if not "!errorlevel!" == "0" (
    echo prepare: run this as an administrator: reg cannot set LongPathsEnabled in %key%
    exit /b 1
)
"%bin%\long_path_setting.exe"
set "seen=!errorlevel!"
if "%seen%" == "0" (
    echo prepare: long paths are off for this run, as Windows comes: LongPathsEnabled was %was%, is 0 now, and a process started since has them off
) else if "%seen%" == "2" (
    echo prepare: LongPathsEnabled was %was%, is 0 now: this system cannot tell whether a new process has long paths off, as Windows before 10, version 1607, and Wine have no such setting
) else if "%seen%" == "1" (
    echo prepare: LongPathsEnabled is 0, but a process started since still has long paths on: this system may need a restart to take the change
    exit /b 1
) else (
    echo prepare: long_path_setting.exe exited with code %seen%
    exit /b 1
)
if "%was%" == "1" echo prepare: to turn long paths on again after the tests: reg add "%key%" /v LongPathsEnabled /t REG_DWORD /d 1 /f

set "diskpart=%SystemRoot%\System32\diskpart.exe"
if not exist "%diskpart%" set "diskpart=%SystemRoot%\Sysnative\diskpart.exe"
if not exist "%diskpart%" (
    set "reason=this system has no diskpart.exe to make a virtual disk with, as Wine has none"
    goto unprepared
)
set "base=%TEMP%"
if defined RUNNER_TEMP set "base=%RUNNER_TEMP%"

call :make_volume relauncher-no-short-names 1 "a folder without a short name"
if not "!errorlevel!" == "0" exit /b 1
set "otherVolume=%letter%:"
set "noShortNames=%folder%"
if /i not "%short%" == "%folder%" (
    echo prepare: "%folder%" got the short name "%short%": this machine makes short names on every volume ^(fsutil 8dot3name query says so; "fsutil 8dot3name set 2" lets each volume decide^)
    fsutil 8dot3name query %letter%:
    exit /b 1
)
echo prepare: %letter%: is a volume with no short names ^(NTFS on "%vhd%"^): "%folder%" has none

call :make_volume relauncher-short-names 0 "a folder with a short name"
if not "!errorlevel!" == "0" exit /b 1
set "shortNames=%folder%"
if /i "%short%" == "%folder%" (
    echo prepare: "%folder%" got no short name: this machine makes short names on no volume ^(fsutil 8dot3name query says so; "fsutil 8dot3name set 2" lets each volume decide^)
    fsutil 8dot3name query %letter%:
    exit /b 1
)
echo prepare: %letter%: is a volume that makes short names ^(NTFS on "%vhd%"^): "%folder%" is "%short%"

if defined GITHUB_ENV (
    >> "%GITHUB_ENV%" echo RELAUNCHER_TEST_OTHER_VOLUME=%otherVolume%
    >> "%GITHUB_ENV%" echo RELAUNCHER_TEST_NO_SHORT_NAMES=%noShortNames%
    >> "%GITHUB_ENV%" echo RELAUNCHER_TEST_SHORT_NAMES=%shortNames%
)
endlocal & set "RELAUNCHER_TEST_OTHER_VOLUME=%otherVolume%" & set "RELAUNCHER_TEST_NO_SHORT_NAMES=%noShortNames%" & set "RELAUNCHER_TEST_SHORT_NAMES=%shortNames%" & set "RELAUNCHER_TEST_UNPREPARED="
exit /b 0

rem :make_volume NAME SETTING FOLDER: makes the virtual disk NAME.vhdx in the
rem base folder (one left by an earlier run is detached and removed first,
rem which frees its drive letter too), formats it, mounts it at a free
rem letter, sets its short names with fsutil 8dot3name SETTING (0 makes
rem them, 1 makes none), and makes the folder FOLDER at its root. Sets vhd,
rem letter, folder (the folder's path) and short (that path's short form).
:make_volume
set "vhd=%base%\%~1.vhdx"
set "script=%base%\%~1.diskpart"
set "log=%base%\%~1.log"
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
    echo prepare: no drive letter is free for the volume %~1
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
if not "!errorlevel!" == "0" goto diskpart_failed
if not exist %letter%:\ goto diskpart_failed
fsutil 8dot3name set %letter%: %~2
if not "!errorlevel!" == "0" (
    echo prepare: fsutil could not set short names to %~2 on %letter%:
    exit /b 1
)
set "folder=%letter%:\%~3"
mkdir "%folder%"
if not "!errorlevel!" == "0" (
    echo prepare: cannot make "%folder%"
    exit /b 1
)
rem A folder's short form is its own name where it has no short name.
for %%F in ("%folder%") do set "short=%%~sF"
exit /b 0

:diskpart_failed
echo prepare: diskpart could not make the volume %letter%: on "%vhd%":
type "%log%"
exit /b 1

:unprepared
echo prepare: no volumes with and without short names: %reason%. The tests that need one skip, or use the temp folder where it will do.
if defined GITHUB_ENV (
    >> "%GITHUB_ENV%" echo RELAUNCHER_TEST_UNPREPARED=%reason%
)
endlocal & set "RELAUNCHER_TEST_UNPREPARED=%reason%"
exit /b 0
