/*
 * The smallest application of the relauncher's CMake package: it exits with
 * 0 when RelauncherCanReplace says that it could replace itself, and with
 * the result otherwise.
 */
#include <windows.h>

#include <relauncher.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR arguments, int show)
{
    (void)instance;
    (void)previous;
    (void)arguments;
    (void)show;
    return (int)RelauncherCanReplace(NULL);
}
