#include <windows.h>

#include "main.h"

// The process starts here, with no C run-time beneath it; the linker is given
// this name with -e. Returning would end only this thread, and the shell can
// leave threads of its own behind after a launch: the process is ended
// outright, with exit code 0.
extern "C" void RelauncherEntry()
{
    RunRelauncher();
    ExitProcess(0);
}
