#pragma once

#include "job_handover.h"

// The whole run: notes the parent, waits out the grace, ends the parent, swaps
// the files and starts the program, as the command line asks.
void RunRelauncher();

// The part of the run after the command line has been read, for a first
// argument that is not empty: waits out the grace that began at
// origin.started, ends origin.parent, and then starts `second` when `first`
// is "RESTART", or puts `second` in the place of `first` and starts `first`.
void RunRequest(const wchar_t *first, const wchar_t *second, const RunOrigin &origin);
