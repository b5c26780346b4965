@echo off
rem rust-consumer.cmd [BIN]: the Rust crate as applications use it, on this
rem machine and with its Rust. Runs the crate's own tests natively, builds
rem the consumer crate (tests\packages\rust\consumer) for this machine into
rem BIN as rust_consumer_v1.exe and rust_consumer_v2.exe, makes a folder that
rem no one may write to with version 1 in it (read-only-folder.cmd), as
rem tests\packages\with_read_only_folder.sh does under Wine, and runs
rem BIN\rust_package_tests.exe, which runs them against the real
rem relauncher.exe. BIN is build\test\bin of this checkout by default.
rem RELAUNCHER_TEST_FILTER, when set, filters the tests of
rem rust_package_tests.exe. With no Cargo on PATH it says the consumer is
rem skipped, and why, and exits with 0, unless on CI the skip is not expected
rem (expected-skip.cmd); a failure exits with 1. Every test program passes
rem only when it exited with 0 and printed its own summary of a run with no
rem failure (check-output.cmd, run-test-program.cmd).
setlocal EnableExtensions EnableDelayedExpansion

for %%R in ("%~dp0..\..") do set "root=%%~fR"
set "bin=%~1"
if not defined bin set "bin=%root%\build\test\bin"
for %%B in ("%bin%") do set "bin=%%~fB"
set "filter=%RELAUNCHER_TEST_FILTER%"
if not defined filter set "filter=*"

set "cargo="
for %%C in (cargo.exe) do set "cargo=%%~$PATH:C"
if not defined cargo (
    echo rust-consumer: skipped: this machine has no cargo.exe on PATH
    call "%~dp0expected-skip.cmd" rust-consumer
    exit /b !errorlevel!
)
if not exist "%bin%\rust_package_tests.exe" (
    echo rust-consumer: failed: %bin%\rust_package_tests.exe is missing
    exit /b 1
)
"%cargo%" --version
set "work=%TEMP%\relauncher-rust-consumer-%RANDOM%%RANDOM%"
mkdir "%work%"
set "failed="

echo rust-consumer: the crate's own tests
set "CARGO_TARGET_DIR=%work%\crate"
"%cargo%" test --quiet --locked --manifest-path "%root%\rust\Cargo.toml" > "%work%\cargo-test.txt" 2>&1
call "%~dp0check-output.cmd" "cargo test" "!errorlevel!" "%work%\cargo-test.txt" "test result: ok." "test result: FAILED"
if not "!errorlevel!" == "0" set "failed=!failed! crate-tests"

rem Nothing built elsewhere may stand in for a build that failed here.
del "%bin%\rust_consumer_v1.exe" "%bin%\rust_consumer_v2.exe" 2>nul
for %%V in (1 2) do (
    echo rust-consumer: building the consumer, version %%V
    set "CONSUMER_VERSION=%%V"
    set "CARGO_TARGET_DIR=%work%\consumer-v%%V"
    "%cargo%" build --quiet --release --locked --manifest-path "%root%\tests\packages\rust\consumer\Cargo.toml"
    if not "!errorlevel!" == "0" (
        set "failed=!failed! build-v%%V"
    ) else (
        copy /y "%work%\consumer-v%%V\release\consumer.exe" "%bin%\rust_consumer_v%%V.exe" >nul
    )
)
set "CONSUMER_VERSION="
set "CARGO_TARGET_DIR="

rem A folder that this user cannot write to, as a per-machine install is,
rem with version 1 in it.
set "readOnly=%work%\read-only"
call "%~dp0read-only-folder.cmd" "%readOnly%" "%bin%\rust_consumer_v1.exe"
if not "!errorlevel!" == "0" set "failed=!failed! read-only-folder"

if not defined failed (
    set "RELAUNCHER_READ_ONLY_FOLDER=%readOnly%"
    call "%~dp0run-test-program.cmd" "%bin%\rust_package_tests.exe" "!filter!"
    if not "!errorlevel!" == "0" set "failed=!failed! rust_package_tests"
)
call "%~dp0read-only-folder.cmd" /remove "%readOnly%"
rmdir /s /q "%work%"
if defined failed (
    echo rust-consumer: failed:%failed%
    exit /b 1
)
echo rust-consumer: passed
exit /b 0
