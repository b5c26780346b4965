// The compiler emits calls to memset and memcpy, for structure
// initialisation and copies, even in code that calls neither, and the
// relauncher links no C run-time that would provide them. Linked into
// relauncher.exe only: the unit tests have the C run-time's.
//
// This file is compiled with -fno-tree-loop-distribute-patterns: otherwise
// the compiler recognises these very loops and turns them into calls to the
// routines they are in.
#include <stddef.h>

void *memset(void *destination, int value, size_t count)
{
    unsigned char *d = destination;
    while (count--)
        *d++ = (unsigned char)value;
    return destination;
}

void *memcpy(void *destination, const void *source, size_t count)
{
    unsigned char *d = destination;
    const unsigned char *s = source;
    while (count--)
        *d++ = *s++;
    return destination;
}
