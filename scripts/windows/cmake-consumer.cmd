@echo off
rem cmake-consumer.cmd [ZIP]: the CMake package as applications use it, on
rem this machine with its CMake and its default generator and compiler
rem (Visual Studio's, on the CI runners), as tests\packages\cmake\
rem check_package.sh does under Wine. Unpacks the release zip (ZIP, by
rem default the relauncher-*.zip in dist\ of this checkout, which
rem scripts/release.sh writes) into a folder of its own, builds the
rem consumer project (tests\packages\cmake\consumer) against it and installs
rem it; then the consumer's application checks what the calls refuse and
rem what RelauncherCanReplace says (of a folder that no one may write to, from
rem read-only-folder.cmd, too), refuses a key file without a key for a feed,
rem replaces itself with its next version in its build folder, and restarts
rem as installed with its relauncher.exe. Last, a changed relauncher.exe in
rem the package has to reach the application's build folder at the next
rem build. With no CMake on PATH it says the consumer is skipped, and why,
rem and exits with 0, unless on CI the skip is not expected
rem (expected-skip.cmd); a failure, a crash among them, exits with 1.
setlocal EnableExtensions EnableDelayedExpansion

for %%R in ("%~dp0..\..") do set "root=%%~fR"
set "zip=%~1"
if not defined zip (
    for %%Z in ("%root%\dist\relauncher-*.zip") do set "zip=%%~fZ"
)
set "cmake="
for %%C in (cmake.exe) do set "cmake=%%~$PATH:C"
if not defined cmake (
    echo cmake-consumer: skipped: this machine has no cmake.exe on PATH
    call "%~dp0expected-skip.cmd" cmake-consumer
    exit /b !errorlevel!
)
if not defined zip (
    echo cmake-consumer: failed: no release zip in %root%\dist ^(bash scripts/release.sh writes it^)
    exit /b 1
)
"%cmake%" --version

rem A blank in every path that the programs see.
set "work=%TEMP%\relauncher-cmake-consumer-%RANDOM%%RANDOM%"
set "prefix=%work%\relauncher package"
set "build=%work%\consumer build"
set "shipped=%work%\shipped app"
set "output=%work%\output.txt"
mkdir "%prefix%"
pushd "%prefix%"
"%cmake%" -E tar xf "%zip%"
popd
if not exist "%prefix%\lib\cmake\relauncher\relauncherConfig.cmake" (
    set "why=the zip holds no CMake package"
    goto failed
)

"%cmake%" -S "%root%\tests\packages\cmake\consumer" -B "%build%" "-DCMAKE_PREFIX_PATH=%prefix%" > "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=the consumer does not configure"
    goto failed
)
"%cmake%" --build "%build%" --config Release >> "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=the consumer does not build"
    goto failed
)
"%cmake%" --install "%build%" --config Release --prefix "%shipped%" >> "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=the consumer does not install"
    goto failed
)
rem A multi-configuration generator builds into a folder for each.
set "bin=%build%"
if exist "%build%\Release\app.exe" set "bin=%build%\Release"
fc /b "%bin%\relauncher.exe" "%prefix%\bin\relauncher.exe" >nul 2>&1
if not "!errorlevel!" == "0" (
    set "why=relauncher_copy_beside did not copy relauncher.exe"
    goto failed
)
fc /b "%shipped%\bin\relauncher.exe" "%prefix%\bin\relauncher.exe" >nul 2>&1
if not "!errorlevel!" == "0" (
    set "why=relauncher.exe is not installed with the app"
    goto failed
)

