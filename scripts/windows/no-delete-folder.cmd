@echo off
rem no-delete-folder.cmd FOLDER [FILE]: makes FOLDER afresh as a folder in
rem which this user may create files and delete them again, but no one may
rem delete app.exe (a copy of FILE, or an empty file), an administrator
rem included: as C:\ProgramData is to its users, who may add files there but
rem not delete those of others. Entries of access lists deny Everyone the
rem right to delete app.exe, and the folder's right to delete what it holds,
rem which would give it all the same. Exits with 1, saying why, if a file
rem that it denies the same way can still be deleted, or if this user cannot
rem create and delete a file of its own there.
rem no-delete-folder.cmd /remove FOLDER: takes the entries away and removes
rem FOLDER with what it holds.
setlocal EnableExtensions

if /i "%~1" == "/remove" (
    call :remove "%~2"
    exit /b 0
)
set "folder=%~1"
call :remove "%folder%"
mkdir "%folder%"
if "%~2" == "" (
    type nul > "%folder%\app.exe"
) else (
    copy /y "%~2" "%folder%\app.exe" >nul
)
rem A file denied as app.exe is, to try the deny on: app.exe would be lost
rem where it did not hold.
type nul > "%folder%\deny-check"
icacls "%folder%" /deny *S-1-1-0:(DC) >nul
if not "%errorlevel%" == "0" goto icacls_failed
icacls "%folder%\app.exe" /deny *S-1-1-0:(DE) >nul
if not "%errorlevel%" == "0" goto icacls_failed
icacls "%folder%\deny-check" /deny *S-1-1-0:(DE) >nul
if not "%errorlevel%" == "0" goto icacls_failed
del "%folder%\deny-check" >nul 2>&1
if not exist "%folder%\deny-check" (
    echo no-delete-folder: cannot make "%folder%": a file in it can still be deleted with deletes denied to everyone
    exit /b 1
)
icacls "%folder%\deny-check" /remove:d *S-1-1-0 >nul
del "%folder%\deny-check" >nul 2>&1
type nul > "%folder%\own"
del "%folder%\own" >nul 2>&1
if exist "%folder%\deny-check" goto own_failed
if exist "%folder%\own" goto own_failed
exit /b 0

:icacls_failed
echo no-delete-folder: icacls could not deny deletes in "%folder%"
exit /b 1

:own_failed
echo no-delete-folder: this user cannot delete a file of its own in "%folder%"
exit /b 1

rem :remove FOLDER: takes the denying entries away and removes FOLDER.
:remove
if not exist "%~1" exit /b 0
icacls "%~1" /remove:d *S-1-1-0 >nul
if exist "%~1\app.exe" icacls "%~1\app.exe" /remove:d *S-1-1-0 >nul
if exist "%~1\deny-check" icacls "%~1\deny-check" /remove:d *S-1-1-0 >nul
rmdir /s /q "%~1"
exit /b 0
