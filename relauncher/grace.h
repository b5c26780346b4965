#pragma once

#include <windows.h>

// How long the parent is given to finish what it is doing before it is
// ended, counted from the start of the run.
const DWORD ParentGraceDelayMs = 4000;

// What is left of a grace of `graceMs` (at most 400,000) that began at
// `started`, at `now` (FILETIME values): never more than the grace, never
// less than 0.
DWORD RestOfGraceMs(ULONGLONG started, ULONGLONG now, DWORD graceMs);

// The system clock's time now, as a FILETIME value.
ULONGLONG SystemTimeNow();

// The tick (GetTickCount64) at which the grace that began at `started` (a
// FILETIME value) ends.
ULONGLONG GraceEndTick(ULONGLONG started);

// Milliseconds from now until `tick` (GetTickCount64), 0 once it has passed.
DWORD MsUntilTick(ULONGLONG tick);
