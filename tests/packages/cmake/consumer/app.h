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

#ifdef __cplusplus
}
#endif

#endif
