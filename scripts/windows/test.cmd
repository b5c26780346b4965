@echo off
rem test.cmd [BIN]: runs the unit and end-to-end test programs of the test
rem build on this machine, the real relauncher.exe among them: BIN is the
rem folder that holds them, build\test\bin of this checkout by default (the
rem CI job puts the Linux job's there). Exits with 1 if a program is missing
rem or a test fails, with 0 when all ran and passed.
rem
rem RELAUNCHER_TEST_FILTER, when set, is the GoogleTest filter that each
rem program runs with (all tests otherwise). RELAUNCHER_TEST_OTHER_VOLUME and
rem RELAUNCHER_TEST_NO_SHORT_NAMES, which prepare.cmd sets, are read by the
rem tests themselves.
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

set "failed="
for %%P in (unit_tests e2e_tests) do (
    echo.
    if exist "%bin%\%%P.exe" (
        echo test: %%P.exe
        "%bin%\%%P.exe" --gtest_filter=!filter!
        if errorlevel 1 set "failed=!failed! %%P"
    ) else (
        echo test: %bin%\%%P.exe is missing
        set "failed=!failed! %%P"
    )
)
echo.
if defined failed (
    echo test: failed:%failed%
    exit /b 1
)
echo test: unit_tests and e2e_tests passed
exit /b 0
