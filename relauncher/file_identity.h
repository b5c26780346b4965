#pragma once

#include <windows.h>

// What tells one file from another, whatever path it is reached by: its
// volume and its index on that volume, and, as the index is not unique on
// every file system (ReFS, some network shares), its size and last write.
struct FileIdentity {
    DWORD volumeSerial;
    DWORD indexHigh;
    DWORD indexLow;
    DWORD sizeHigh;
    DWORD sizeLow;
    FILETIME written;
};

// Reads the identity of the file or folder at `path`; false when it cannot
// be opened. Opens it for its attributes only, sharing everything, so that a
// file in use can be read too.
bool ReadFileIdentity(const wchar_t *path, FileIdentity *identity);

bool IsSameFile(const FileIdentity &a, const FileIdentity &b);
