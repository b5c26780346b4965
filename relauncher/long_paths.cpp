#include "long_paths.h"

static const wchar_t ExtendedPrefix[] = L"\\\\?\\";
static const wchar_t ExtendedSharePrefix[] = L"\\\\?\\UNC";

static bool StartsWith(const wchar_t *text, const wchar_t *prefix)
{
    while (*prefix && *text == *prefix) {
        ++text;
        ++prefix;
    }
    return *prefix == L'\0';
}

// Copies `from`, with its terminating zero, to `to`, which lies before it in
// the same buffer: front to back, so each character is read before it is
// written over.
static void CopyTextDown(wchar_t *to, const wchar_t *from)
{
    while ((*to++ = *from++) != L'\0') {
    }
}

wchar_t *ExtendedLengthPath(const wchar_t *path)
{
    // The length with its terminating zero; the full path is written after
    // room for the longer prefix, which then goes in front of it.
    DWORD size = GetFullPathNameW(path, 0, nullptr, nullptr);
    const DWORD prefixLength = sizeof(ExtendedSharePrefix) / sizeof(wchar_t) - 1;
    wchar_t *extended =
        size ? static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, (prefixLength + size) * sizeof(wchar_t)))
             : nullptr;
    if (!extended)
        return nullptr;
    wchar_t *full = extended + prefixLength;
    DWORD length = GetFullPathNameW(path, size, full, nullptr);
    if (length == 0 || length >= size) {
        FreePath(extended);
        return nullptr;
    }
    if (StartsWith(full, ExtendedPrefix) || StartsWith(full, L"\\\\.\\")) {
        CopyTextDown(extended, full);
    } else if (StartsWith(full, L"\\\\")) {
        // \\server\share\... becomes \\?\UNC\server\share\...: the prefix
        // takes the place of the first backslash.
        CopyTextDown(extended + prefixLength, full + 1);
        CopyMemory(extended, ExtendedSharePrefix, prefixLength * sizeof(wchar_t));
    } else {
        CopyTextDown(extended + 4, full);
        CopyMemory(extended, ExtendedPrefix, 4 * sizeof(wchar_t));
    }
    return extended;
}

wchar_t *PlainPath(wchar_t *extended)
{
    wchar_t *plain = extended + 4;
    if (StartsWith(plain, L"UNC\\")) {
        plain += 2;
        plain[0] = L'\\';
    }
    return plain;
}

void FreePath(wchar_t *path)
{
    if (path)
        HeapFree(GetProcessHeap(), 0, path);
}

wchar_t *QuotedPlainPath(const wchar_t *extended)
{
    wchar_t *quoted =
        static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, (lstrlenW(extended) + 3) * sizeof(wchar_t)));
    if (quoted) {
        quoted[0] = L'"';
        lstrcpyW(quoted + 1, extended);
        wchar_t *plain = PlainPath(quoted + 1);
        CopyTextDown(quoted + 1, plain);
        lstrcatW(quoted, L"\"");
    }
    return quoted;
}
