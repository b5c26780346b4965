#pragma once

#include <windows.h>

// `path` made full, in the extended-length form (\\?\C:\..., or
// \\?\UNC\server\share\... for a share), which Windows takes up to 32,767
// characters long whatever its long-path setting; a path in that form
// already, or a device path (\\.\...), as it is. Null when the path is
// empty or cannot be made full. Free it with FreePath.
wchar_t *ExtendedLengthPath(const wchar_t *path);

void FreePath(wchar_t *path);

// `extended`, a path in the extended-length form, without its prefix
// (\\?\C:\... becomes C:\..., \\?\UNC\server\... becomes \\server\...), for
// what takes no extended paths; in the same buffer.
wchar_t *PlainPath(wchar_t *extended);

// `"C:\..."`: `extended`, a path in the extended-length form, in its plain
// form and in double quotes, in a buffer of its own; null when there is no
// memory for it. Free it with FreePath.
wchar_t *QuotedPlainPath(const wchar_t *extended);
