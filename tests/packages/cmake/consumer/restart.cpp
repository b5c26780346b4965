// The restart, called from C++.
#include <windows.h>

#include <relauncher.h>

#include "app.h"

int Restart(void)
{
    const ULONGLONG start = GetTickCount64();
    // relauncher.exe beside this program starts this program again.
    const RelauncherResult result = RelauncherRestart(nullptr, nullptr);
    Log("restart: result %d after %lu ms", static_cast<int>(result),
        static_cast<unsigned long>(GetTickCount64() - start));
    return result == RELAUNCHER_OK ? 0 : 1;
}
