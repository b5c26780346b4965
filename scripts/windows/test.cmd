@echo off
rem test.cmd [BIN]: runs the unit and end-to-end test programs of the test
rem build on this machine, the real relauncher.exe among them: BIN is the
rem folder that holds them, build\test\bin of this checkout by default (the
rem CI job puts the Linux job's there). Each is run by run-test-program.cmd,
rem which takes a program for passed only when it exited with 0 and printed
rem its own summary of a run with no failure, and on CI (GITHUB_ACTIONS=true)
rem only when each test that it skipped is expected to skip on this runner
rem (expected-skips.txt). Exits with 1 if a program is missing or did not
rem pass, with 0 when both passed.
rem
rem RELAUNCHER_TEST_FILTER, when set, is the GoogleTest filter that each
rem program runs with (all tests otherwise). RELAUNCHER_TEST_OTHER_VOLUME,
rem RELAUNCHER_TEST_NO_SHORT_NAMES and RELAUNCHER_TEST_SHORT_NAMES, which
rem prepare.cmd sets, are read by the tests themselves.
setlocal EnableExtensions EnableDelayedExpansion

set "bin=%~1"
if not defined bin set "bin=%~dp0..\..\build\test\bin"
for %%B in ("%bin%") do set "bin=%%~fB"
set "filter=%RELAUNCHER_TEST_FILTER%"
if not defined filter set "filter=*"

echo test: programs in %bin%
echo test: filter %filter%
if defined RELAUNCHER_TEST_OTHER_VOLUME (
    echo test: other volume %RELAUNCHER_TEST_OTHER_VOLUME%
) else (
    echo test: other volume D:, as RELAUNCHER_TEST_OTHER_VOLUME is not set
)
if defined RELAUNCHER_TEST_NO_SHORT_NAMES (
    echo test: folder without short names "%RELAUNCHER_TEST_NO_SHORT_NAMES%"
) else if defined RELAUNCHER_TEST_UNPREPARED (
    echo test: the tests that need a folder without short names skip: %RELAUNCHER_TEST_UNPREPARED%
) else (
    echo test: the tests that need a folder without short names skip: prepare.cmd has not run
)
if defined RELAUNCHER_TEST_SHORT_NAMES (
    echo test: folder with short names "%RELAUNCHER_TEST_SHORT_NAMES%"
) else (
    echo test: folder with short names: the temp folder's, if its volume makes them
)
if /i "%GITHUB_ACTIONS%" == "true" (
    echo test: on CI a skip fails, unless it is expected on runner "%RELAUNCHER_RUNNER%"
)

set "failed="
for %%P in (unit_tests e2e_tests) do (
    echo.
    echo test: %%P.exe
    call "%~dp0run-test-program.cmd" "%bin%\%%P.exe" "!filter!"
    if not "!errorlevel!" == "0" set "failed=!failed! %%P"
)
echo.
if defined failed (
    echo test: failed:%failed%
    exit /b 1
)
echo test: unit_tests and e2e_tests passed
exit /b 0
