/* What the files of the application share. */
#ifndef APP_H
#define APP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Appends a line to "<the program's path>.log". */
void Log(const char *format, ...);

/* Has the relauncher start this program again; the exit code. */
int Restart(void);

/* Checks that the relauncher's calls refuse what they must; the exit code. */
int CheckRefusals(const wchar_t *self);

/* Checks what RelauncherCanReplace says, with `readOnlyFolder` a folder
 * that this user cannot write to; the exit code. */
int CheckCanReplace(const wchar_t *self, const wchar_t *readOnlyFolder);

/* The update from a feed, with the arguments of this process's command
 * line (see feed.c); the exit code. */
int RunFeedClient(void);

/* The name of a result of relauncher_update.h as the tests write it:
 * FEED_SIGNATURE, PUBLIC_KEY, OTHER and so on. */
const char *CommonResultName(int result);

#ifdef __cplusplus
}
#endif

#endif
