// Run under Wine as a test session starts. Wine brings up its desktop
// process, COM and the shell for the first program that needs them, which
// waits for that, up to ten seconds on a fresh machine: this program is the
// one that waits, so that no test does.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    GetDesktopWindow();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT);
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
        CoUninitialize();
    // Loads shell32 and asks it something that it answers from the registry.
    SHFILEINFOW information = {};
    SHGetFileInfoW(L"warm-up.exe", FILE_ATTRIBUTE_NORMAL, &information, sizeof(information),
                   SHGFI_USEFILEATTRIBUTES | SHGFI_TYPENAME);
    return 0;
}
