#include "system_libraries.h"

typedef BOOL(WINAPI *SetDefaultDllDirectoriesFunction)(DWORD);

// The relauncher often runs from a folder that others can write to, and
// Windows looks for DLLs in the executable's own folder first.
// SetDefaultDllDirectories is looked up because Windows 7 has it only with
// an update.
void RestrictDllSearchToSystemFolder()
{
    SetDefaultDllDirectoriesFunction setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (setDefaultDllDirectories)
        setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    else
        SetDllDirectoryW(L"");
}

// Libraries are loaded by their full path rather than imported: a known DLL
// such as shell32 pulls in DLLs that are not, and those would be looked for
// beside the executable while the process starts. Their dependencies come
// from the system folder too; Windows 7 without the update that brought the
// LOAD_LIBRARY_SEARCH flags refuses them, and there the altered search path
// starts the search in the library's own folder.
HMODULE LoadSystemLibrary(const wchar_t *name)
{
    wchar_t path[MAX_PATH + 32];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    path[length] = L'\\';
    lstrcpyW(path + length + 1, name);
    HMODULE library = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library && GetLastError() == ERROR_INVALID_PARAMETER)
        library = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return library;
}

FARPROC LookUpFunction(HMODULE library, const char *name)
{
    return library ? GetProcAddress(library, name) : nullptr;
}
