#pragma once

#include <windows.h>

// From here on, DLLs come from the system folder only.
void RestrictDllSearchToSystemFolder();

// Loads `name` (at most 30 characters) from the system folder by its full
// path; null when it cannot.
HMODULE LoadSystemLibrary(const wchar_t *name);

// The function `name` of `library`; null when either is missing.
FARPROC LookUpFunction(HMODULE library, const char *name);
