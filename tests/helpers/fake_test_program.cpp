// Stands in for a test program that does not tell the truth by its exit
// code alone, for the checks of the scripts that run the test programs
// (scripts/windows/run-test-program.cmd). Built with CRASH, it prints a
// passing summary, as a program that has run all its tests does, and then
// dies of an access violation, as one that crashes on its way out would;
// without, it prints the start of a run and exits with code 0, as one that
// returned before its tests did.
#include <windows.h>

#include <stdio.h>

#ifdef CRASH
static LONG WINAPI EndProcess(EXCEPTION_POINTERS *)
{
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

int main()
{
    printf("[==========] Running 1 test from 1 test suite.\n[ RUN      ] Fake.Test\n");
#ifdef CRASH
    printf("[       OK ] Fake.Test (0 ms)\n[==========] 1 tests ran. (0 ms total)\n[  PASSED  ] 1 tests.\n");
    fflush(stdout);
    // Ended at once with the exception's code, as a crash ends where no
    // debugger is set up: Wine would start its own, which waits for a user.
    SetUnhandledExceptionFilter(EndProcess);
    // Read from memory, so the compiler cannot see that it is null.
    volatile int *volatile nowhere = nullptr;
    *nowhere = 1;
#endif
    fflush(stdout);
    return 0;
}
