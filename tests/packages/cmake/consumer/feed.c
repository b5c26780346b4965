/*
 * The application's update from a signed feed, with relauncher_update.h, as
 * the tests drive it:
 *
 *   app.exe feed LOG MODE URL KEYFILE PRODUCT VERSION [STALL_MS]
 *
 * MODE is "check" (ask the feed only), "update" (and download what it
 * offers) or "update-and-wait" (and then hold the staged file for 60 s).
 * KEYFILE holds the public key text. What happens is appended to LOG, in
 * UTF-8, one line each:
 *
 *   check: none | check: update VERSION SIZE | check: error NAME: message
 *   download: progress CALLS LAST_RECEIVED TOTAL MONOTONIC(yes|no)
 *   download: staged PATH | download: error NAME: message
 *   waiting
 *
 * The exit code is 0 whatever the outcome: the log is the result.
 */
#include <windows.h>

#include <shellapi.h>

#include <relauncher_update.h>

#include "app.h"

#define LINE_CAPACITY 8192

typedef struct Line {
    char text[LINE_CAPACITY];
    int used;
} Line;

static void AddText(Line *line, const char *text)
{
    while (*text != 0 && line->used < LINE_CAPACITY - 2)
        line->text[line->used++] = *text++;
}

static void AddWide(Line *line, const wchar_t *text)
{
    int written = WideCharToMultiByte(CP_UTF8, 0, text, -1, line->text + line->used,
                                      LINE_CAPACITY - 2 - line->used, NULL, NULL);
    /* Without its null. */
    if (written > 0)
        line->used += written - 1;
}

static void AddNumber(Line *line, ULONGLONG number)
{
    char digits[24];
    int count = 0;

    do {
        digits[count++] = (char)('0' + (int)(number % 10));
        number /= 10;
    } while (number != 0);
    while (count > 0 && line->used < LINE_CAPACITY - 2)
        line->text[line->used++] = digits[--count];
}

/* Appends the line to the log, and starts the next. */
static void Write(const wchar_t *logPath, Line *line)
{
    HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written;

    line->text[line->used++] = '\n';
    if (log != INVALID_HANDLE_VALUE) {
        WriteFile(log, line->text, (DWORD)line->used, &written, NULL);
        CloseHandle(log);
    }
    line->used = 0;
}

static void AddError(Line *line, const char *step, const RelauncherUpdateStatus *status)
{
    AddText(line, step);
    AddText(line, ": error ");
    AddText(line, CommonResultName((int)status->result));
    AddText(line, ": ");
    AddWide(line, status->message);
}

typedef struct Progress {
    ULONGLONG calls, last, total;
    int monotonic;
} Progress;

static void OnProgress(ULONGLONG received, ULONGLONG total, void *context)
{
    Progress *progress = (Progress *)context;

    if ((progress->calls > 0 && (received <= progress->last || total != progress->total)) || received > total)
        progress->monotonic = 0;
    progress->calls++;
    progress->last = received;
    progress->total = total;
}

/* The whole file, with a null after it; NULL if it cannot be read. */
static char *ReadWholeFile(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD size, got = 0;
    char *text = NULL;

    if (file == INVALID_HANDLE_VALUE)
        return NULL;
    size = GetFileSize(file, NULL);
    if (size != INVALID_FILE_SIZE)
        text = (char *)HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size + 1);
    if (text != NULL && (!ReadFile(file, text, size, &got, NULL) || got != size)) {
        HeapFree(GetProcessHeap(), 0, text);
        text = NULL;
    }
    if (text != NULL)
        text[size] = 0;
    CloseHandle(file);
    return text;
}

static int Update(const wchar_t *logPath, const wchar_t *mode, RelauncherFeed *feed)
{
    static RelauncherUpdate update;
    static RelauncherUpdateStatus status;
    static wchar_t staged[RELAUNCHER_PATH_CAPACITY + 4];
    Progress progress = {0, 0, 0, 1};
    RelauncherUpdateResult result;
    Line line;

    line.used = 0;
    result = RelauncherCheckForUpdate(feed, &update, &status);
    if (result == RELAUNCHER_UPDATE_NONE) {
        AddText(&line, "check: none");
    } else if (result == RELAUNCHER_UPDATE_AVAILABLE) {
        AddText(&line, "check: update ");
        AddWide(&line, update.version);
        AddText(&line, " ");
        AddNumber(&line, update.size);
    } else {
        AddError(&line, "check", &status);
    }
    Write(logPath, &line);
    if (result != RELAUNCHER_UPDATE_AVAILABLE || lstrcmpW(mode, L"check") == 0)
        return 0;

    result = RelauncherDownloadUpdate(&update, NULL, OnProgress, &progress, staged,
                                      sizeof(staged) / sizeof(staged[0]), &status);
    AddText(&line, "download: progress ");
    AddNumber(&line, progress.calls);
    AddText(&line, " ");
    AddNumber(&line, progress.last);
    AddText(&line, " ");
    AddNumber(&line, progress.total);
    AddText(&line, progress.monotonic ? " yes" : " no");
    Write(logPath, &line);
    if (result == RELAUNCHER_UPDATE_STAGED) {
        AddText(&line, "download: staged ");
        AddWide(&line, staged);
    } else {
        AddError(&line, "download", &status);
    }
    Write(logPath, &line);
    if (result == RELAUNCHER_UPDATE_STAGED && lstrcmpW(mode, L"update-and-wait") == 0) {
        AddText(&line, "waiting");
        Write(logPath, &line);
        /* Holding the staged file, as an application would until it hands
         * over; the tests end it. */
        Sleep(60000);
    }
    return 0;
}

int RunFeedClient(void)
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    RelauncherFeed feed;
    char *key = NULL;
    const wchar_t *c;
    int exitCode = 2;

    if (arguments != NULL && (count == 8 || count == 9) && lstrcmpW(arguments[1], L"feed") == 0 &&
        (lstrcmpW(arguments[3], L"check") == 0 || lstrcmpW(arguments[3], L"update") == 0 ||
         lstrcmpW(arguments[3], L"update-and-wait") == 0)) {
        key = ReadWholeFile(arguments[5]);
        feed.url = arguments[4];
        /* An unreadable key file is a key text without a key. */
        feed.publicKey = key != NULL ? key : "";
        feed.product = arguments[6];
        feed.version = arguments[7];
        feed.stallMs = 0;
        for (c = count == 9 ? arguments[8] : L""; *c >= L'0' && *c <= L'9'; c++)
            feed.stallMs = feed.stallMs * 10 + (DWORD)(*c - L'0');
        exitCode = Update(arguments[2], arguments[3], &feed);
    }
    if (key != NULL)
        HeapFree(GetProcessHeap(), 0, key);
    LocalFree(arguments);
    return exitCode;
}
