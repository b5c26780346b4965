@echo off
rem npm-consumer.cmd [BIN] [TARBALL]: the npm package as applications use
rem it, on this machine with its Node.js and npm. Runs the package's own
rem tests (node --test in npm\), installs the package's tarball offline into
rem a fresh copy of tests\packages\npm\consumer in the temp folder, and makes
rem a second copy without the package's relauncher.exe, as
rem tests\packages\npm\install_consumer.sh does; then runs
rem BIN\npm_package_tests.exe, which runs the consumer's script with this
rem machine's node.exe against the real relauncher.exe. BIN is build\test\bin
rem of this checkout by default, TARBALL the relauncher-*.tgz in its dist\
rem (scripts/release.sh writes it). RELAUNCHER_TEST_FILTER, when set, filters
rem the tests of npm_package_tests.exe. With no Node.js or npm on PATH it says
rem the consumer is skipped, and why, and exits with 0, unless on CI the skip
rem is not expected (expected-skip.cmd); a failure exits with 1. Every test
rem program passes only when it exited with 0 and printed its own summary of
rem a run with no failure (check-output.cmd, run-test-program.cmd). The tests
rem of canReplace get a folder that no one may write to
rem (read-only-folder.cmd).
setlocal EnableExtensions EnableDelayedExpansion

for %%R in ("%~dp0..\..") do set "root=%%~fR"
set "bin=%~1"
if not defined bin set "bin=%root%\build\test\bin"
for %%B in ("%bin%") do set "bin=%%~fB"
set "tarball=%~2"
if not defined tarball (
    for %%T in ("%root%\dist\relauncher-*.tgz") do set "tarball=%%~fT"
)
set "filter=%RELAUNCHER_TEST_FILTER%"
if not defined filter set "filter=*"

set "node="
set "npm="
for %%N in (node.exe) do set "node=%%~$PATH:N"
for %%N in (npm.cmd) do set "npm=%%~$PATH:N"
if not defined node (
    echo npm-consumer: skipped: this machine has no node.exe on PATH
    call "%~dp0expected-skip.cmd" npm-consumer
    exit /b !errorlevel!
)
if not defined npm (
    echo npm-consumer: skipped: this machine has no npm.cmd on PATH
    call "%~dp0expected-skip.cmd" npm-consumer
    exit /b !errorlevel!
)
if not defined tarball (
    echo npm-consumer: failed: no npm package in %root%\dist ^(bash scripts/release.sh writes it^)
    exit /b 1
)
if not exist "%bin%\npm_package_tests.exe" (
    echo npm-consumer: failed: %bin%\npm_package_tests.exe is missing
    exit /b 1
)
"%node%" --version
set "failed="
set "consumers=%TEMP%\relauncher-npm-consumers-%RANDOM%%RANDOM%"
mkdir "%consumers%"

echo npm-consumer: the package's own tests
pushd "%root%\npm"
rem TAP, whose summary is the same in every version of Node.js.
"%node%" --test --test-reporter=tap > "%consumers%\node-test.txt" 2>&1
call "%~dp0check-output.cmd" "node --test" "!errorlevel!" "%consumers%\node-test.txt" "# fail 0" "not ok "
if not "!errorlevel!" == "0" set "failed=!failed! package-tests"
popd

xcopy /e /i /q /y "%root%\tests\packages\npm\consumer" "%consumers%\consumer" >nul
echo npm-consumer: installing %tarball%
pushd "%consumers%\consumer"
rem An npm cache of its own, empty: the tarball has to install offline.
set "npm_config_cache=%consumers%\npm-cache"
call "%npm%" install --offline --no-audit --no-fund --silent "%tarball%"
if not "!errorlevel!" == "0" set "failed=!failed! install"
set "npm_config_cache="
popd
set "installed=%consumers%\consumer\node_modules\relauncher\relauncher.exe"
fc /b "%installed%" "%bin%\relauncher.exe" >nul 2>&1
if not "!errorlevel!" == "0" (
    echo npm-consumer: the installed package does not carry %bin%\relauncher.exe
    set "failed=!failed! installed-exe"
)
xcopy /e /i /q /y "%consumers%\consumer" "%consumers%\consumer-without-exe" >nul
del "%consumers%\consumer-without-exe\node_modules\relauncher\relauncher.exe"

set "readOnly=%consumers%\read-only"
call "%~dp0read-only-folder.cmd" "%readOnly%"
if not "!errorlevel!" == "0" set "failed=!failed! read-only-folder"
if not defined failed (
    set "RELAUNCHER_READ_ONLY_FOLDER=%readOnly%"
    set "RELAUNCHER_NPM_CONSUMERS=%consumers%"
    set "RELAUNCHER_NODE_EXE=%node%"
    call "%~dp0run-test-program.cmd" "%bin%\npm_package_tests.exe" "!filter!"
    if not "!errorlevel!" == "0" set "failed=!failed! npm_package_tests"
)
call "%~dp0read-only-folder.cmd" /remove "%readOnly%"
rmdir /s /q "%consumers%"
if defined failed (
    echo npm-consumer: failed:%failed%
    exit /b 1
)
echo npm-consumer: passed
exit /b 0
