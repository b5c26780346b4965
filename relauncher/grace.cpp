#include "grace.h"

// FILETIME units per millisecond.
static const DWORD FileTimeUnitsPerMs = 10000;

DWORD RestOfGraceMs(ULONGLONG started, ULONGLONG now, DWORD graceMs)
{
    const ULONGLONG grace = static_cast<ULONGLONG>(graceMs) * FileTimeUnitsPerMs;
    // An unknown start, or one that lies ahead (the clock was set back, or
    // the marker was not written by an original), gets the whole grace.
    if (started == 0 || now < started || started > static_cast<ULONGLONG>(-1) - grace)
        return graceMs;
    const ULONGLONG end = started + grace;
    if (now >= end)
        return 0;
    // Rounded up, so the sleep never ends before the grace does; in 32 bits,
    // which the rest of the grace fits in, so that no 64-bit division
    // routine is needed.
    return (static_cast<DWORD>(end - now) + FileTimeUnitsPerMs - 1) / FileTimeUnitsPerMs;
}

ULONGLONG SystemTimeNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

ULONGLONG GraceEndTick(ULONGLONG started)
{
    // The system clock is read once, here, and the end is fixed on the tick
    // count: a change of the clock later on does not move it.
    return GetTickCount64() + RestOfGraceMs(started, SystemTimeNow(), ParentGraceDelayMs);
}

DWORD MsUntilTick(ULONGLONG tick)
{
    ULONGLONG now = GetTickCount64();
    return now < tick ? static_cast<DWORD>(tick - now) : 0;
}
