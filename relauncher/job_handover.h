#pragma once

#include <windows.h>

// A relauncher that runs in a job object dies with the job, which is often
// killed as soon as its parent ends: by the relauncher's own doing. Such a
// relauncher hands its run over to a copy of itself started outside the job,
// and exits.
//
// The copy's command line is a marker in the place of the program's path,
// followed by the rest of the original command line as it was:
//
//   |relauncher-handover|PARENT_HANDLE|ORIGINAL_CREATED ARGUMENTS...
//
// PARENT_HANDLE is the value of a handle to the parent that the copy
// inherits (0 when the original found no parent), ORIGINAL_CREATED the
// original's creation time as a FILETIME value, both in lower-case
// hexadecimal, leading zeros included. No path can hold a '|', so no
// caller's command line reads as a marker.

// Where this run began.
struct RunOrigin {
    // This process is a copy that an original relauncher handed its run to.
    bool isCopy;
    // The creation time of the relauncher that the parent started (a
    // FILETIME value); 0 when it could not be read.
    ULONGLONG started;
    // The parent, opened at the start of the run (see OpenParentProcess) or,
    // in a copy, inherited from the original; null when there is none.
    HANDLE parent;
};

// The most characters that the marker adds: the prefix, a handle value, a
// separator and a 64-bit time, in hexadecimal.
const int HandoverMarkerMaxLength = 21 + 2 * sizeof(UINT_PTR) + 1 + 16;

// Reads where this run began and opens the parent. In a copy, it also fixes
// the parent for the rest of the run (see SetParentProcessId): the process
// behind the inherited handle, or none.
void ReadRunOrigin(const wchar_t *commandLine, RunOrigin *origin);

// When this process runs in a job and is not a copy itself, starts a copy
// outside the job that carries on the run; true when the copy runs and this
// process is to exit at once. False, with nothing changed, when there is no
// job or the job lets nothing out.
bool HandOverToCopyOutsideJob(const wchar_t *commandLine, const RunOrigin &origin);

// Closes the parent's handle, if any.
void CloseRunOrigin(RunOrigin *origin);

// The pieces, for the tests.

// Reads the marker that a copy's command line starts with, as the whole of
// argument 0. False, with the outputs untouched, for anything but an exact
// marker there.
bool ParseHandoverMarker(const wchar_t *commandLine, UINT_PTR *parentHandle, ULONGLONG *originalCreated);

// Writes the copy's command line into `copyCommandLine`, which must have room
// for lstrlenW(commandLine) + HandoverMarkerMaxLength + 1 characters.
void FormatCopyCommandLine(const wchar_t *commandLine, UINT_PTR parentHandle, ULONGLONG originalCreated,
                           wchar_t *copyCommandLine);