rem The programs' output goes to a file: the relauncher, which outlives
rem them, must hold nothing of this script's.
"%bin%\app.exe" refusals < nul >> "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=the calls do not refuse what they must"
    goto failed
)
findstr /r /c:"refusals: [0-9]* cases, 0 wrong" "%bin%\app.exe.log" >nul
if not "!errorlevel!" == "0" (
    set "why=the refusals were not checked"
    goto failed
)
set "readOnly=%work%\read-only"
call "%~dp0read-only-folder.cmd" "%readOnly%"
if not "!errorlevel!" == "0" (
    set "why=no folder that no one may write to could be made"
    goto failed
)
rem Unquoted: the program takes the rest of its command line for the folder.
"%bin%\app.exe" can-replace %readOnly% < nul >> "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=RelauncherCanReplace is wrong"
    goto failed
)
rem find, not findstr, which Wine's cmd has only as a stub that finds all.
find " cases, 0 wrong" "%bin%\app.exe.log" >nul
if not "!errorlevel!" == "0" (
    set "why=RelauncherCanReplace was not checked"
    goto failed
)
call "%~dp0read-only-folder.cmd" /remove "%readOnly%"

rem The feed client (the feed tests ask real feeds): a key file without a key
rem is refused before anything is sent.
type nul > "%work%\empty.pem"
"%bin%\app.exe" feed "%work%\feed.txt" check https://localhost/latest.json "%work%\empty.pem" app 1.0 < nul >> "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=the feed client failed"
    goto failed
)
find "check: error PUBLIC_KEY: the public key text holds no" "%work%\feed.txt" >nul
if not "!errorlevel!" == "0" (
    set "why=the feed client did not refuse a key file without a key"
    goto failed
)

copy /y "%bin%\app_v2.exe" "%bin%\app.exe.new" >nul
"%bin%\app.exe" < nul >> "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=version 1 could not start the relauncher"
    goto failed
)
"%shipped%\bin\app.exe" restart < nul >> "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=the installed app could not start the relauncher"
    goto failed
)
set "pattern=version 2: no update staged"
call :wait_for "%bin%\app.exe.log"
if not "!errorlevel!" == "0" (
    set "why=version 2 did not start after the update"
    goto failed
)
fc /b "%bin%\app.exe" "%bin%\app_v2.exe" >nul 2>&1
if not "!errorlevel!" == "0" (
    set "why=app.exe is not version 2"
    goto failed
)
if exist "%bin%\app.exe.new" (
    set "why=the staged file is still there"
    goto failed
)
rem The call returns once the relauncher has run for a second (it runs on
rem outside the job, if any), before it ends the caller 4 s after its start.
set "took="
for /f "tokens=7" %%T in ('findstr /b /c:"version 1: replace: result 0 after " "%bin%\app.exe.log"') do set "took=%%T"
if not defined took (
    set "why=the replace did not return 0"
    goto failed
)
if %took% lss 950 set "why=the call returned after %took% ms"
if %took% geq 3000 set "why=the call returned after %took% ms"
if defined why goto failed
rem findstr takes \" for a quote.
set "pattern=version 1: started, arguments \"\""
call :wait_for "%shipped%\bin\app.exe.log"
if not "!errorlevel!" == "0" (
    set "why=the installed app was not restarted"
    goto failed
)

rem Another version of the package brings another relauncher.exe: the next
rem build copies it, though nothing of the application changed.
>> "%prefix%\bin\relauncher.exe" echo x
"%cmake%" --build "%build%" --config Release >> "%output%" 2>&1
if not "!errorlevel!" == "0" (
    set "why=the consumer does not build again"
    goto failed
)
fc /b "%bin%\relauncher.exe" "%prefix%\bin\relauncher.exe" >nul 2>&1
if not "!errorlevel!" == "0" (
    set "why=the new relauncher.exe was not copied at the next build"
    goto failed
)
rmdir /s /q "%work%"
echo cmake-consumer: passed: refusals checked, a key refused, replaced, restarted, a new relauncher.exe copied
exit /b 0

:failed
echo cmake-consumer: failed: %why%
for %%L in ("%output%" "%work%\feed.txt" "%bin%\app.exe.log" "%shipped%\bin\app.exe.log") do (
    if exist "%%~L" (
        echo --- %%~L
        type "%%~L"
    )
)
exit /b 1

rem :wait_for LOG: waits up to 30 s for LOG to hold a line with the text in
rem the variable pattern.
:wait_for
for /l %%I in (1,1,30) do (
    findstr /c:"!pattern!" "%~1" >nul 2>&1
    if "!errorlevel!" == "0" exit /b 0
    ping -n 2 127.0.0.1 >nul
)
exit /b 1
