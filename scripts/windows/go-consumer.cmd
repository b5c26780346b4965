@echo off
rem go-consumer.cmd [BIN]: the Go package as applications use it, on this
rem machine and with its Go. Runs the package's own tests natively, builds
rem the consumer module (tests\packages\go\consumer) against a copy of the
rem package (go\) for 32-bit Windows into BIN as go_consumer_v1.exe and
rem go_consumer_v2.exe, and runs BIN\go_package_tests.exe, which runs them
rem against the real relauncher.exe. BIN is build\test\bin of this checkout by
rem default. RELAUNCHER_TEST_FILTER, when set, filters the tests of
rem go_package_tests.exe. With no Go on PATH it says the consumer is skipped,
rem and why, and exits with 0, unless on CI the skip is not expected
rem (expected-skip.cmd); a failure exits with 1. Every test program passes
rem only when it exited with 0 and printed its own summary of a run with no
rem failure (check-output.cmd, run-test-program.cmd). The tests of CanReplace
rem get a folder that no one may write to (read-only-folder.cmd).
setlocal EnableExtensions EnableDelayedExpansion

for %%R in ("%~dp0..\..") do set "root=%%~fR"
set "bin=%~1"
if not defined bin set "bin=%root%\build\test\bin"
for %%B in ("%bin%") do set "bin=%%~fB"
set "filter=%RELAUNCHER_TEST_FILTER%"
if not defined filter set "filter=*"

set "go="
for %%G in (go.exe) do set "go=%%~$PATH:G"
if not defined go (
    echo go-consumer: skipped: this machine has no go.exe on PATH
    call "%~dp0expected-skip.cmd" go-consumer
    exit /b !errorlevel!
)
if not exist "%bin%\go_package_tests.exe" (
    echo go-consumer: failed: %bin%\go_package_tests.exe is missing
    exit /b 1
)
"%go%" version
set "GO111MODULE=on"
set "GOWORK=off"
set "GOFLAGS=-mod=mod"
set "GOPROXY=off"
set "CGO_ENABLED=0"
set "failed="
set "work=%TEMP%\relauncher-go-consumer-%RANDOM%%RANDOM%"
mkdir "%work%"

echo go-consumer: the package's own tests
pushd "%root%\go"
"%go%" test ./... > "%work%\go-test.txt" 2>&1
call "%~dp0check-output.cmd" "go test" "!errorlevel!" "%work%\go-test.txt" "ok  " "FAIL"
if not "!errorlevel!" == "0" set "failed=!failed! package-tests"
popd

rem The consumer's project as tests\packages\go builds it: the app beside a
rem copy of the package, which its go.mod replaces the module with.
xcopy /e /i /q /y "%root%\go" "%work%\relauncher" >nul
xcopy /e /i /q /y "%root%\tests\packages\go\consumer" "%work%\app" >nul
rem Nothing built elsewhere may stand in for a build that failed here.
del "%bin%\go_consumer_v1.exe" "%bin%\go_consumer_v2.exe" 2>nul
set "GOOS=windows"
set "GOARCH=386"
pushd "%work%\app"
for %%V in (1 2) do (
    echo go-consumer: building the consumer, version %%V
    "%go%" build -trimpath -ldflags "-H windowsgui -X main.version=%%V" -o "%bin%\go_consumer_v%%V.exe" .
    if not "!errorlevel!" == "0" set "failed=!failed! build-v%%V"
)
popd

set "readOnly=%TEMP%\relauncher-read-only-go-%RANDOM%%RANDOM%"
call "%~dp0read-only-folder.cmd" "%readOnly%"
if not "!errorlevel!" == "0" set "failed=!failed! read-only-folder"
if not defined failed (
    set "RELAUNCHER_READ_ONLY_FOLDER=%readOnly%"
    call "%~dp0run-test-program.cmd" "%bin%\go_package_tests.exe" "!filter!"
    if not "!errorlevel!" == "0" set "failed=!failed! go_package_tests"
)
call "%~dp0read-only-folder.cmd" /remove "%readOnly%"
rmdir /s /q "%work%"
if defined failed (
    echo go-consumer: failed:%failed%
    exit /b 1
)
echo go-consumer: passed
exit /b 0
