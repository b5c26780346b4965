/*
 * Fills a FileIdentity from GetFileInformationByHandle and compares two of them; IsSameFile holds
 * only when every field matches, times included.
 */
#include "file_identity.h"

bool ReadFileIdentity(const wchar_t *path, FileIdentity *identity)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, not only a file.
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION information;
    bool read = GetFileInformationByHandle(file, &information) != FALSE;
    CloseHandle(file);
    // On failure `identity` is left as it was, so callers must check the result before using it.
    if (read) {
        identity->volumeSerial = information.dwVolumeSerialNumber;
        identity->indexHigh = information.nFileIndexHigh;
        identity->indexLow = information.nFileIndexLow;
        identity->sizeHigh = information.nFileSizeHigh;
        identity->sizeLow = information.nFileSizeLow;
        identity->written = information.ftLastWriteTime;
    }
    return read;
}

bool IsSameFile(const FileIdentity &a, const FileIdentity &b)
{
    return a.volumeSerial == b.volumeSerial && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow &&
           a.sizeHigh == b.sizeHigh && a.sizeLow == b.sizeLow && CompareFileTime(&a.written, &b.written) == 0;
}
