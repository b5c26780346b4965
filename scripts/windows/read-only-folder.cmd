@echo off
rem read-only-folder.cmd FOLDER [FILE]: makes FOLDER afresh as a folder in
rem which no one may create or delete anything, an administrator included
rem (an entry of its access list denies it to Everyone), as a per-machine
rem install's folder is to its users, with a copy of FILE in it as app.exe
rem (an empty app.exe without FILE), as tests\packages\with_read_only_folder.sh
rem makes one under Wine. Exits with 1 if a file can still be made in it.
rem read-only-folder.cmd /remove FOLDER: takes the entry away and removes
rem FOLDER with what it holds.
setlocal EnableExtensions

if /i "%~1" == "/remove" (
    if exist "%~2" icacls "%~2" /remove:d *S-1-1-0 >nul
    if exist "%~2" rmdir /s /q "%~2"
    exit /b 0
)
set "folder=%~1"
if exist "%folder%" icacls "%folder%" /remove:d *S-1-1-0 >nul
if exist "%folder%" rmdir /s /q "%folder%"
mkdir "%folder%"
if "%~2" == "" (
    type nul > "%folder%\app.exe"
) else (
    copy /y "%~2" "%folder%\app.exe" >nul
)
rem Writing data into a folder is adding a file to it.
icacls "%folder%" /deny *S-1-1-0:(WD,AD,DC) >nul
if not "%errorlevel%" == "0" (
    echo read-only-folder: icacls could not deny writes in "%folder%"
    exit /b 1
)
type nul > "%folder%\probe" 2>nul
if exist "%folder%\probe" (
    echo read-only-folder: "%folder%" stays writable with writes denied to everyone
    exit /b 1
)
exit /b 0
