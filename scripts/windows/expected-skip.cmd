@echo off
rem expected-skip.cmd NAME: a test (its full GoogleTest name) or a package
rem consumer (its script's name, such as go-consumer) called NAME skipped.
rem On CI (GITHUB_ACTIONS=true) a skip fails the job unless the list of
rem expected skips has NAME for this runner (RELAUNCHER_RUNNER, which the
rem workflow sets to its matrix.os) or for every runner (*): then it prints
rem the listed reason and exits with 0, else it says that the skip is not
rem expected and exits with 1. Elsewhere it exits with 0. The list is
rem expected-skips.txt beside this script, or the file that
rem RELAUNCHER_EXPECTED_SKIPS names. Its loop variables are its own: the
rem caller's, %%A and %%B of run-test-program.cmd, would stand for them
rem under Wine's cmd.
setlocal EnableExtensions EnableDelayedExpansion

set "name=%~1"
if /i not "%GITHUB_ACTIONS%" == "true" exit /b 0
set "list=%RELAUNCHER_EXPECTED_SKIPS%"
if not defined list set "list=%~dp0expected-skips.txt"
set "runner=%RELAUNCHER_RUNNER%"
if not defined runner (
    echo skip: %name% fails the job: RELAUNCHER_RUNNER names no runner, for which a skip could be expected
    exit /b 1
)
set "reason="
if not exist "%list%" goto judged
for /f "usebackq eol=# tokens=1,2,*" %%R in ("%list%") do (
    if "%%S" == "%name%" (
        if "%%R" == "%runner%" set "reason=%%T"
        if "%%R" == "*" set "reason=%%T"
    )
)
:judged
if not defined reason (
    echo skip: %name% fails the job: no skip of it is expected on %runner% in "%list%"
    exit /b 1
)
echo skip: %name% is expected on %runner%: !reason!
exit /b 0
