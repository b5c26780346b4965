// winhttp_get URL FILE: fetches URL with WinHTTP, as the feed clients that
// are built on it do, and writes the body to FILE. Exits 0 on status 200;
// otherwise says what failed on its error output, with the error code (for
// TLS, the one that names why the certificate was refused).
#include <windows.h>
#include <winhttp.h>

#include <stdio.h>

namespace {

int Fail(const char* what)
{
    fprintf(stderr, "winhttp_get: %s failed, error %lu\n", what, GetLastError());
    return 1;
}

// Splits the URL into host and path, connects, sends a GET (over TLS when the scheme is https),
// checks the status and copies the body to `out`; returns 0 only for status 200 with the whole
// body read, else 1.
int Get(HINTERNET session, const wchar_t* url, FILE* out)
{
    wchar_t host[256];
    wchar_t path[2048];
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = ARRAYSIZE(host);
    parts.lpszUrlPath = path;
    // Lengths are in characters, as ARRAYSIZE counts them; a longer host or path makes the split
    // fail.
    parts.dwUrlPathLength = ARRAYSIZE(path);
    if (!WinHttpCrackUrl(url, 0, 0, &parts))
        return Fail("reading the URL");
    HINTERNET connection = WinHttpConnect(session, host, parts.nPort, 0);
    if (!connection)
        return Fail("connecting");
    int result = 0;
    // Any scheme other than https is sent in the clear, to the URL's port or its scheme's default.
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request) {
        result = Fail("opening the request");
    } else {
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            result = Fail("sending the request");
        else if (!WinHttpReceiveResponse(request, nullptr))
            result = Fail("receiving the response");
        else if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            result = Fail("reading the status");
        else if (status != 200) {
            // Status and result are set, so the body loop below never runs for a status other than
            // 200.
            fprintf(stderr, "winhttp_get: status %lu\n", status);
            result = 1;
        }
        char buffer[4096];
        DWORD read = 0;
        // A read of 0 bytes marks the end of the body.
        while (result == 0) {
            if (!WinHttpReadData(request, buffer, sizeof(buffer), &read))
                result = Fail("reading the body");
            else if (read == 0)
                break;
            else
                fwrite(buffer, 1, read, out);
        }
        // The request is closed before its connection; the connection is closed on every path once
        // it was made.
        WinHttpCloseHandle(request);
    }
    WinHttpCloseHandle(connection);
    return result;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: winhttp_get URL FILE\n");
        return 2;
    }
    FILE* out = _wfopen(argv[2], L"wb");
    if (!out)
        return Fail("creating the file");
    // No proxy is used, so the request goes straight to the URL's host.
    HINTERNET session = WinHttpOpen(L"relauncher-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    int result = session ? Get(session, argv[1], out) : Fail("opening a session");
    if (session)
        WinHttpCloseHandle(session);
    // A failure to close the file is reported only when nothing failed before, so the first
    // error's message is the one shown.
    if (fclose(out) != 0 && result == 0)
        result = Fail("writing the file");
    return result;
}
