@echo off
rem run-test-program.cmd PROGRAM [FILTER]: runs the GoogleTest program
rem PROGRAM, with the filter FILTER when one is given, and judges it by more
rem than its exit code (check-output.cmd): it passes when it exited with 0
rem and printed its own "[  PASSED  ]" and no "[  FAILED  ]", and each test
rem that it skipped may skip here (expected-skip.cmd). Its output goes
rem through a file, NAME.txt in RELAUNCHER_TEST_OUTPUT (build\test\output of
rem this checkout by default), which is shown once the program has ended and
rem is left there. Exits with 0 when it passed, 1 otherwise, saying why.
setlocal EnableExtensions EnableDelayedExpansion

set "program=%~f1"
set "name=%~n1"
set "outputs=%RELAUNCHER_TEST_OUTPUT%"
if not defined outputs set "outputs=%~dp0..\..\build\test\output"
if not exist "%outputs%" mkdir "%outputs%"
set "output=%outputs%\%name%.txt"
if not exist "%program%" (
    echo %name%: failed: %program% is missing
    exit /b 1
)
rem Output to a file: the relauncher and the programs that it starts, which
rem may outlive the test program, must hold no pipe of this script's.
if "%~2" == "" (
    "%program%" > "%output%" 2>&1 < nul
) else (
    "%program%" "--gtest_filter=%~2" > "%output%" 2>&1 < nul
)
set "code=!errorlevel!"
set "failed="
call "%~dp0check-output.cmd" "%name%" "%code%" "%output%" "[  PASSED  ]" "[  FAILED  ]"
if not "!errorlevel!" == "0" set "failed=1"
rem "[  SKIPPED ] Suite.Test (12 ms)", and "[  SKIPPED ] 2 tests." at the end.
for /f "tokens=4,5" %%A in ('find "[  SKIPPED ] " ^< "%output%"') do (
    if not "%%B" == "tests." (
        call "%~dp0expected-skip.cmd" "%%A"
        if not "!errorlevel!" == "0" set "failed=1"
    )
)
if defined failed exit /b 1
echo %name%: passed
exit /b 0
