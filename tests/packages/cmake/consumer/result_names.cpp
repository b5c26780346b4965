// The names of the update's results as the tests of every package's client
// write them, from C++.
#include <relauncher_update.h>

#include <cstring>

#include "app.h"

const char *CommonResultName(int result)
{
    const RelauncherUpdateResult code = static_cast<RelauncherUpdateResult>(result);
    const char *name = RelauncherUpdateResultName(code);
    const char prefix[] = "RELAUNCHER_";

    if (code == RELAUNCHER_BAD_PUBLIC_KEY)
        return "PUBLIC_KEY";
    if (code == RELAUNCHER_UPDATE_FAILED || std::strncmp(name, prefix, sizeof(prefix) - 1) != 0)
        return "OTHER";
    return name + sizeof(prefix) - 1;
}
