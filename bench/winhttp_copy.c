/*
 * winhttp_copy URL FILE: copies URL to FILE through WinHTTP with none of the
 * update client's checks, and flushes it: what the benchmark sets the Rust
 * and C packages' downloads against (download_bench.py), both of them
 * WinHTTP clients. Built for 32-bit Windows, as the C package's client is,
 * and for 64-bit Windows, as the Rust one is. Exits 0 once FILE holds the
 * whole body of a 200 answer; otherwise says what failed, with Windows'
 * error code.
 */
#include <windows.h>
#include <winhttp.h>

#include <stdio.h>

/* As large as the update clients' reads, so that only their checks differ. */
#define CHUNK 65536

static BYTE chunk[CHUNK];

static int Fail(const char *what)
{
    fprintf(stderr, "winhttp_copy: %s failed, error %lu\n", what, GetLastError());
    return 1;
}

static int Copy(HINTERNET request, HANDLE file)
{
    DWORD status = 0, size = sizeof(status), got = 0, written = 0, done;

    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return Fail("sending the request");
    if (!WinHttpReceiveResponse(request, NULL))
        return Fail("receiving the answer");
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return Fail("reading the status");
    if (status != 200) {
        fprintf(stderr, "winhttp_copy: status %lu\n", status);
        return 1;
    }
    for (;;) {
        if (!WinHttpReadData(request, chunk, CHUNK, &got))
            return Fail("reading the body");
        if (got == 0)
            break;
        for (done = 0; done < got; done += written) {
            if (!WriteFile(file, chunk + done, got - done, &written, NULL))
                return Fail("writing the file");
        }
    }
    return FlushFileBuffers(file) ? 0 : Fail("flushing the file");
}

int wmain(int argc, wchar_t **argv)
{
    wchar_t host[256], path[2048];
    URL_COMPONENTS parts;
    HINTERNET session, connection, request;
    HANDLE file;
    int result;

    if (argc != 3) {
        fprintf(stderr, "usage: winhttp_copy URL FILE\n");
        return 2;
    }
    ZeroMemory(&parts, sizeof(parts));
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = ARRAYSIZE(host);
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = ARRAYSIZE(path);
    if (!WinHttpCrackUrl(argv[1], 0, 0, &parts))
        return Fail("reading the URL");
    file = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return Fail("creating the file");
    session = WinHttpOpen(L"relauncher-bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    connection = session ? WinHttpConnect(session, host, parts.nPort, 0) : NULL;
    request = connection ? WinHttpOpenRequest(connection, L"GET", path, NULL, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                         : NULL;
    result = request ? Copy(request, file) : Fail("opening the request");
    if (request)
        WinHttpCloseHandle(request);
    if (connection)
        WinHttpCloseHandle(connection);
    if (session)
        WinHttpCloseHandle(session);
    if (!CloseHandle(file) && result == 0)
        result = Fail("closing the file");
    return result;
}
