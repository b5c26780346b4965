@echo off
rem check-output.cmd NAME CODE FILE LAST [NEVER]: shows the output FILE of
rem the test program NAME, which exited with CODE, and tells whether it ran
rem to its end and passed: CODE is 0, FILE holds LAST (the line that the
rem program prints last when all passed, as GoogleTest's "[  PASSED  ]") and
rem does not hold NEVER (as "[  FAILED  ]"). A crash ends a program with its
rem NTSTATUS, a negative code that "if errorlevel 1" takes for success; a
rem program that returns 0 before its tests have run prints no summary. Exits
rem with 0 when it passed, 1 otherwise, saying why. Searches with find, not
rem findstr, which Wine has only as a stub that finds everything.
setlocal EnableExtensions EnableDelayedExpansion

set "name=%~1"
set "code=%~2"
set "output=%~3"
echo --- output of %name%
type "%output%"
echo --- end of the output of %name%
if not "%code%" == "0" (
    if "%code:~0,1%" == "-" (
        call :hex %code%
        echo %name%: failed: exited with code %code% ^(0x!hex!^): ended by an exception, as a crash ends
    ) else (
        echo %name%: failed: exited with code %code%
    )
    exit /b 1
)
find "%~4" < "%output%" >nul
if not "!errorlevel!" == "0" (
    echo %name%: failed: exited with 0 but printed no "%~4": it did not run to its end
    exit /b 1
)
if "%~5" == "" exit /b 0
find "%~5" < "%output%" >nul
if "!errorlevel!" == "0" (
    echo %name%: failed: its output says "%~5"
    exit /b 1
)
exit /b 0

rem :hex NUMBER: sets hex to the 32 bits of NUMBER in 8 hexadecimal digits.
:hex
set "hex="
for /l %%S in (28,-4,0) do (
    set /a "digit=(%~1 >> %%S) & 15"
    if !digit! == 10 set "digit=A"
    if !digit! == 11 set "digit=B"
    if !digit! == 12 set "digit=C"
    if !digit! == 13 set "digit=D"
    if !digit! == 14 set "digit=E"
    if !digit! == 15 set "digit=F"
    set "hex=!hex!!digit!"
)
exit /b 0
