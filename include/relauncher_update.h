/*
 * relauncher_update.h: asks a signed update feed whether there is a newer
 * version of the running program, and downloads it beside the program, for
 * relauncher.h to put in its place.
 *
 *     RelauncherFeed feed = { L"https://example.com/app/latest.json", PUBLIC_KEY_PEM, L"app", L"1.4.2", 0 };
 *     RelauncherUpdate update;
 *     RelauncherUpdateStatus status;
 *     wchar_t staged[MAX_PATH];
 *
 *     if (RelauncherCheckForUpdate(&feed, &update, &status) == RELAUNCHER_UPDATE_AVAILABLE &&
 *         RelauncherDownloadUpdate(&update, NULL, NULL, NULL, staged, MAX_PATH, &status) ==
 *             RELAUNCHER_UPDATE_STAGED &&
 *         RelauncherReplaceAndRestart(NULL, NULL, staged) == RELAUNCHER_OK)
 *         return 0;  // exit now: the relauncher takes it from here
 *     // else status.message says why
 *
 * The feed is a JSON manifest (product, version, file, size, sha256 and an
 * optional expiry) and beside it "<manifest path>.sig", a DER ECDSA P-256
 * signature of the manifest's exact bytes over SHA-256, as
 * `openssl dgst -sha256 -sign key.pem` writes it. Nothing of the manifest is
 * believed before its signature is checked with one of the public keys that
 * the program carries. Feeds and files come over https, or over http from
 * this computer only (localhost, 127.x.y.z, [::1]); redirects are followed,
 * at most 5, each checked alike, and none from https to http.
 *
 * Header only: include it in as many files of a program as you like, in C
 * or C++. It needs winhttp, bcrypt and crypt32 besides kernel32, all in
 * Windows 7 and later; Visual C++ links them by itself, other compilers are
 * told by the CMake package's relauncher::header or need
 * -lwinhttp -lbcrypt -lcrypt32. It cannot be included together with
 * <wininet.h>, which clashes with <winhttp.h>.
 */
#ifndef RELAUNCHER_UPDATE_H
#define RELAUNCHER_UPDATE_H

#include <relauncher.h>

#include <bcrypt.h>
#include <wincrypt.h>
#include <winhttp.h>

#ifdef _MSC_VER
#pragma comment(lib, "winhttp.lib")
#pragma comment(lib, "bcrypt.lib")
#pragma comment(lib, "crypt32.lib")
#endif

typedef enum RelauncherUpdateResult {
    /* RelauncherCheckForUpdate: the feed offers a newer version; the update
     * record holds it. */
    RELAUNCHER_UPDATE_AVAILABLE = 0,
    /* RelauncherCheckForUpdate: the feed offers nothing newer than the
     * running version. */
    RELAUNCHER_UPDATE_NONE = 1,
    /* RelauncherDownloadUpdate: the new file is complete, checked and staged
     * beside the target as "<target>.new". */
    RELAUNCHER_UPDATE_STAGED = 2,
    /* A URL (the feed's, a redirect's or the file's) is neither https nor
     * http to this computer, or a redirect leads from https to http. Nothing
     * was sent to it. */
    RELAUNCHER_FEED_INSECURE = 3,
    /* The manifest's signature is missing (the .sig answered 404 or 410),
     * larger than 1024 bytes, not a strict DER ECDSA signature, or made by
     * none of the public keys. */
    RELAUNCHER_FEED_SIGNATURE = 4,
    /* The manifest is for another product. */
    RELAUNCHER_FEED_PRODUCT = 5,
    /* The manifest's expiry time has passed. */
    RELAUNCHER_FEED_EXPIRED = 6,
    /* The manifest, correctly signed, is not what a manifest must be: not a
     * JSON object, larger than 64 KiB, a field missing or of the wrong
     * form. The message names the field. */
    RELAUNCHER_FEED_MALFORMED = 7,
    /* The feed or the file could not be fetched: no connection, a name not
     * found, a certificate not trusted, an HTTP status other than 200, more
     * than 5 redirects, nothing received for the stall time, a body cut
     * short. GetLastError() says why where WinHTTP did. */
    RELAUNCHER_FEED_TRANSPORT = 8,
    /* The download is not the file that the feed described: another length
     * announced, more bytes than its size, or a complete file of another
     * size or SHA-256. The staged file was removed. */
    RELAUNCHER_DOWNLOAD_MISMATCH = 9,
    /* The staged file could not be created, written or flushed, or a file
     * left by an earlier update could not be removed: GetLastError() says
     * why. */
    RELAUNCHER_DOWNLOAD_FILE = 10,
    /* The public key text holds no "PUBLIC KEY" PEM block, or one that is
     * not an EC P-256 public key. Nothing was sent. */
    RELAUNCHER_BAD_PUBLIC_KEY = 11,
    /* The feed's URL is not an absolute URL, the product is empty, or the
     * running version is not 1 to 4 dot-separated decimal numbers. Nothing
     * was sent. */
    RELAUNCHER_INVALID_FEED = 12,
    /* The feed offers a newer version whose file is this very executable:
     * the release was labelled with the wrong version, and installing it
     * would offer it again at every start. */
    RELAUNCHER_UPDATE_MISLABELLED = 13,
    /* "<executable>.new" was there before the check: an update that did not
     * take left it. It was removed, and the feed was not asked; the next
     * start checks again. */
    RELAUNCHER_UPDATE_DID_NOT_TAKE = 14,
    /* "<target>.new" is held open by another process (another instance
     * downloading, or handing over, an update) or, for a second download in
     * this process, by this one. Nothing was touched. */
    RELAUNCHER_UPDATE_BUSY = 15,
    /* Something that none of the above covers: a null argument, a buffer
     * too small, memory or a Windows service refused. GetLastError() says
     * why. */
    RELAUNCHER_UPDATE_FAILED = 16
} RelauncherUpdateResult;

/* What a call ended with, and why, in words that name the cause. */
#define RELAUNCHER_MESSAGE_CAPACITY 1024
typedef struct RelauncherUpdateStatus {
    RelauncherUpdateResult result;
    /* The system's error code where the system said why, else 0; the call
     * leaves it in GetLastError() as well. */
    DWORD error;
    /* Cut with "..." where it would not fit. */
    wchar_t message[RELAUNCHER_MESSAGE_CAPACITY];
} RelauncherUpdateStatus;

/* The limits of the texts below, with their terminating null: a product or
 * a version longer than 255 characters is refused, and so is a file URL
 * longer than 4095. */
#define RELAUNCHER_TEXT_CAPACITY 256
#define RELAUNCHER_URL_CAPACITY 4096

/* Where to ask, and what the asking program is. */
typedef struct RelauncherFeed {
    /* The manifest's URL. */
    const wchar_t *url;
    /* One or more PEM blocks "-----BEGIN PUBLIC KEY-----" of EC P-256 keys,
     * in ASCII; other text around and between them is ignored. A manifest
     * signed with any of them is taken. */
    const char *publicKey;
    /* What the manifest's "product" must be. */
    const wchar_t *product;
    /* The running program's version: 1 to 4 dot-separated numbers. */
    const wchar_t *version;
    /* How long the connection may send nothing, waiting for the answer or
     * in the middle of it, in ms; 0 for 30 s. A download that keeps coming
     * never times out. */
    DWORD stallMs;
} RelauncherFeed;

/* A newer version that the feed offers. */
typedef struct RelauncherUpdate {
    wchar_t version[RELAUNCHER_TEXT_CAPACITY];
    wchar_t product[RELAUNCHER_TEXT_CAPACITY];
    /* The file's URL, resolved against the manifest's URL (after its
     * redirects). */
    wchar_t url[RELAUNCHER_URL_CAPACITY];
    ULONGLONG size;
    /* In lower case. */
    wchar_t sha256[65];
    /* {0, 0} when the manifest gives none. */
    FILETIME expires;
    /* The feed's stall time, which the download takes too; 0 for 30 s. */
    DWORD stallMs;
} RelauncherUpdate;

/* Told after each piece of the download is written: the bytes so far, and
 * the file's size. */
typedef void (*RelauncherProgress)(ULONGLONG received, ULONGLONG total, void *context);

/* What follows up to the calls at the end is not for callers. */

#define RELAUNCHER_MANIFEST_LIMIT 65536
#define RELAUNCHER_SIGNATURE_LIMIT 1024
#define RELAUNCHER_REDIRECT_LIMIT 5
#define RELAUNCHER_JSON_DEPTH_LIMIT 10000
#define RELAUNCHER_DEFAULT_STALL_MS 30000
#define RELAUNCHER_CONNECT_TIMEOUT_MS 30000
#define RELAUNCHER_CHUNK_CAPACITY 65536
#define RELAUNCHER_LARGEST_SIZE 9007199254740991ull

#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

/* Messages. */

RELAUNCHER_FUNCTION DWORD RelauncherTextLength(const wchar_t *text)
{
    DWORD length = 0;

    while (text[length] != 0)
        length++;
    return length;
}

RELAUNCHER_FUNCTION void RelauncherSayAppend(RelauncherUpdateStatus *status, wchar_t c)
{
    const DWORD room = RELAUNCHER_MESSAGE_CAPACITY - 1;
    DWORD used = RelauncherTextLength(status->message);

    if (used >= room)
        return;
    if (used == room - 3) {
        /* The last room goes to "...", and nothing comes after it. */
        status->message[used++] = L'.';
        status->message[used++] = L'.';
        status->message[used++] = L'.';
    } else {
        status->message[used++] = c;
    }
    status->message[used] = 0;
}

/* Starts a message for `result`, with `error` as the system's reason. */
RELAUNCHER_FUNCTION void RelauncherSayFor(RelauncherUpdateStatus *status, RelauncherUpdateResult result, DWORD error)
{
    status->result = result;
    status->error = error;
    status->message[0] = 0;
}

RELAUNCHER_FUNCTION void RelauncherSay(RelauncherUpdateStatus *status, const wchar_t *text)
{
    for (; *text != 0; text++)
        RelauncherSayAppend(status, *text);
}

RELAUNCHER_FUNCTION void RelauncherSayNumber(RelauncherUpdateStatus *status, ULONGLONG number)
{
    wchar_t digits[24];
    int count = 0;

    do {
        digits[count++] = (wchar_t)(L'0' + (int)(number % 10));
        number /= 10;
    } while (number != 0);
    while (count > 0)
        RelauncherSayAppend(status, digits[--count]);
}

/* The next character of valid UTF-8 at `text`, and its length in bytes (1
 * to 4), or 0 if the bytes there are not UTF-8: overlong, a surrogate,
 * beyond U+10FFFF or cut short. */
RELAUNCHER_FUNCTION DWORD RelauncherUtf8Next(const BYTE *text, DWORD left, DWORD *character)
{
    const BYTE first = text[0];
    BYTE low = 0x80, high = 0xBF;
    DWORD length, i;

    if (left == 0)
        return 0;
    if (first < 0x80) {
        *character = first;
        return 1;
    }
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        *character = first & 0x1Fu;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        *character = first & 0x0Fu;
        if (first == 0xE0)
            low = 0xA0;
        else if (first == 0xED)
            high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        *character = first & 0x07u;
        if (first == 0xF0)
            low = 0x90;
        else if (first == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high)
        return 0;
    for (i = 1; i < length; i++) {
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
        *character = (*character << 6) | (text[i] & 0x3Fu);
    }
    return length;
}

/* UTF-8 text from the feed; anything that is not UTF-8 shows as U+FFFD. */
RELAUNCHER_FUNCTION void RelauncherSayUtf8(RelauncherUpdateStatus *status, const char *text, DWORD length)
{
    const BYTE *c = (const BYTE *)text;
    const BYTE *end = c + length;
    DWORD character = 0, size;

    while (c < end) {
        size = RelauncherUtf8Next(c, (DWORD)(end - c), &character);
        if (size == 0) {
            character = 0xFFFD;
            size = 1;
        }
        if (character >= 0x10000) {
            RelauncherSayAppend(status, (wchar_t)(0xD800 + ((character - 0x10000) >> 10)));
            RelauncherSayAppend(status, (wchar_t)(0xDC00 + ((character - 0x10000) & 0x3FF)));
        } else {
            RelauncherSayAppend(status, (wchar_t)character);
        }
        c += size;
    }
}

/* WinHTTP's errors, whose text Windows keeps in winhttp.dll, if at all,
 * and the sockets' that some WinHTTP (Wine's) passes on as they are. */
RELAUNCHER_FUNCTION const wchar_t *RelauncherWinHttpErrorText(DWORD error)
{
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case 10060: /* WSAETIMEDOUT */
        return L"the server sent nothing within the time allowed";
    case 10061: /* WSAECONNREFUSED */
        return L"the server refused the connection";
    case 10054: /* WSAECONNRESET */
        return L"the server reset the connection";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return L"the server's name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return L"the server could not be connected to";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return L"the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return L"the server's response could not be understood";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return L"the secure connection failed: the server's certificate is not trusted or not for its name, "
               L"or TLS could not be agreed on";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
        return L"the server's certificate is not from a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return L"the server's certificate is not for its name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return L"the server's certificate has expired or is not valid yet";
    default:
        return NULL;
    }
}

/* Ends the message with the system's reason for status->error, if any. */
RELAUNCHER_FUNCTION void RelauncherSayCause(RelauncherUpdateStatus *status)
{
    wchar_t text[256];
    const wchar_t *known = RelauncherWinHttpErrorText(status->error);
    DWORD length = 0;

    if (status->error == 0)
        return;
    RelauncherSay(status, L": ");
    if (known != NULL) {
        RelauncherSay(status, known);
    } else {
        length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                NULL, status->error, 0, text, sizeof(text) / sizeof(text[0]), NULL);
        while (length > 0 && (text[length - 1] == L' ' || text[length - 1] == L'.' || text[length - 1] == L'\r' ||
                              text[length - 1] == L'\n'))
            length--;
        text[length] = 0;
        if (length == 0) {
            RelauncherSay(status, L"error ");
            RelauncherSayNumber(status, status->error);
            return;
        }
        RelauncherSay(status, text);
    }
    RelauncherSay(status, L" (error ");
    RelauncherSayNumber(status, status->error);
    RelauncherSay(status, L")");
}

/* Gives the message `what` + `subject` + the system's reason, and 0. */
RELAUNCHER_FUNCTION int RelauncherFail(RelauncherUpdateStatus *status, RelauncherUpdateResult result, DWORD error,
                                       const wchar_t *what, const wchar_t *subject)
{
    RelauncherSayFor(status, result, error);
    RelauncherSay(status, what);
    if (subject != NULL)
        RelauncherSay(status, subject);
    RelauncherSayCause(status);
    return 0;
}

/* URLs. */

/* The parts of a URL or of a reference relative to one (RFC 3986): each a
 * stretch of the text, and whether it is there at all. */
typedef struct RelauncherUrlParts {
    const wchar_t *scheme, *authority, *path, *query, *fragment;
    DWORD schemeLength, authorityLength, pathLength, queryLength, fragmentLength;
    int hasScheme, hasAuthority, hasQuery, hasFragment;
} RelauncherUrlParts;

RELAUNCHER_FUNCTION int RelauncherIsAsciiLetter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

RELAUNCHER_FUNCTION int RelauncherIsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

/* Splits `url` into its parts; 0 if what stands before its first colon
 * can be neither a scheme nor a path. */
RELAUNCHER_FUNCTION int RelauncherSplitUrl(const wchar_t *url, RelauncherUrlParts *parts)
{
    const wchar_t *c = url;
    const wchar_t *s;

    ZeroMemory(parts, sizeof(*parts));
    for (s = c; *s != 0 && *s != L':' && *s != L'/' && *s != L'?' && *s != L'#'; s++) {
    }
    if (*s == L':') {
        /* A colon in the first segment makes it a scheme, which has to be
         * one: a letter, then letters, digits, "+", "-" and ".". */
        if (s == c || !RelauncherIsAsciiLetter(*c))
            return 0;
        for (s = c; *s != L':'; s++) {
            if (!RelauncherIsAsciiLetter(*s) && !RelauncherIsDigit(*s) && *s != L'+' && *s != L'-' && *s != L'.')
                return 0;
        }
        parts->hasScheme = 1;
        parts->scheme = c;
        parts->schemeLength = (DWORD)(s - c);
        c = s + 1;
    }
    if (c[0] == L'/' && c[1] == L'/') {
        parts->hasAuthority = 1;
        parts->authority = c + 2;
        for (c += 2; *c != 0 && *c != L'/' && *c != L'?' && *c != L'#'; c++) {
        }
        parts->authorityLength = (DWORD)(c - parts->authority);
    }
    parts->path = c;
    for (; *c != 0 && *c != L'?' && *c != L'#'; c++) {
    }
    parts->pathLength = (DWORD)(c - parts->path);
    if (*c == L'?') {
        parts->hasQuery = 1;
        parts->query = ++c;
        for (; *c != 0 && *c != L'#'; c++) {
        }
        parts->queryLength = (DWORD)(c - parts->query);
    }
    if (*c == L'#') {
        parts->hasFragment = 1;
        parts->fragment = ++c;
        for (; *c != 0; c++) {
        }
        parts->fragmentLength = (DWORD)(c - parts->fragment);
    }
    return 1;
}

/* Text built in a buffer of fixed capacity; `used` goes past the capacity
 * when something did not fit, and the text is then no use. */
typedef struct RelauncherText {
    wchar_t *text;
    DWORD used;
    DWORD capacity;
} RelauncherText;

RELAUNCHER_FUNCTION void RelauncherTextAdd(RelauncherText *out, const wchar_t *text, DWORD length)
{
    DWORD i;

    for (i = 0; i < length; i++) {
        if (out->used + 1 < out->capacity)
            out->text[out->used] = text[i];
        out->used++;
    }
    if (out->used < out->capacity)
        out->text[out->used] = 0;
}

RELAUNCHER_FUNCTION int RelauncherTextFits(const RelauncherText *out)
{
    return out->used < out->capacity;
}

/* Appends `path` to `out` with its "." and ".." segments taken out, by the
 * steps of RFC 3986, 5.2.4; what it takes out of `out` never reaches before
 * `start`. */
RELAUNCHER_FUNCTION void RelauncherAddPathWithoutDots(RelauncherText *out, const wchar_t *path, DWORD length)
{
    const wchar_t *in = path;
    const wchar_t *end = path + length;
    const DWORD start = out->used;
    DWORD left;
    int up;

    while (in < end && RelauncherTextFits(out)) {
        left = (DWORD)(end - in);
        up = 0;
        if (left >= 3 && in[0] == L'.' && in[1] == L'.' && in[2] == L'/') {
            in += 3;
        } else if (left >= 2 && in[0] == L'.' && in[1] == L'/') {
            in += 2;
        } else if (left >= 3 && in[0] == L'/' && in[1] == L'.' && in[2] == L'/') {
            in += 2;
        } else if (left == 2 && in[0] == L'/' && in[1] == L'.') {
            RelauncherTextAdd(out, L"/", 1);
            in = end;
        } else if (left >= 4 && in[0] == L'/' && in[1] == L'.' && in[2] == L'.' && in[3] == L'/') {
            up = 1;
            in += 3;
        } else if (left == 3 && in[0] == L'/' && in[1] == L'.' && in[2] == L'.') {
            up = 2;
            in = end;
        } else if ((left == 1 && in[0] == L'.') || (left == 2 && in[0] == L'.' && in[1] == L'.')) {
            in = end;
        } else {
            const wchar_t *segment = in;
            if (*in == L'/')
                in++;
            while (in < end && *in != L'/')
                in++;
            RelauncherTextAdd(out, segment, (DWORD)(in - segment));
        }
        if (up != 0) {
            /* The last segment of the output goes, with the "/" before it. */
            while (out->used > start && out->text[out->used - 1] != L'/')
                out->used--;
            if (out->used > start)
                out->used--;
            out->text[out->used] = 0;
            if (up == 2)
                RelauncherTextAdd(out, L"/", 1);
        }
    }
}

/* Resolves `reference` against the absolute URL `base` by RFC 3986, 5.2,
 * into `out`; 0 if either does not parse, `base` has no scheme or the
 * result does not fit. */
RELAUNCHER_FUNCTION int RelauncherResolveUrl(const wchar_t *base, const wchar_t *reference, wchar_t *out,
                                             DWORD capacity)
{
    RelauncherUrlParts b, r;
    const RelauncherUrlParts *authority = &r;
    const RelauncherUrlParts *query = &r;
    RelauncherText text;
    RelauncherText merged;
    wchar_t *mergedText;
    DWORD baseDirectory;

    if (!RelauncherSplitUrl(base, &b) || !b.hasScheme || !RelauncherSplitUrl(reference, &r) || capacity == 0)
        return 0;
    text.text = out;
    text.used = 0;
    text.capacity = capacity;
    out[0] = 0;
    if (r.hasScheme) {
        RelauncherTextAdd(&text, r.scheme, r.schemeLength);
    } else {
        RelauncherTextAdd(&text, b.scheme, b.schemeLength);
        if (!r.hasAuthority)
            authority = &b;
        if (!r.hasAuthority && r.pathLength == 0 && !r.hasQuery)
            query = &b;
    }
    RelauncherTextAdd(&text, L":", 1);
    if (authority->hasAuthority) {
        RelauncherTextAdd(&text, L"//", 2);
        RelauncherTextAdd(&text, authority->authority, authority->authorityLength);
    }
    if (r.hasScheme || r.hasAuthority || (r.pathLength > 0 && r.path[0] == L'/')) {
        RelauncherAddPathWithoutDots(&text, r.path, r.pathLength);
    } else if (r.pathLength == 0) {
        RelauncherTextAdd(&text, b.path, b.pathLength);
    } else {
        /* The base's path up to its last "/", then the reference's. */
        mergedText = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(wchar_t));
        if (mergedText == NULL)
            return 0;
        merged.text = mergedText;
        merged.used = 0;
        merged.capacity = capacity;
        if (b.hasAuthority && b.pathLength == 0) {
            RelauncherTextAdd(&merged, L"/", 1);
        } else {
            for (baseDirectory = b.pathLength; baseDirectory > 0 && b.path[baseDirectory - 1] != L'/';)
                baseDirectory--;
            RelauncherTextAdd(&merged, b.path, baseDirectory);
        }
        RelauncherTextAdd(&merged, r.path, r.pathLength);
        if (RelauncherTextFits(&merged))
            RelauncherAddPathWithoutDots(&text, merged.text, merged.used);
        else
            text.used = capacity;
        HeapFree(GetProcessHeap(), 0, mergedText);
    }
    if (query->hasQuery) {
        RelauncherTextAdd(&text, L"?", 1);
        RelauncherTextAdd(&text, query->query, query->queryLength);
    }
    if (r.hasFragment) {
        RelauncherTextAdd(&text, L"#", 1);
        RelauncherTextAdd(&text, r.fragment, r.fragmentLength);
    }
    return RelauncherTextFits(&text);
}

/* Puts the UTF-8 form of the code point `character` (below 0x110000, no
 * surrogate) in `bytes`, and gives its length. */
RELAUNCHER_FUNCTION int RelauncherEncodeUtf8(DWORD character, BYTE bytes[4])
{
    if (character < 0x80) {
        bytes[0] = (BYTE)character;
        return 1;
    }
    if (character < 0x800) {
        bytes[0] = (BYTE)(0xC0 | (character >> 6));
        bytes[1] = (BYTE)(0x80 | (character & 0x3F));
        return 2;
    }
    if (character < 0x10000) {
        bytes[0] = (BYTE)(0xE0 | (character >> 12));
        bytes[1] = (BYTE)(0x80 | ((character >> 6) & 0x3F));
        bytes[2] = (BYTE)(0x80 | (character & 0x3F));
        return 3;
    }
    bytes[0] = (BYTE)(0xF0 | (character >> 18));
    bytes[1] = (BYTE)(0x80 | ((character >> 12) & 0x3F));
    bytes[2] = (BYTE)(0x80 | ((character >> 6) & 0x3F));
    bytes[3] = (BYTE)(0x80 | (character & 0x3F));
    return 4;
}

/* Writes `url` as it goes on the wire: characters that a URL cannot hold
 * as they are (anything beyond ASCII, controls, blanks, quotes and angle
 * brackets) percent-encoded as UTF-8. 0 if it does not fit or holds half a
 * surrogate pair. */
RELAUNCHER_FUNCTION int RelauncherEscapeUrl(const wchar_t *url, wchar_t *out, DWORD capacity)
{
    RelauncherText text;
    const wchar_t *c;
    DWORD character;
    BYTE bytes[4];
    wchar_t escaped[3];
    int count, i;

    text.text = out;
    text.used = 0;
    text.capacity = capacity;
    for (c = url; *c != 0; c++) {
        character = *c;
        if (character >= 0xD800 && character <= 0xDBFF && c[1] >= 0xDC00 && c[1] <= 0xDFFF) {
            character = 0x10000 + ((character - 0xD800) << 10) + (DWORD)(c[1] - 0xDC00);
            c++;
        } else if (character >= 0xD800 && character <= 0xDFFF) {
            return 0;
        }
        if (character > 0x20 && character < 0x7F && character != L'"' && character != L'<' && character != L'>') {
            RelauncherTextAdd(&text, c, 1);
            continue;
        }
        count = RelauncherEncodeUtf8(character, bytes);
        for (i = 0; i < count; i++) {
            escaped[0] = L'%';
            escaped[1] = L"0123456789ABCDEF"[bytes[i] >> 4];
            escaped[2] = L"0123456789ABCDEF"[bytes[i] & 0xF];
            RelauncherTextAdd(&text, escaped, 3);
        }
    }
    if (capacity > 0 && text.used == 0)
        out[0] = 0;
    return RelauncherTextFits(&text);
}

/* Makes `url` the absolute URL that a request goes to, in place: escaped,
 * its dot segments resolved, its fragment dropped, and "/" for an empty
 * path after a host. 0 if it is no absolute URL or does not fit. */
RELAUNCHER_FUNCTION int RelauncherRequestUrl(wchar_t *url, DWORD capacity)
{
    wchar_t *escaped = (wchar_t *)HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(wchar_t));
    RelauncherUrlParts parts;
    RelauncherText text;
    int ok;

    if (escaped == NULL)
        return 0;
    ok = RelauncherEscapeUrl(url, escaped, capacity) && RelauncherSplitUrl(escaped, &parts) && parts.hasScheme &&
         RelauncherResolveUrl(escaped, escaped, url, capacity) && RelauncherSplitUrl(url, &parts);
    if (ok) {
        text.text = url;
        text.used = (DWORD)(parts.path - url) + parts.pathLength;
        text.capacity = capacity;
        if (parts.hasAuthority && parts.pathLength == 0) {
            /* Nothing follows but the query and the fragment: */
            text.used = (DWORD)(parts.path - url);
            RelauncherTextAdd(&text, L"/", 1);
        }
        if (parts.hasQuery) {
            /* The query is moved right by the "/", if one went in; it
             * stands in `escaped` as it was. */
            RelauncherSplitUrl(escaped, &parts);
            RelauncherTextAdd(&text, L"?", 1);
            RelauncherTextAdd(&text, parts.query, parts.queryLength);
        }
        if (text.used < text.capacity)
            url[text.used] = 0;
        ok = RelauncherTextFits(&text);
    }
    HeapFree(GetProcessHeap(), 0, escaped);
    return ok;
}

/* The signature's URL for the manifest at `url` (a request URL): ".sig"
 * after the path, the query kept. */
RELAUNCHER_FUNCTION int RelauncherSignatureUrl(const wchar_t *url, wchar_t *out, DWORD capacity)
{
    RelauncherUrlParts parts;
    RelauncherText text;

    if (!RelauncherSplitUrl(url, &parts))
        return 0;
    text.text = out;
    text.used = 0;
    text.capacity = capacity;
    RelauncherTextAdd(&text, url, (DWORD)(parts.path - url) + parts.pathLength);
    RelauncherTextAdd(&text, L".sig", 4);
    if (parts.hasQuery) {
        RelauncherTextAdd(&text, L"?", 1);
        RelauncherTextAdd(&text, parts.query, parts.queryLength);
    }
    return RelauncherTextFits(&text);
}

RELAUNCHER_FUNCTION int RelauncherSameBytes(const void *a, const void *b, DWORD length)
{
    const BYTE *x = (const BYTE *)a;
    const BYTE *y = (const BYTE *)b;
    DWORD i;

    for (i = 0; i < length && x[i] == y[i]; i++) {
    }
    return i == length;
}

RELAUNCHER_FUNCTION int RelauncherSameAsciiText(const wchar_t *text, DWORD length, const char *lowerCase)
{
    DWORD i;

    for (i = 0; i < length; i++) {
        if (lowerCase[i] == 0 || (text[i] | (RelauncherIsAsciiLetter(text[i]) ? 0x20 : 0)) != (wchar_t)lowerCase[i])
            return 0;
    }
    return lowerCase[length] == 0;
}

/* Whether a URL's host is this computer: "localhost" in any case, an IPv4
 * address 127.x.y.z in dotted decimal (each number 0 to 255, with no leading
 * zero) or the IPv6 address ::1, in brackets or without. */
RELAUNCHER_FUNCTION int RelauncherIsLoopbackHost(const wchar_t *host, DWORD length)
{
    DWORD i = 0, number, digits, value;

    if (RelauncherSameAsciiText(host, length, "localhost") || RelauncherSameAsciiText(host, length, "[::1]") ||
        RelauncherSameAsciiText(host, length, "::1"))
        return 1;
    for (number = 0; number < 4; number++) {
        if (number > 0) {
            if (i >= length || host[i] != L'.')
                return 0;
            i++;
        }
        for (digits = 0, value = 0; i < length && RelauncherIsDigit(host[i]) && digits < 4; i++, digits++)
            value = value * 10 + (DWORD)(host[i] - L'0');
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && host[i - digits] == L'0'))
            return 0;
        if (number == 0 && value != 127)
            return 0;
    }
    return i == length;
}

/* What WinHTTP needs of a request URL. */
typedef struct RelauncherTarget {
    wchar_t host[RELAUNCHER_URL_CAPACITY];
    /* The path and the query. */
    wchar_t path[RELAUNCHER_URL_CAPACITY];
    INTERNET_PORT port;
    int secure;
} RelauncherTarget;

/* Takes the host and the port of a URL whose host is an IPv6 address in
 * brackets from the URL itself: not every WinHTTP (Wine's, say) takes them
 * apart. 0, with ERROR_WINHTTP_INVALID_URL, if they are no host and port. */
RELAUNCHER_FUNCTION int RelauncherCrackIPv6Host(const wchar_t *url, RelauncherTarget *target)
{
    RelauncherUrlParts parts;
    const wchar_t *host, *end, *c;
    DWORD port = 0, i;

    if (!RelauncherSplitUrl(url, &parts) || !parts.hasAuthority)
        return 1;
    end = parts.authority + parts.authorityLength;
    host = parts.authority;
    for (c = parts.authority; c < end; c++) {
        if (*c == L'@')
            host = c + 1;
    }
    if (host == end || *host != L'[')
        return 1;
    for (c = host; c < end && *c != L']'; c++) {
    }
    if (c == end || (c + 1 < end && c[1] != L':')) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return 0;
    }
    for (i = 0; host + i <= c; i++)
        target->host[i] = host[i];
    target->host[i] = 0;
    if (c + 2 >= end) {
        target->port = target->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
        return 1;
    }
    for (c += 2; c < end && RelauncherIsDigit(*c) && port <= 65535; c++)
        port = port * 10 + (DWORD)(*c - L'0');
    if (c != end || port > 65535) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return 0;
    }
    target->port = (INTERNET_PORT)port;
    return 1;
}

/* Fills `target` from an http or https URL through WinHttpCrackUrl; 0,
 * with GetLastError(), if WinHTTP cannot take it, and 0 with
 * ERROR_WINHTTP_INVALID_URL if it has no host. */
RELAUNCHER_FUNCTION int RelauncherCrackUrl(const wchar_t *url, RelauncherTarget *target)
{
    URL_COMPONENTS parts;
    DWORD i;

    ZeroMemory(&parts, sizeof(parts));
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = (DWORD)-1;
    parts.dwHostNameLength = (DWORD)-1;
    parts.dwUrlPathLength = (DWORD)-1;
    parts.dwExtraInfoLength = (DWORD)-1;
    if (!WinHttpCrackUrl(url, 0, 0, &parts))
        return 0;
    if (parts.dwHostNameLength == 0 || parts.dwHostNameLength >= RELAUNCHER_URL_CAPACITY ||
        parts.dwUrlPathLength + parts.dwExtraInfoLength >= RELAUNCHER_URL_CAPACITY) {
        SetLastError(ERROR_WINHTTP_INVALID_URL);
        return 0;
    }
    for (i = 0; i < parts.dwHostNameLength; i++)
        target->host[i] = parts.lpszHostName[i];
    target->host[i] = 0;
    for (i = 0; i < parts.dwUrlPathLength; i++)
        target->path[i] = parts.lpszUrlPath[i];
    for (i = 0; i < parts.dwExtraInfoLength; i++)
        target->path[parts.dwUrlPathLength + i] = parts.lpszExtraInfo[i];
    target->path[parts.dwUrlPathLength + parts.dwExtraInfoLength] = 0;
    target->port = parts.nPort;
    target->secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return RelauncherCrackIPv6Host(url, target);
}

/* Whether a request may go to `url` (a request URL): https anywhere, http
 * only to this computer. Else FEED_INSECURE, before anything is sent, or
 * `unparsed` if it is not a URL that WinHTTP takes. */
RELAUNCHER_FUNCTION int RelauncherCheckTransport(const wchar_t *url, RelauncherTarget *target,
                                                 RelauncherUpdateResult unparsed, RelauncherUpdateStatus *status)
{
    RelauncherUrlParts parts;

    if (!RelauncherSplitUrl(url, &parts) || !parts.hasScheme)
        return RelauncherFail(status, unparsed, 0, L"not an absolute URL: ", url);
    if (!RelauncherSameAsciiText(parts.scheme, parts.schemeLength, "https") &&
        !RelauncherSameAsciiText(parts.scheme, parts.schemeLength, "http"))
        return RelauncherFail(status, RELAUNCHER_FEED_INSECURE, 0, L"only https is allowed, or http to this computer: ",
                              url);
    if (!RelauncherCrackUrl(url, target))
        return RelauncherFail(status, unparsed, GetLastError(), L"not a URL that WinHTTP takes: ", url);
    if (!target->secure && !RelauncherIsLoopbackHost(target->host, RelauncherTextLength(target->host)))
        return RelauncherFail(status, RELAUNCHER_FEED_INSECURE, 0,
                              L"http is allowed only to this computer (localhost, 127.x.y.z, [::1]), not to ", url);
    return 1;
}

/* HTTP. */

/* A body's receiver: told the length that the server announces (NULL if
 * none) before any of the body, then given each piece as it comes. Either
 * stops the transfer by returning 0 with the status filled. */
typedef int (*RelauncherBodyStart)(void *receiver, const ULONGLONG *length, RelauncherUpdateStatus *status);
typedef int (*RelauncherBodyTake)(void *receiver, const BYTE *data, DWORD length, RelauncherUpdateStatus *status);

typedef struct RelauncherFetch {
    /* What to get, a request URL; where it came from in the end, after
     * the redirects. */
    wchar_t url[RELAUNCHER_URL_CAPACITY];
    wchar_t location[RELAUNCHER_URL_CAPACITY];
    RelauncherTarget target;
    BYTE chunk[RELAUNCHER_CHUNK_CAPACITY];
    DWORD stallMs;
    /* For messages: "the manifest", say. */
    const wchar_t *what;
    /* The result for an answer of 404 or 410. */
    RelauncherUpdateResult notFound;
    RelauncherBodyStart start;
    RelauncherBodyTake take;
    void *receiver;
} RelauncherFetch;

RELAUNCHER_FUNCTION int RelauncherIsRedirect(DWORD status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/* The Content-Length of the answer to `request`, if it has one. */
RELAUNCHER_FUNCTION int RelauncherContentLength(HINTERNET request, ULONGLONG *length)
{
    wchar_t text[32];
    DWORD size = sizeof(text);
    DWORD i;

    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX) ||
        size == 0)
        return 0;
    *length = 0;
    for (i = 0; i < size / sizeof(wchar_t); i++) {
        if (!RelauncherIsDigit(text[i]) || *length > (~(ULONGLONG)0 - 9) / 10)
            return 0;
        *length = *length * 10 + (ULONGLONG)(text[i] - L'0');
    }
    return 1;
}

/* Reads the body of a 200 answer into the receiver. */
RELAUNCHER_FUNCTION int RelauncherReadBody(RelauncherFetch *fetch, HINTERNET request, RelauncherUpdateStatus *status)
{
    ULONGLONG announced = 0, received = 0;
    const int hasLength = RelauncherContentLength(request, &announced);
    DWORD got;

    if (!fetch->start(fetch->receiver, hasLength ? &announced : NULL, status))
        return 0;
    for (;;) {
        got = 0;
        /* A whole chunk at a time, not what WinHttpQueryDataAvailable says
         * has arrived (8 KiB under Wine): each piece costs a write, a
         * hand-over to the hash and a progress call. */
        if (!WinHttpReadData(request, fetch->chunk, RELAUNCHER_CHUNK_CAPACITY, &got)) {
            RelauncherSayFor(status, RELAUNCHER_FEED_TRANSPORT, GetLastError());
            RelauncherSay(status, fetch->what);
            RelauncherSay(status, L" broke off after ");
            RelauncherSayNumber(status, received);
            RelauncherSay(status, L" bytes, from ");
            RelauncherSay(status, fetch->url);
            RelauncherSayCause(status);
            return 0;
        }
        if (got == 0)
            break;
        received += got;
        if (!fetch->take(fetch->receiver, fetch->chunk, got, status))
            return 0;
    }
    if (hasLength && received < announced) {
        RelauncherSayFor(status, RELAUNCHER_FEED_TRANSPORT, 0);
        RelauncherSay(status, fetch->what);
        RelauncherSay(status, L" ended after ");
        RelauncherSayNumber(status, received);
        RelauncherSay(status, L" of the ");
        RelauncherSayNumber(status, announced);
        RelauncherSay(status, L" bytes announced, from ");
        RelauncherSay(status, fetch->url);
        return 0;
    }
    return 1;
}

/* The Location of a redirect, if it has one that fits. */
RELAUNCHER_FUNCTION int RelauncherLocation(HINTERNET request, wchar_t location[RELAUNCHER_URL_CAPACITY])
{
    DWORD size = RELAUNCHER_URL_CAPACITY * sizeof(wchar_t);

    return WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location, &size,
                               WINHTTP_NO_HEADER_INDEX) &&
           size > 0;
}

/* Makes fetch->location, relative to fetch->url, the next URL to ask. */
RELAUNCHER_FUNCTION int RelauncherFollow(RelauncherFetch *fetch, RelauncherUpdateStatus *status)
{
    wchar_t *next = fetch->target.path;
    RelauncherUrlParts parts;

    if (!RelauncherResolveUrl(fetch->url, fetch->location, next, RELAUNCHER_URL_CAPACITY) ||
        !RelauncherRequestUrl(next, RELAUNCHER_URL_CAPACITY)) {
        RelauncherSayFor(status, RELAUNCHER_FEED_TRANSPORT, 0);
        RelauncherSay(status, fetch->url);
        RelauncherSay(status, L" redirects to what is no URL: ");
        RelauncherSay(status, fetch->location);
        return 0;
    }
    /* Whoever chose https chose it for every answer: not even this
     * computer's http takes over. */
    if (fetch->target.secure && RelauncherSplitUrl(next, &parts) &&
        RelauncherSameAsciiText(parts.scheme, parts.schemeLength, "http")) {
        RelauncherSayFor(status, RELAUNCHER_FEED_INSECURE, 0);
        RelauncherSay(status, fetch->url);
        RelauncherSay(status, L" redirects from https to http: ");
        RelauncherSay(status, next);
        return 0;
    }
    CopyMemory(fetch->url, next, sizeof(fetch->url));
    return 1;
}

/* Asks for fetch->url once. A redirect puts the URL that it names in
 * fetch->url and sets *redirected; a 200 answer's body goes to the
 * receiver. */
RELAUNCHER_FUNCTION int RelauncherFetchOnce(RelauncherFetch *fetch, HINTERNET session, int *redirected,
                                            RelauncherUpdateStatus *status)
{
    DWORD stall = fetch->stallMs != 0 ? fetch->stallMs : RELAUNCHER_DEFAULT_STALL_MS;
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    HINTERNET connection = NULL;
    HINTERNET request = NULL;
    DWORD code = 0, size = sizeof(code);
    int ok = 0;

    *redirected = 0;
    if (!RelauncherCheckTransport(fetch->url, &fetch->target, RELAUNCHER_FEED_TRANSPORT, status))
        return 0;
    if (fetch->target.secure)
        flags |= WINHTTP_FLAG_SECURE;
    /* The URL is escaped already, and goes as it is. */
    connection = WinHttpConnect(session, fetch->target.host, fetch->target.port, 0);
    if (connection != NULL)
        request = WinHttpOpenRequest(connection, L"GET", fetch->target.path, NULL, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (request == NULL) {
        RelauncherFail(status, RELAUNCHER_FEED_TRANSPORT, GetLastError(), L"WinHTTP could not make a request for ",
                       fetch->url);
    } else {
        /* Waiting for the answer's headers counts as a stall too. */
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &stall, sizeof(stall));
        if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(request, NULL)) {
            RelauncherSayFor(status, RELAUNCHER_FEED_TRANSPORT, GetLastError());
            RelauncherSay(status, L"could not get ");
            RelauncherSay(status, fetch->what);
            RelauncherSay(status, L" from ");
            RelauncherSay(status, fetch->url);
            RelauncherSayCause(status);
        } else if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                        WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
            RelauncherFail(status, RELAUNCHER_FEED_TRANSPORT, GetLastError(), L"no HTTP status from ", fetch->url);
        } else if (code == 200) {
            ok = RelauncherReadBody(fetch, request, status);
        } else if (RelauncherIsRedirect(code) && RelauncherLocation(request, fetch->location)) {
            ok = RelauncherFollow(fetch, status);
            *redirected = ok;
        } else {
            RelauncherSayFor(status, (code == 404 || code == 410) ? fetch->notFound : RELAUNCHER_FEED_TRANSPORT, 0);
            RelauncherSay(status, fetch->url);
            RelauncherSay(status, L" answered with HTTP status ");
            RelauncherSayNumber(status, code);
            if (RelauncherIsRedirect(code))
                RelauncherSay(status, L" and no Location");
        }
        WinHttpCloseHandle(request);
    }
    if (connection != NULL)
        WinHttpCloseHandle(connection);
    return ok;
}

/* GETs fetch->url, following redirects, at most 5, each checked as the
 * first, and hands the body to the receiver. */
RELAUNCHER_FUNCTION int RelauncherGet(RelauncherFetch *fetch, RelauncherUpdateStatus *status)
{
    const DWORD stall = fetch->stallMs != 0 ? fetch->stallMs : RELAUNCHER_DEFAULT_STALL_MS;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    HINTERNET session;
    int redirects = 0, redirected = 0, ok;

    session = WinHttpOpen(L"relauncher-c", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == NULL)
        return RelauncherFail(status, RELAUNCHER_FEED_TRANSPORT, GetLastError(), L"WinHTTP could not start", NULL);
    /* Each redirect is checked before it is followed. */
    ok = WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never)) &&
         WinHttpSetTimeouts(session, RELAUNCHER_CONNECT_TIMEOUT_MS, RELAUNCHER_CONNECT_TIMEOUT_MS, (int)stall,
                            (int)stall);
    if (!ok) {
        RelauncherFail(status, RELAUNCHER_FEED_TRANSPORT, GetLastError(), L"WinHTTP could not be set up", NULL);
    } else {
        /* Windows 7 offers TLS 1.2 only when asked (and updated to know
         * it); a Windows that does not know TLS 1.3 refuses the pair. */
        if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
        }
        for (;;) {
            ok = RelauncherFetchOnce(fetch, session, &redirected, status);
            if (!ok || !redirected)
                break;
            if (redirects == RELAUNCHER_REDIRECT_LIMIT) {
                ok = RelauncherFail(status, RELAUNCHER_FEED_TRANSPORT, 0,
                                    L"more than 5 redirects, the last to ", fetch->url);
                break;
            }
            redirects++;
        }
    }
    WinHttpCloseHandle(session);
    return ok;
}

/* A body kept in memory, up to a limit. */
typedef struct RelauncherMemoryBody {
    BYTE *data;
    DWORD used;
    DWORD limit;
    /* The result and the message for a larger body. */
    RelauncherUpdateResult tooLarge;
    const wchar_t *tooLargeMessage;
} RelauncherMemoryBody;

RELAUNCHER_FUNCTION int RelauncherMemoryBodyStart(void *receiver, const ULONGLONG *length,
                                                  RelauncherUpdateStatus *status)
{
    RelauncherMemoryBody *body = (RelauncherMemoryBody *)receiver;

    (void)length;
    (void)status;
    body->used = 0;
    return 1;
}

RELAUNCHER_FUNCTION int RelauncherMemoryBodyTake(void *receiver, const BYTE *data, DWORD length,
                                                 RelauncherUpdateStatus *status)
{
    RelauncherMemoryBody *body = (RelauncherMemoryBody *)receiver;

    if (length > body->limit - body->used)
        return RelauncherFail(status, body->tooLarge, 0, body->tooLargeMessage, NULL);
    CopyMemory(body->data + body->used, data, length);
    body->used += length;
    return 1;
}

/* JSON. */

/* The kind and the place of a value in a JSON text: for a string, its text
 * between the quotes, as it stands, escapes and all. */
typedef enum RelauncherJsonKind {
    RELAUNCHER_JSON_ABSENT = 0,
    RELAUNCHER_JSON_STRING,
    RELAUNCHER_JSON_NUMBER,
    RELAUNCHER_JSON_LITERAL,
    RELAUNCHER_JSON_OBJECT,
    RELAUNCHER_JSON_ARRAY
} RelauncherJsonKind;

typedef struct RelauncherJsonValue {
    RelauncherJsonKind kind;
    DWORD start;
    DWORD length;
} RelauncherJsonValue;

/* Where and why a text is not JSON. */
typedef struct RelauncherJsonError {
    DWORD at;
    const wchar_t *why;
} RelauncherJsonError;

RELAUNCHER_FUNCTION int RelauncherJsonRefuse(RelauncherJsonError *error, DWORD at, const wchar_t *why)
{
    error->at = at;
    error->why = why;
    return 0;
}

RELAUNCHER_FUNCTION int RelauncherHexDigit(BYTE c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Passes the string that starts with the quote at *at: its characters, its
 * escapes and its UTF-8 checked. */
RELAUNCHER_FUNCTION int RelauncherJsonPassString(const BYTE *json, DWORD length, DWORD *at,
                                                 RelauncherJsonError *error)
{
    DWORD i = *at + 1, size, character, k;

    for (;;) {
        if (i >= length)
            return RelauncherJsonRefuse(error, i, L"a string has no end");
        if (json[i] == '"')
            break;
        if (json[i] < 0x20)
            return RelauncherJsonRefuse(error, i, L"a control character in a string");
        if (json[i] == '\\') {
            if (i + 1 >= length)
                return RelauncherJsonRefuse(error, i, L"a string has no end");
            switch (json[i + 1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                i += 2;
                break;
            case 'u':
                for (k = 2; k < 6; k++) {
                    if (i + k >= length || RelauncherHexDigit(json[i + k]) < 0)
                        return RelauncherJsonRefuse(error, i, L"an escape \\u without 4 hex digits");
                }
                i += 6;
                break;
            default:
                return RelauncherJsonRefuse(error, i, L"an unknown escape");
            }
        } else {
            size = RelauncherUtf8Next(json + i, length - i, &character);
            if (size == 0)
                return RelauncherJsonRefuse(error, i, L"invalid UTF-8");
            i += size;
        }
    }
    *at = i + 1;
    return 1;
}

/* Passes the number at *at: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? */
RELAUNCHER_FUNCTION int RelauncherJsonPassNumber(const BYTE *json, DWORD length, DWORD *at,
                                                 RelauncherJsonError *error)
{
    DWORD i = *at, digits;

    if (i < length && json[i] == '-')
        i++;
    if (i < length && json[i] == '0') {
        i++;
    } else {
        for (digits = 0; i < length && json[i] >= '0' && json[i] <= '9'; i++)
            digits++;
        if (digits == 0)
            return RelauncherJsonRefuse(error, *at, L"a number without digits");
    }
    if (i < length && json[i] == '.') {
        for (i++, digits = 0; i < length && json[i] >= '0' && json[i] <= '9'; i++)
            digits++;
        if (digits == 0)
            return RelauncherJsonRefuse(error, i, L"a number without digits after its point");
    }
    if (i < length && (json[i] == 'e' || json[i] == 'E')) {
        i++;
        if (i < length && (json[i] == '+' || json[i] == '-'))
            i++;
        for (digits = 0; i < length && json[i] >= '0' && json[i] <= '9'; i++)
            digits++;
        if (digits == 0)
            return RelauncherJsonRefuse(error, i, L"a number without digits in its exponent");
    }
    *at = i;
    return 1;
}

RELAUNCHER_FUNCTION int RelauncherJsonPassLiteral(const BYTE *json, DWORD length, DWORD *at)
{
    const char *literal = json[*at] == 't' ? "true" : json[*at] == 'f' ? "false" : "null";
    DWORD i;

    for (i = 0; literal[i] != 0; i++) {
        if (*at + i >= length || json[*at + i] != (BYTE)literal[i])
            return 0;
    }
    *at += i;
    return 1;
}

RELAUNCHER_FUNCTION DWORD RelauncherJsonPassSpace(const BYTE *json, DWORD length, DWORD at)
{
    while (at < length && (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r'))
        at++;
    return at;
}

/* The string value (as RelauncherJsonPassString passed it) at `start` for
 * `length` bytes, unescaped into UTF-8 at `out`, with a null after it; a
 * \u escape of half a surrogate pair becomes U+FFFD. 0 if it does not fit
 * in `capacity` with its null. */
RELAUNCHER_FUNCTION int RelauncherJsonDecodeString(const BYTE *json, DWORD start, DWORD length, char *out,
                                                   DWORD capacity, DWORD *outLength)
{
    const DWORD end = start + length;
    DWORD i = start, used = 0, character, low, k;
    BYTE bytes[4];
    DWORD count;

    while (i < end) {
        if (json[i] != '\\') {
            bytes[0] = json[i++];
            count = 1;
        } else {
            switch (json[i + 1]) {
            case 'b':
                character = '\b';
                break;
            case 'f':
                character = '\f';
                break;
            case 'n':
                character = '\n';
                break;
            case 'r':
                character = '\r';
                break;
            case 't':
                character = '\t';
                break;
            case 'u':
                character = 0;
                for (k = 2; k < 6; k++)
                    character = character * 16 + (DWORD)RelauncherHexDigit(json[i + k]);
                break;
            default:
                character = json[i + 1];
                break;
            }
            i += json[i + 1] == 'u' ? 6 : 2;
            if (character >= 0xD800 && character <= 0xDBFF && i + 6 <= end && json[i] == '\\' && json[i + 1] == 'u') {
                for (low = 0, k = 2; k < 6; k++)
                    low = low * 16 + (DWORD)RelauncherHexDigit(json[i + k]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    character = 0x10000 + ((character - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            if (character >= 0xD800 && character <= 0xDFFF)
                character = 0xFFFD;
            count = (DWORD)RelauncherEncodeUtf8(character, bytes);
        }
        if (used + count >= capacity)
            return 0;
        for (k = 0; k < count; k++)
            out[used++] = (char)bytes[k];
    }
    if (used >= capacity)
        return 0;
    out[used] = 0;
    if (outLength != NULL)
        *outLength = used;
    return 1;
}

/* The index of the key (a string as RelauncherJsonPassString passed it)
 * among `names`, or -1. */
RELAUNCHER_FUNCTION int RelauncherJsonFindName(const BYTE *json, DWORD start, DWORD length, const char *const *names,
                                               int nameCount)
{
    char key[32];
    DWORD keyLength, i;
    int n;

    if (!RelauncherJsonDecodeString(json, start, length, key, sizeof(key), &keyLength))
        return -1;
    for (n = 0; n < nameCount; n++) {
        for (i = 0; i < keyLength && names[n][i] == key[i]; i++) {
        }
        if (i == keyLength && names[n][i] == 0)
            return n;
    }
    return -1;
}

typedef enum RelauncherJsonExpect {
    RELAUNCHER_JSON_EXPECT_VALUE,
    RELAUNCHER_JSON_EXPECT_NAME,
    RELAUNCHER_JSON_EXPECT_MORE
} RelauncherJsonExpect;

/* Checks that `json` is one JSON object (RFC 8259, in UTF-8, nested at most
 * 10000 deep) and finds in it the values of its members named `names`, the
 * last of each where a name comes twice. 0, with where and why, if it is
 * not. No recursion, so that no nesting can exhaust the stack. */
RELAUNCHER_FUNCTION int RelauncherParseJsonObject(const BYTE *json, DWORD length, const char *const *names,
                                                  int nameCount, RelauncherJsonValue *values,
                                                  RelauncherJsonError *error)
{
    /* A bit for each open container, set for an object. */
    BYTE inObject[RELAUNCHER_JSON_DEPTH_LIMIT / 8 + 1];
    RelauncherJsonExpect expect = RELAUNCHER_JSON_EXPECT_VALUE;
    DWORD at = RelauncherJsonPassSpace(json, length, 0);
    DWORD depth = 0, start;
    int member = -1, n, object;
    BYTE c;

    for (n = 0; n < nameCount; n++)
        values[n].kind = RELAUNCHER_JSON_ABSENT;
    if (at >= length || json[at] != '{')
        return RelauncherJsonRefuse(error, at, L"not a JSON object");
    for (;;) {
        at = RelauncherJsonPassSpace(json, length, at);
        if (at >= length)
            return RelauncherJsonRefuse(error, at, L"it ends early");
        c = json[at];
        start = at;
        object = depth > 0 && ((inObject[(depth - 1) / 8] >> ((depth - 1) % 8)) & 1) != 0;
        if (expect == RELAUNCHER_JSON_EXPECT_NAME) {
            if (c != '"')
                return RelauncherJsonRefuse(error, at, L"a member without a name in quotes");
            if (!RelauncherJsonPassString(json, length, &at, error))
                return 0;
            member = depth == 1 ? RelauncherJsonFindName(json, start + 1, at - start - 2, names, nameCount) : -1;
            at = RelauncherJsonPassSpace(json, length, at);
            if (at >= length || json[at] != ':')
                return RelauncherJsonRefuse(error, at, L"a member's name without a colon after it");
            at++;
            expect = RELAUNCHER_JSON_EXPECT_VALUE;
        } else if (expect == RELAUNCHER_JSON_EXPECT_MORE) {
            if (c == ',') {
                at++;
                expect = object ? RELAUNCHER_JSON_EXPECT_NAME : RELAUNCHER_JSON_EXPECT_VALUE;
            } else if (c == (object ? '}' : ']')) {
                at++;
                depth--;
            } else {
                return RelauncherJsonRefuse(error, at, L"an unexpected character after a value");
            }
        } else if (c == '{' || c == '[') {
            if (depth == RELAUNCHER_JSON_DEPTH_LIMIT)
                return RelauncherJsonRefuse(error, at, L"nested more than 10000 deep");
            if (c == '{')
                inObject[depth / 8] = (BYTE)(inObject[depth / 8] | (1u << (depth % 8)));
            else
                inObject[depth / 8] = (BYTE)(inObject[depth / 8] & ~(1u << (depth % 8)));
            depth++;
            if (member >= 0) {
                values[member].kind = c == '{' ? RELAUNCHER_JSON_OBJECT : RELAUNCHER_JSON_ARRAY;
                values[member].start = at;
                values[member].length = 0;
                member = -1;
            }
            at = RelauncherJsonPassSpace(json, length, at + 1);
            if (at < length && json[at] == (c == '{' ? '}' : ']')) {
                at++;
                depth--;
                expect = RELAUNCHER_JSON_EXPECT_MORE;
            } else {
                expect = c == '{' ? RELAUNCHER_JSON_EXPECT_NAME : RELAUNCHER_JSON_EXPECT_VALUE;
            }
        } else {
            if (c == '"') {
                if (!RelauncherJsonPassString(json, length, &at, error))
                    return 0;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!RelauncherJsonPassNumber(json, length, &at, error))
                    return 0;
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (!RelauncherJsonPassLiteral(json, length, &at))
                    return RelauncherJsonRefuse(error, start, L"an unknown word");
            } else {
                return RelauncherJsonRefuse(error, at, L"an unexpected character");
            }
            if (member >= 0) {
                values[member].kind = c == '"' ? RELAUNCHER_JSON_STRING
                                      : c == 't' || c == 'f' || c == 'n' ? RELAUNCHER_JSON_LITERAL
                                                                         : RELAUNCHER_JSON_NUMBER;
                /* A string's text is what stands between its quotes. */
                values[member].start = c == '"' ? start + 1 : start;
                values[member].length = c == '"' ? at - start - 2 : at - start;
                member = -1;
            }
            expect = RELAUNCHER_JSON_EXPECT_MORE;
        }
        if (depth == 0 && expect == RELAUNCHER_JSON_EXPECT_MORE) {
            at = RelauncherJsonPassSpace(json, length, at);
            if (at != length)
                return RelauncherJsonRefuse(error, at, L"more after the object");
            return 1;
        }
    }
}

/* The value of a JSON number (as RelauncherJsonPassNumber passed it) if it
 * is a whole number from 1 to 2^53 - 1, in any form: 1000, 1000.0, 1e3 and
 * 10000e-1 are all 1000. */
RELAUNCHER_FUNCTION int RelauncherJsonWholeNumber(const char *text, DWORD length, ULONGLONG *value)
{
    DWORD i = 0, firstDigit, lastDigit, fractionDigits = 0, significant = 0, digitsEnd;
    LONGLONG exponent = 0, scale;
    int negativeExponent = 0;

    if (length == 0 || text[0] == '-')
        return 0;
    /* The digits, without the point, and the exponent, which the digits
     * after the point lower. */
    while (i < length && text[i] != '.' && text[i] != 'e' && text[i] != 'E')
        i++;
    if (i < length && text[i] == '.') {
        for (i++; i < length && text[i] != 'e' && text[i] != 'E'; i++)
            fractionDigits++;
    }
    digitsEnd = i;
    if (i < length) {
        i++;
        if (text[i] == '+' || text[i] == '-')
            negativeExponent = text[i++] == '-';
        for (; i < length; i++) {
            if (exponent < 1000000000)
                exponent = exponent * 10 + (text[i] - '0');
        }
        if (negativeExponent)
            exponent = -exponent;
    }
    scale = exponent - (LONGLONG)fractionDigits;
    /* Without zeros at either end. */
    for (firstDigit = 0; firstDigit < digitsEnd && (text[firstDigit] == '0' || text[firstDigit] == '.');)
        firstDigit++;
    if (firstDigit == digitsEnd)
        return 0;
    for (lastDigit = digitsEnd; text[lastDigit - 1] == '0' || text[lastDigit - 1] == '.'; lastDigit--) {
        if (text[lastDigit - 1] == '0')
            scale++;
    }
    for (i = firstDigit; i < lastDigit; i++) {
        if (text[i] != '.')
            significant++;
    }
    if (scale < 0 || (LONGLONG)significant + scale > 16)
        return 0;
    *value = 0;
    for (i = firstDigit; i < lastDigit; i++) {
        if (text[i] != '.')
            *value = *value * 10 + (ULONGLONG)(text[i] - '0');
    }
    for (; scale > 0; scale--)
        *value *= 10;
    return *value <= RELAUNCHER_LARGEST_SIZE;
}

/* Versions. */

/* Whether `text` is 1 to 4 decimal numbers with dots between them. */
RELAUNCHER_FUNCTION int RelauncherIsVersion(const char *text, DWORD length)
{
    DWORD i, parts = 1, digits = 0;

    for (i = 0; i < length; i++) {
        if (text[i] == '.') {
            if (digits == 0 || ++parts > 4)
                return 0;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            digits++;
        } else {
            return 0;
        }
    }
    return digits > 0;
}

/* Compares two versions (as RelauncherIsVersion takes them) number by
 * number, of any size, a missing number counting as 0: below 0 if `a` comes
 * before `b`, 0 if they are the same, above 0 if after. */
RELAUNCHER_FUNCTION int RelauncherCompareVersions(const char *a, DWORD aLength, const char *b, DWORD bLength)
{
    DWORD i = 0, j = 0, aStart, bStart, aDigits, bDigits, k;

    while (i < aLength || j < bLength) {
        while (i < aLength && a[i] == '0' && i + 1 < aLength && a[i + 1] != '.')
            i++;
        while (j < bLength && b[j] == '0' && j + 1 < bLength && b[j + 1] != '.')
            j++;
        for (aStart = i; i < aLength && a[i] != '.';)
            i++;
        for (bStart = j; j < bLength && b[j] != '.';)
            j++;
        aDigits = i - aStart;
        bDigits = j - bStart;
        /* A missing number, or 0. */
        if (aDigits == 1 && a[aStart] == '0')
            aDigits = 0;
        if (bDigits == 1 && b[bStart] == '0')
            bDigits = 0;
        if (aDigits != bDigits)
            return aDigits > bDigits ? 1 : -1;
        for (k = 0; k < aDigits; k++) {
            if (a[aStart + k] != b[bStart + k])
                return a[aStart + k] > b[bStart + k] ? 1 : -1;
        }
        if (i < aLength)
            i++;
        if (j < bLength)
            j++;
    }
    return 0;
}

/* Times. */

RELAUNCHER_FUNCTION int RelauncherReadDigits(const char *text, DWORD count, DWORD *value)
{
    DWORD i;

    *value = 0;
    for (i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        *value = *value * 10 + (DWORD)(text[i] - '0');
    }
    return 1;
}

/* A time "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (RFC 3339 in UTC, T and Z in
 * either case) as 100 ns since 1601-01-01, as FILETIME counts, rounded up;
 * below 0 for a time before 1601. 0 if it is not that form or no real
 * date and time. */
RELAUNCHER_FUNCTION int RelauncherParseTime(const char *text, DWORD length, LONGLONG *time)
{
    static const BYTE daysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    DWORD year, month, day, hour, minute, second, i, digits = 0;
    LONGLONG y, era, yearOfEra, dayOfYear, dayOfEra, days, fraction = 0;
    int leap, roundUp = 0;

    if (length < 20 || !RelauncherReadDigits(text, 4, &year) || text[4] != '-' ||
        !RelauncherReadDigits(text + 5, 2, &month) || text[7] != '-' || !RelauncherReadDigits(text + 8, 2, &day) ||
        (text[10] != 'T' && text[10] != 't') || !RelauncherReadDigits(text + 11, 2, &hour) || text[13] != ':' ||
        !RelauncherReadDigits(text + 14, 2, &minute) || text[16] != ':' ||
        !RelauncherReadDigits(text + 17, 2, &second))
        return 0;
    i = 19;
    if (text[i] == '.') {
        for (i++; i < length && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
            if (digits < 7)
                fraction = fraction * 10 + (text[i] - '0');
            else if (text[i] != '0')
                roundUp = 1;
        }
        if (digits == 0)
            return 0;
        for (; digits < 7; digits++)
            fraction *= 10;
    }
    if (i + 1 != length || (text[i] != 'Z' && text[i] != 'z'))
        return 0;
    leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth[month - 1] + (month == 2 && leap ? 1u : 0u) ||
        hour > 23 || minute > 59 || second > 59)
        return 0;
    /* Days since 1970-01-01 in the proleptic Gregorian calendar, counted
     * in eras of 400 years from 0000-03-01. */
    y = (LONGLONG)year - (month <= 2 ? 1 : 0);
    era = (y >= 0 ? y : y - 399) / 400;
    yearOfEra = y - era * 400;
    dayOfYear = (153 * ((LONGLONG)month + (month > 2 ? -3 : 9)) + 2) / 5 + (LONGLONG)day - 1;
    dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    days = era * 146097 + dayOfEra - 719468;
    /* 1601-01-01 is 134774 days before 1970-01-01. */
    *time = ((days + 134774) * 86400 + (LONGLONG)hour * 3600 + (LONGLONG)minute * 60 + (LONGLONG)second) * 10000000 +
            fraction + roundUp;
    return 1;
}

/* Keys and signatures. */

/* Reads the DER element at *at with the tag `tag`, which has to end by
 * `length`, in the shortest form of its length: where its content starts
 * and how long it is. */
RELAUNCHER_FUNCTION int RelauncherDerRead(const BYTE *der, DWORD length, DWORD *at, BYTE tag, DWORD *contentStart,
                                          DWORD *contentLength)
{
    DWORD i = *at, count, size = 0;

    if (i >= length || length - i < 2 || der[i] != tag)
        return 0;
    i++;
    if (der[i] < 0x80) {
        size = der[i++];
    } else {
        count = der[i++] & 0x7Fu;
        if (count == 0 || count > 3 || length - i < count || der[i] == 0)
            return 0;
        while (count-- > 0)
            size = (size << 8) | der[i++];
        if (size < 0x80)
            return 0;
    }
    if (size > length - i)
        return 0;
    *contentStart = i;
    *contentLength = size;
    *at = i + size;
    return 1;
}

/* The DER ECDSA signature `der` (a SEQUENCE of two minimal positive
 * INTEGERs, r and s, each of at most 256 bits, and nothing after it) as the
 * 64 bytes r || s that CNG takes. */
RELAUNCHER_FUNCTION int RelauncherSignatureToP1363(const BYTE *der, DWORD length, BYTE rs[64])
{
    DWORD at = 0, sequence, sequenceLength, end, start, size, i;
    int n;

    if (!RelauncherDerRead(der, length, &at, 0x30, &sequence, &sequenceLength) || at != length)
        return 0;
    end = sequence + sequenceLength;
    at = sequence;
    for (n = 0; n < 2; n++) {
        if (!RelauncherDerRead(der, end, &at, 0x02, &start, &size) || size == 0 || (der[start] & 0x80) != 0)
            return 0;
        if (der[start] == 0) {
            /* Only to keep the next byte from reading as a sign: */
            if (size == 1 || (der[start + 1] & 0x80) == 0)
                return 0;
            start++;
            size--;
        }
        if (size > 32)
            return 0;
        for (i = 0; i < 32; i++)
            rs[32 * (DWORD)n + i] = (BYTE)(i < 32 - size ? 0 : der[start + i - (32 - size)]);
    }
    return at == end;
}

/* The public keys that the key text holds. */
typedef struct RelauncherKeys {
    BCRYPT_KEY_HANDLE *keys;
    DWORD count;
} RelauncherKeys;

/* Finds the next "PUBLIC KEY" PEM block at or after *at: its base64 text. */
RELAUNCHER_FUNCTION int RelauncherNextPemBlock(const char *text, DWORD *at, DWORD *start, DWORD *length, int *ended)
{
    const char *begin = "-----BEGIN PUBLIC KEY-----";
    const char *finish = "-----END PUBLIC KEY-----";
    DWORD i, k;

    for (i = *at; text[i] != 0; i++) {
        for (k = 0; begin[k] != 0 && text[i + k] == begin[k]; k++) {
        }
        if (begin[k] == 0)
            break;
    }
    if (text[i] == 0)
        return 0;
    *start = i + k;
    *ended = 0;
    for (i = *start; text[i] != 0; i++) {
        for (k = 0; finish[k] != 0 && text[i + k] == finish[k]; k++) {
        }
        if (finish[k] == 0) {
            *ended = 1;
            break;
        }
    }
    *length = i - *start;
    *at = *ended ? i + k : i;
    return 1;
}

/* The EC P-256 public key that the DER SubjectPublicKeyInfo `der` holds,
 * imported for CNG. */
RELAUNCHER_FUNCTION int RelauncherImportPublicKey(const BYTE *der, DWORD length, BCRYPT_KEY_HANDLE *key,
                                                  RelauncherUpdateStatus *status)
{
    /* The OID of the curve P-256 (prime256v1), 1.2.840.10045.3.1.7. */
    static const BYTE p256[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const char *ecPublicKey = szOID_ECC_PUBLIC_KEY;
    CERT_PUBLIC_KEY_INFO *info = NULL;
    DWORD infoSize = 0, at = 0, start, size, i;
    int ok = 0;

    if (!RelauncherDerRead(der, length, &at, 0x30, &start, &size) || at != length)
        return RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, 0,
                              L"a PUBLIC KEY block does not hold one DER structure", NULL);
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der, length, CRYPT_DECODE_ALLOC_FLAG, NULL,
                             &info, &infoSize))
        return RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, GetLastError(),
                              L"a PUBLIC KEY block is not a public key", NULL);
    for (i = 0; ecPublicKey[i] != 0 && info->Algorithm.pszObjId[i] == ecPublicKey[i]; i++) {
    }
    if (ecPublicKey[i] != 0 || info->Algorithm.pszObjId[i] != 0 || info->Algorithm.Parameters.cbData != sizeof(p256) ||
        !RelauncherSameBytes(info->Algorithm.Parameters.pbData, p256, sizeof(p256)))
        RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, 0, L"a PUBLIC KEY block is not an EC P-256 key", NULL);
    else if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, info, CRYPT_OID_INFO_PUBKEY_SIGN_KEY_FLAG, NULL, key))
        RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, GetLastError(),
                       L"a PUBLIC KEY block's EC P-256 key could not be imported", NULL);
    else
        ok = 1;
    LocalFree(info);
    return ok;
}

RELAUNCHER_FUNCTION void RelauncherCloseKeys(RelauncherKeys *keys)
{
    DWORD i;

    for (i = 0; i < keys->count; i++)
        BCryptDestroyKey(keys->keys[i]);
    if (keys->keys != NULL)
        HeapFree(GetProcessHeap(), 0, keys->keys);
    keys->keys = NULL;
    keys->count = 0;
}

/* Imports each "PUBLIC KEY" PEM block of `text`, which must hold at least
 * one, and only EC P-256 keys in them. RelauncherCloseKeys frees them. */
RELAUNCHER_FUNCTION int RelauncherOpenKeys(const char *text, RelauncherKeys *keys, RelauncherUpdateStatus *status)
{
    DWORD at = 0, start, length, blocks = 0, size;
    BYTE *der;
    int ended, ok = 1;

    keys->keys = NULL;
    keys->count = 0;
    if (text == NULL)
        return RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, 0, L"no public key given", NULL);
    while (RelauncherNextPemBlock(text, &at, &start, &length, &ended))
        blocks++;
    if (blocks == 0)
        return RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, 0,
                              L"the public key text holds no \"-----BEGIN PUBLIC KEY-----\" block", NULL);
    keys->keys = (BCRYPT_KEY_HANDLE *)HeapAlloc(GetProcessHeap(), 0, blocks * sizeof(BCRYPT_KEY_HANDLE));
    if (keys->keys == NULL)
        return RelauncherFail(status, RELAUNCHER_UPDATE_FAILED, ERROR_NOT_ENOUGH_MEMORY, L"no memory for the keys",
                              NULL);
    for (at = 0; ok && RelauncherNextPemBlock(text, &at, &start, &length, &ended);) {
        size = 0;
        der = NULL;
        if (!ended) {
            ok = RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, 0,
                                L"a PUBLIC KEY block has no \"-----END PUBLIC KEY-----\"", NULL);
        } else if (length == 0) {
            /* CryptStringToBinaryA would read a length of 0 as "up to the null". */
            ok = RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, 0, L"a PUBLIC KEY block is empty", NULL);
        } else if (!CryptStringToBinaryA(text + start, length, CRYPT_STRING_BASE64, NULL, &size, NULL, NULL) ||
                   (der = (BYTE *)HeapAlloc(GetProcessHeap(), 0, size)) == NULL ||
                   !CryptStringToBinaryA(text + start, length, CRYPT_STRING_BASE64, der, &size, NULL, NULL)) {
            ok = RelauncherFail(status, RELAUNCHER_BAD_PUBLIC_KEY, GetLastError(),
                                L"a PUBLIC KEY block is not base64", NULL);
        } else {
            ok = RelauncherImportPublicKey(der, size, &keys->keys[keys->count], status);
            if (ok)
                keys->count++;
        }
        if (der != NULL)
            HeapFree(GetProcessHeap(), 0, der);
    }
    if (!ok)
        RelauncherCloseKeys(keys);
    return ok;
}

/* SHA-256 through CNG, in pieces. */
typedef struct RelauncherHash {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
    PUCHAR object;
} RelauncherHash;

RELAUNCHER_FUNCTION void RelauncherCloseHash(RelauncherHash *hash)
{
    if (hash->hash != NULL)
        BCryptDestroyHash(hash->hash);
    if (hash->object != NULL)
        HeapFree(GetProcessHeap(), 0, hash->object);
    if (hash->algorithm != NULL)
        BCryptCloseAlgorithmProvider(hash->algorithm, 0);
    hash->hash = NULL;
    hash->object = NULL;
    hash->algorithm = NULL;
}

RELAUNCHER_FUNCTION int RelauncherOpenHash(RelauncherHash *hash, RelauncherUpdateStatus *status)
{
    DWORD objectLength = 0, got = 0;
    NTSTATUS result;
    wchar_t hex[9];

    ZeroMemory(hash, sizeof(*hash));
    result = BCryptOpenAlgorithmProvider(&hash->algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0);
    /* Windows 7 wants the hash object's memory from the caller. */
    if (BCRYPT_SUCCESS(result))
        result = BCryptGetProperty(hash->algorithm, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength, sizeof(objectLength),
                                   &got, 0);
    if (BCRYPT_SUCCESS(result)) {
        hash->object = (PUCHAR)HeapAlloc(GetProcessHeap(), 0, objectLength);
        if (hash->object == NULL) {
            RelauncherCloseHash(hash);
            return RelauncherFail(status, RELAUNCHER_UPDATE_FAILED, ERROR_NOT_ENOUGH_MEMORY,
                                  L"no memory for SHA-256", NULL);
        }
        result = BCryptCreateHash(hash->algorithm, &hash->hash, hash->object, objectLength, NULL, 0, 0);
    }
    if (!BCRYPT_SUCCESS(result)) {
        RelauncherCloseHash(hash);
        RelauncherSayFor(status, RELAUNCHER_UPDATE_FAILED, 0);
        RelauncherSay(status, L"CNG gives no SHA-256: status 0x");
        *RelauncherAppendHex(hex, (ULONG)result, 8) = 0;
        RelauncherSay(status, hex);
        return 0;
    }
    return 1;
}

RELAUNCHER_FUNCTION void RelauncherAddToHash(RelauncherHash *hash, const BYTE *data, DWORD length)
{
    BCryptHashData(hash->hash, (PUCHAR)data, length, 0);
}

/* The digest, in lower-case hex with a null after it. */
RELAUNCHER_FUNCTION void RelauncherFinishHash(RelauncherHash *hash, BYTE digest[32], wchar_t hex[65])
{
    int i;

    BCryptFinishHash(hash->hash, digest, 32, 0);
    for (i = 0; i < 32; i++) {
        hex[2 * i] = L"0123456789abcdef"[digest[i] >> 4];
        hex[2 * i + 1] = L"0123456789abcdef"[digest[i] & 0xF];
    }
    hex[64] = 0;
}

/* A download's SHA-256, taken on a thread of its own while the next piece
 * arrives: taken in turn with the reads, its time added to the transfer's
 * (under Wine, whose CNG hashes some 250 MB a second, from a quarter to as
 * much again of a transfer on loopback). Without the thread (it could not
 * be started), the pieces are hashed in turn. A slim lock and a condition
 * variable hand them over: under Wine they wait within the process, where
 * an event's wait goes through the Wine server, which made it slower. */
typedef struct RelauncherSideHash {
    RelauncherHash hash;
    HANDLE thread;
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    BYTE *piece;
    /* The length of the piece that waits to be hashed, 0 once it is. */
    DWORD length;
    /* Set when no piece is to come. */
    int ended;
} RelauncherSideHash;

RELAUNCHER_FUNCTION DWORD WINAPI RelauncherHashPieces(void *context)
{
    RelauncherSideHash *side = (RelauncherSideHash *)context;
    DWORD length;

    AcquireSRWLockExclusive(&side->lock);
    for (;;) {
        while (side->length == 0 && !side->ended)
            SleepConditionVariableSRW(&side->changed, &side->lock, INFINITE, 0);
        length = side->length;
        if (length == 0)
            break;
        /* The piece is this thread's until its length is 0 again. */
        ReleaseSRWLockExclusive(&side->lock);
        RelauncherAddToHash(&side->hash, side->piece, length);
        AcquireSRWLockExclusive(&side->lock);
        side->length = 0;
        WakeConditionVariable(&side->changed);
    }
    ReleaseSRWLockExclusive(&side->lock);
    return 0;
}

/* Starts the thread for side->hash, opened already; `piece` has room for a
 * chunk. */
RELAUNCHER_FUNCTION void RelauncherStartSideHash(RelauncherSideHash *side, BYTE *piece)
{
    InitializeSRWLock(&side->lock);
    InitializeConditionVariable(&side->changed);
    side->piece = piece;
    side->length = 0;
    side->ended = 0;
    side->thread = CreateThread(NULL, 0, RelauncherHashPieces, side, 0, NULL);
}

/* Waits until the thread is done with the piece before. */
RELAUNCHER_FUNCTION void RelauncherWaitForSideHash(RelauncherSideHash *side)
{
    while (side->length != 0)
        SleepConditionVariableSRW(&side->changed, &side->lock, INFINITE, 0);
}

/* Hands a piece to the thread once it is done with the one before. */
RELAUNCHER_FUNCTION void RelauncherAddToSideHash(RelauncherSideHash *side, const BYTE *data, DWORD length)
{
    if (side->thread == NULL) {
        RelauncherAddToHash(&side->hash, data, length);
        return;
    }
    AcquireSRWLockExclusive(&side->lock);
    RelauncherWaitForSideHash(side);
    CopyMemory(side->piece, data, length);
    side->length = length;
    WakeConditionVariable(&side->changed);
    ReleaseSRWLockExclusive(&side->lock);
}

/* Waits for the last piece to be hashed, and ends the thread. */
RELAUNCHER_FUNCTION void RelauncherStopSideHash(RelauncherSideHash *side)
{
    if (side->thread == NULL)
        return;
    AcquireSRWLockExclusive(&side->lock);
    RelauncherWaitForSideHash(side);
    side->ended = 1;
    WakeConditionVariable(&side->changed);
    ReleaseSRWLockExclusive(&side->lock);
    WaitForSingleObject(side->thread, INFINITE);
    CloseHandle(side->thread);
    side->thread = NULL;
}

/* Whether `signature` is a signature of `data` by one of `keys`. */
RELAUNCHER_FUNCTION int RelauncherVerifySignature(const RelauncherKeys *keys, const BYTE *data, DWORD length,
                                                  const BYTE *signature, DWORD signatureLength,
                                                  RelauncherUpdateStatus *status)
{
    RelauncherHash hash;
    BYTE digest[32], rs[64];
    wchar_t hex[65];
    DWORD i;

    if (!RelauncherSignatureToP1363(signature, signatureLength, rs))
        return RelauncherFail(status, RELAUNCHER_FEED_SIGNATURE, 0,
                              L"the manifest's signature is not a strict DER ECDSA signature", NULL);
    if (!RelauncherOpenHash(&hash, status))
        return 0;
    RelauncherAddToHash(&hash, data, length);
    RelauncherFinishHash(&hash, digest, hex);
    RelauncherCloseHash(&hash);
    for (i = 0; i < keys->count; i++) {
        if (BCRYPT_SUCCESS(BCryptVerifySignature(keys->keys[i], NULL, digest, sizeof(digest), rs, sizeof(rs), 0)))
            return 1;
    }
    RelauncherSayFor(status, RELAUNCHER_FEED_SIGNATURE, 0);
    RelauncherSay(status, L"the manifest's signature is not by ");
    RelauncherSay(status, keys->count == 1 ? L"the public key" : L"any of the public keys");
    return 0;
}

/* The manifest. */

typedef enum RelauncherManifestField {
    RELAUNCHER_FIELD_PRODUCT,
    RELAUNCHER_FIELD_VERSION,
    RELAUNCHER_FIELD_FILE,
    RELAUNCHER_FIELD_SIZE,
    RELAUNCHER_FIELD_SHA256,
    RELAUNCHER_FIELD_EXPIRES,
    RELAUNCHER_FIELD_COUNT
} RelauncherManifestField;

/* What a manifest says, checked for its form. */
typedef struct RelauncherManifest {
    /* Cut short, with productTooLong set, where longer: then it is no
     * product that a caller can have. */
    char product[4 * RELAUNCHER_TEXT_CAPACITY];
    DWORD productLength;
    int productTooLong;
    char version[RELAUNCHER_TEXT_CAPACITY];
    DWORD versionLength;
    /* Decoded from JSON, as the manifest has it. */
    char file[RELAUNCHER_MANIFEST_LIMIT + 1];
    DWORD fileLength;
    ULONGLONG size;
    char sha256[65];
    int hasExpiry;
    char expiry[RELAUNCHER_MANIFEST_LIMIT + 1];
    DWORD expiryLength;
    LONGLONG expires;
} RelauncherManifest;

RELAUNCHER_FUNCTION int RelauncherRefuseField(RelauncherUpdateStatus *status, const wchar_t *field,
                                              const wchar_t *why)
{
    RelauncherSayFor(status, RELAUNCHER_FEED_MALFORMED, 0);
    RelauncherSay(status, L"the manifest's \"");
    RelauncherSay(status, field);
    RelauncherSay(status, L"\" ");
    RelauncherSay(status, why);
    return 0;
}

/* Reads the manifest's JSON into `manifest`, FEED_MALFORMED if it is not
 * one. */
RELAUNCHER_FUNCTION int RelauncherReadManifest(const BYTE *json, DWORD length, RelauncherManifest *manifest,
                                               RelauncherUpdateStatus *status)
{
    static const char *const names[RELAUNCHER_FIELD_COUNT] = {"product", "version", "file",
                                                              "size",    "sha256",  "expires"};
    RelauncherJsonValue values[RELAUNCHER_FIELD_COUNT];
    const RelauncherJsonValue *value;
    RelauncherJsonError error;
    DWORD i;

    if (!RelauncherParseJsonObject(json, length, names, RELAUNCHER_FIELD_COUNT, values, &error)) {
        RelauncherSayFor(status, RELAUNCHER_FEED_MALFORMED, 0);
        RelauncherSay(status, L"the manifest is not a JSON object: ");
        RelauncherSay(status, error.why);
        RelauncherSay(status, L" at byte ");
        RelauncherSayNumber(status, error.at);
        return 0;
    }
    value = &values[RELAUNCHER_FIELD_PRODUCT];
    if (value->kind != RELAUNCHER_JSON_STRING)
        return RelauncherRefuseField(status, L"product", L"is not a string");
    manifest->productTooLong = !RelauncherJsonDecodeString(json, value->start, value->length, manifest->product,
                                                           sizeof(manifest->product), &manifest->productLength);
    if (manifest->productTooLong)
        manifest->productLength = 0;
    value = &values[RELAUNCHER_FIELD_VERSION];
    if (value->kind != RELAUNCHER_JSON_STRING)
        return RelauncherRefuseField(status, L"version", L"is not a string");
    if (!RelauncherJsonDecodeString(json, value->start, value->length, manifest->version, sizeof(manifest->version),
                                    &manifest->versionLength))
        return RelauncherRefuseField(status, L"version", L"is longer than 255 characters");
    if (!RelauncherIsVersion(manifest->version, manifest->versionLength))
        return RelauncherRefuseField(status, L"version", L"is not 1 to 4 numbers with dots between them");
    value = &values[RELAUNCHER_FIELD_FILE];
    if (value->kind != RELAUNCHER_JSON_STRING ||
        !RelauncherJsonDecodeString(json, value->start, value->length, manifest->file, sizeof(manifest->file),
                                    &manifest->fileLength) ||
        manifest->fileLength == 0)
        return RelauncherRefuseField(status, L"file", L"is not a string that is not empty");
    value = &values[RELAUNCHER_FIELD_SIZE];
    if (value->kind != RELAUNCHER_JSON_NUMBER ||
        !RelauncherJsonWholeNumber((const char *)json + value->start, value->length, &manifest->size))
        return RelauncherRefuseField(status, L"size", L"is not a whole number from 1 to 2^53 - 1");
    value = &values[RELAUNCHER_FIELD_SHA256];
    if (value->kind != RELAUNCHER_JSON_STRING || value->length != 64)
        return RelauncherRefuseField(status, L"sha256", L"is not 64 hex digits");
    for (i = 0; i < 64; i++) {
        if (RelauncherHexDigit(json[value->start + i]) < 0)
            return RelauncherRefuseField(status, L"sha256", L"is not 64 hex digits");
        manifest->sha256[i] = "0123456789abcdef"[RelauncherHexDigit(json[value->start + i])];
    }
    manifest->sha256[64] = 0;
    value = &values[RELAUNCHER_FIELD_EXPIRES];
    manifest->hasExpiry = value->kind != RELAUNCHER_JSON_ABSENT;
    if (manifest->hasExpiry &&
        (value->kind != RELAUNCHER_JSON_STRING ||
         !RelauncherJsonDecodeString(json, value->start, value->length, manifest->expiry, sizeof(manifest->expiry),
                                     &manifest->expiryLength) ||
         !RelauncherParseTime(manifest->expiry, manifest->expiryLength, &manifest->expires)))
        return RelauncherRefuseField(status, L"expires", L"is not a time YYYY-MM-DDTHH:MM:SS[.fraction]Z");
    return 1;
}

/* Files. */

/* "<target>.new" in `staged`. */
RELAUNCHER_FUNCTION int RelauncherStagedPath(const wchar_t *target, wchar_t *staged, DWORD capacity)
{
    DWORD length = RelauncherTextLength(target);
    DWORD i;

    if (length + 5 > capacity)
        return 0;
    for (i = 0; i < length; i++)
        staged[i] = target[i];
    for (i = 0; i < 5; i++)
        staged[length + i] = L".new"[i];
    return 1;
}

/* Before the feed is asked: "<executable>.new" is what an update that did
 * not take left, or another instance's download or hand-over in progress. */
RELAUNCHER_FUNCTION int RelauncherRemoveLeftover(const wchar_t *staged, RelauncherUpdateStatus *status)
{
    DWORD error;

    if (DeleteFileW(staged)) {
        RelauncherSayFor(status, RELAUNCHER_UPDATE_DID_NOT_TAKE, 0);
        RelauncherSay(status, staged);
        RelauncherSay(status, L" was left by an update that did not take; removed it, the next start checks again");
        return 0;
    }
    error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return 1;
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
        RelauncherSayFor(status, RELAUNCHER_UPDATE_BUSY, error);
        RelauncherSay(status, staged);
        RelauncherSay(status, L" is held by another process, which is downloading or handing over an update");
        RelauncherSayCause(status);
        return 0;
    }
    return RelauncherFail(status, RELAUNCHER_DOWNLOAD_FILE, error,
                          L"could not remove the file left by an update that did not take, ", staged);
}

/* The SHA-256 of the file at `path` in hex, if it can be read. */
RELAUNCHER_FUNCTION int RelauncherHashFile(const wchar_t *path, BYTE *buffer, DWORD capacity, wchar_t hex[65],
                                           RelauncherUpdateStatus *status)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    RelauncherHash hash;
    BYTE digest[32];
    DWORD got = 0;
    int ok = 1;

    if (file == INVALID_HANDLE_VALUE)
        return 0;
    if (!RelauncherOpenHash(&hash, status)) {
        CloseHandle(file);
        return 0;
    }
    for (;;) {
        ok = ReadFile(file, buffer, capacity, &got, NULL);
        if (!ok || got == 0)
            break;
        RelauncherAddToHash(&hash, buffer, got);
    }
    RelauncherFinishHash(&hash, digest, hex);
    RelauncherCloseHash(&hash);
    CloseHandle(file);
    return ok;
}

/* The download's receiver: the staged file, and what it must come to. */
typedef struct RelauncherDownload {
    HANDLE file;
    const wchar_t *staged;
    RelauncherSideHash hash;
    ULONGLONG size;
    ULONGLONG received;
    RelauncherProgress progress;
    void *context;
} RelauncherDownload;

RELAUNCHER_FUNCTION int RelauncherDownloadStart(void *receiver, const ULONGLONG *length,
                                                RelauncherUpdateStatus *status)
{
    RelauncherDownload *download = (RelauncherDownload *)receiver;

    if (length == NULL || *length == download->size)
        return 1;
    RelauncherSayFor(status, RELAUNCHER_DOWNLOAD_MISMATCH, 0);
    RelauncherSay(status, L"the server announces ");
    RelauncherSayNumber(status, *length);
    RelauncherSay(status, L" bytes, the feed says ");
    RelauncherSayNumber(status, download->size);
    return 0;
}

RELAUNCHER_FUNCTION int RelauncherDownloadTake(void *receiver, const BYTE *data, DWORD length,
                                               RelauncherUpdateStatus *status)
{
    RelauncherDownload *download = (RelauncherDownload *)receiver;
    DWORD written = 0, done;

    if (length > download->size - download->received) {
        RelauncherSayFor(status, RELAUNCHER_DOWNLOAD_MISMATCH, 0);
        RelauncherSay(status, L"the server sends more than the ");
        RelauncherSayNumber(status, download->size);
        RelauncherSay(status, L" bytes that the feed says");
        return 0;
    }
    for (done = 0; done < length; done += written) {
        if (!WriteFile(download->file, data + done, length - done, &written, NULL))
            return RelauncherFail(status, RELAUNCHER_DOWNLOAD_FILE, GetLastError(), L"could not write ",
                                  download->staged);
    }
    RelauncherAddToSideHash(&download->hash, data, length);
    download->received += length;
    if (download->progress != NULL)
        download->progress(download->received, download->size, download->context);
    return 1;
}

/* The work areas, too large for the stack. */
typedef struct RelauncherUpdateWork {
    RelauncherFetch fetch;
    wchar_t target[RELAUNCHER_PATH_CAPACITY];
    wchar_t staged[RELAUNCHER_PATH_CAPACITY + 4];
    /* The manifest's final URL, and the file's resolved against it. */
    wchar_t manifestUrl[RELAUNCHER_URL_CAPACITY];
    wchar_t fileUrl[RELAUNCHER_URL_CAPACITY];
    BYTE manifestBytes[RELAUNCHER_MANIFEST_LIMIT];
    /* The piece of the download that the side hash takes. */
    BYTE piece[RELAUNCHER_CHUNK_CAPACITY];
    BYTE signature[RELAUNCHER_SIGNATURE_LIMIT];
    RelauncherManifest manifest;
    /* The caller's product and version, in UTF-8. */
    char product[4 * RELAUNCHER_TEXT_CAPACITY];
    DWORD productLength;
    char version[RELAUNCHER_TEXT_CAPACITY];
    DWORD versionLength;
} RelauncherUpdateWork;

/* The caller's text in UTF-8 (a product or a version), 0 if it is longer
 * than 255 characters or no valid UTF-16. */
RELAUNCHER_FUNCTION int RelauncherCallerText(const wchar_t *text, char *out, DWORD capacity, DWORD *length)
{
    const DWORD characters = RelauncherTextLength(text);
    int bytes;

    if (characters >= RELAUNCHER_TEXT_CAPACITY)
        return 0;
    bytes = characters == 0 ? 0
                            : WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, (int)characters, out,
                                                  (int)capacity - 1, NULL, NULL);
    if (characters > 0 && bytes <= 0)
        return 0;
    out[bytes] = 0;
    *length = (DWORD)bytes;
    return 1;
}

RELAUNCHER_FUNCTION int RelauncherCopyUtf8(const char *text, DWORD length, wchar_t *out, DWORD capacity)
{
    int written = length == 0 ? 0 : MultiByteToWideChar(CP_UTF8, 0, text, (int)length, out, (int)capacity - 1);

    out[written > 0 ? written : 0] = 0;
    /* 0 when it does not fit: an empty text would mean something else. */
    return length == 0 || written > 0;
}

/* Checks what the caller gave, before anything is sent: the feed's URL
 * into work->fetch.url, the product and the version into work. */
RELAUNCHER_FUNCTION int RelauncherCheckFeed(const RelauncherFeed *feed, RelauncherUpdateWork *work,
                                            RelauncherUpdateStatus *status)
{
    RelauncherUrlParts parts;
    DWORD length = feed->url != NULL ? RelauncherTextLength(feed->url) : 0;

    if (length > 0 && length < RELAUNCHER_URL_CAPACITY)
        CopyMemory(work->fetch.url, feed->url, (length + 1) * sizeof(wchar_t));
    /* Not being http or https is no fault of the URL's form, but an http
     * or https URL has to be one that WinHTTP takes. */
    if (length == 0 || length >= RELAUNCHER_URL_CAPACITY ||
        !RelauncherRequestUrl(work->fetch.url, RELAUNCHER_URL_CAPACITY) ||
        !RelauncherSplitUrl(work->fetch.url, &parts) ||
        ((RelauncherSameAsciiText(parts.scheme, parts.schemeLength, "http") ||
          RelauncherSameAsciiText(parts.scheme, parts.schemeLength, "https")) &&
         !RelauncherCrackUrl(work->fetch.url, &work->fetch.target)))
        return RelauncherFail(status, RELAUNCHER_INVALID_FEED, 0, L"the feed's URL is not an absolute URL: ",
                              feed->url != NULL ? feed->url : L"(none)");
    if (feed->product == NULL || feed->product[0] == 0 ||
        !RelauncherCallerText(feed->product, work->product, sizeof(work->product), &work->productLength))
        return RelauncherFail(status, RELAUNCHER_INVALID_FEED, 0,
                              L"the product is empty, longer than 255 characters or not valid text", NULL);
    if (feed->version == NULL ||
        !RelauncherCallerText(feed->version, work->version, sizeof(work->version), &work->versionLength) ||
        !RelauncherIsVersion(work->version, work->versionLength)) {
        RelauncherSayFor(status, RELAUNCHER_INVALID_FEED, 0);
        RelauncherSay(status, L"the running version \"");
        RelauncherSay(status, feed->version != NULL ? feed->version : L"");
        RelauncherSay(status, L"\" is not 1 to 4 numbers with dots between them");
        return 0;
    }
    return 1;
}

/* Fetches the manifest and its signature, checks the signature with
 * `keys` and reads the manifest into work->manifest. */
RELAUNCHER_FUNCTION int RelauncherFetchManifest(const RelauncherFeed *feed, const RelauncherKeys *keys,
                                                RelauncherUpdateWork *work, RelauncherUpdateStatus *status)
{
    RelauncherMemoryBody manifestBody, signatureBody;
    RelauncherManifest *manifest = &work->manifest;

    manifestBody.data = work->manifestBytes;
    manifestBody.used = 0;
    manifestBody.limit = RELAUNCHER_MANIFEST_LIMIT;
    manifestBody.tooLarge = RELAUNCHER_FEED_MALFORMED;
    manifestBody.tooLargeMessage = L"the manifest is larger than 64 KiB";
    work->fetch.stallMs = feed->stallMs;
    work->fetch.what = L"the manifest";
    work->fetch.notFound = RELAUNCHER_FEED_TRANSPORT;
    work->fetch.start = RelauncherMemoryBodyStart;
    work->fetch.take = RelauncherMemoryBodyTake;
    work->fetch.receiver = &manifestBody;
    if (!RelauncherGet(&work->fetch, status))
        return 0;
    CopyMemory(work->manifestUrl, work->fetch.url, sizeof(work->manifestUrl));
    if (!RelauncherSignatureUrl(work->manifestUrl, work->fetch.url, RELAUNCHER_URL_CAPACITY))
        return RelauncherFail(status, RELAUNCHER_FEED_TRANSPORT, 0, L"no room for the signature's URL beside ",
                              work->manifestUrl);
    signatureBody.data = work->signature;
    signatureBody.used = 0;
    signatureBody.limit = RELAUNCHER_SIGNATURE_LIMIT;
    signatureBody.tooLarge = RELAUNCHER_FEED_SIGNATURE;
    signatureBody.tooLargeMessage = L"the manifest's signature is larger than 1024 bytes";
    work->fetch.what = L"the manifest's signature";
    work->fetch.notFound = RELAUNCHER_FEED_SIGNATURE;
    work->fetch.receiver = &signatureBody;
    /* The bytes as they came, before anything of them is read. */
    if (!RelauncherGet(&work->fetch, status) ||
        !RelauncherVerifySignature(keys, work->manifestBytes, manifestBody.used, work->signature, signatureBody.used,
                                   status) ||
        !RelauncherReadManifest(work->manifestBytes, manifestBody.used, manifest, status))
        return 0;
    if (manifest->productTooLong || manifest->productLength != work->productLength ||
        !RelauncherSameBytes(manifest->product, work->product, work->productLength)) {
        RelauncherSayFor(status, RELAUNCHER_FEED_PRODUCT, 0);
        RelauncherSay(status, L"the feed is for \"");
        RelauncherSayUtf8(status, manifest->product, manifest->productLength);
        RelauncherSay(status, manifest->productTooLong ? L"...\", not \"" : L"\", not \"");
        RelauncherSay(status, feed->product);
        RelauncherSay(status, L"\"");
        return 0;
    }
    return 1;
}

/* The calls. */

/* The name of a result, as it is spelled above: "RELAUNCHER_FEED_SIGNATURE",
 * say; "?" for a value that is none of them. */
RELAUNCHER_FUNCTION const char *RelauncherUpdateResultName(RelauncherUpdateResult result)
{
    switch (result) {
    case RELAUNCHER_UPDATE_AVAILABLE:
        return "RELAUNCHER_UPDATE_AVAILABLE";
    case RELAUNCHER_UPDATE_NONE:
        return "RELAUNCHER_UPDATE_NONE";
    case RELAUNCHER_UPDATE_STAGED:
        return "RELAUNCHER_UPDATE_STAGED";
    case RELAUNCHER_FEED_INSECURE:
        return "RELAUNCHER_FEED_INSECURE";
    case RELAUNCHER_FEED_SIGNATURE:
        return "RELAUNCHER_FEED_SIGNATURE";
    case RELAUNCHER_FEED_PRODUCT:
        return "RELAUNCHER_FEED_PRODUCT";
    case RELAUNCHER_FEED_EXPIRED:
        return "RELAUNCHER_FEED_EXPIRED";
    case RELAUNCHER_FEED_MALFORMED:
        return "RELAUNCHER_FEED_MALFORMED";
    case RELAUNCHER_FEED_TRANSPORT:
        return "RELAUNCHER_FEED_TRANSPORT";
    case RELAUNCHER_DOWNLOAD_MISMATCH:
        return "RELAUNCHER_DOWNLOAD_MISMATCH";
    case RELAUNCHER_DOWNLOAD_FILE:
        return "RELAUNCHER_DOWNLOAD_FILE";
    case RELAUNCHER_BAD_PUBLIC_KEY:
        return "RELAUNCHER_BAD_PUBLIC_KEY";
    case RELAUNCHER_INVALID_FEED:
        return "RELAUNCHER_INVALID_FEED";
    case RELAUNCHER_UPDATE_MISLABELLED:
        return "RELAUNCHER_UPDATE_MISLABELLED";
    case RELAUNCHER_UPDATE_DID_NOT_TAKE:
        return "RELAUNCHER_UPDATE_DID_NOT_TAKE";
    case RELAUNCHER_UPDATE_BUSY:
        return "RELAUNCHER_UPDATE_BUSY";
    case RELAUNCHER_UPDATE_FAILED:
        return "RELAUNCHER_UPDATE_FAILED";
    default:
        return "?";
    }
}

/*
 * Asks the feed whether there is a version of this program newer than
 * feed->version. RELAUNCHER_UPDATE_AVAILABLE fills *update with it;
 * RELAUNCHER_UPDATE_NONE if there is none; anything else is a failure,
 * which `status` (which may be NULL) explains.
 *
 * In this order: the inputs (RELAUNCHER_INVALID_FEED,
 * RELAUNCHER_BAD_PUBLIC_KEY, RELAUNCHER_FEED_INSECURE); then
 * "<this executable>.new", which an update that did not take leaves: it is
 * removed, and the feed not asked (RELAUNCHER_UPDATE_DID_NOT_TAKE), unless
 * another process holds it (RELAUNCHER_UPDATE_BUSY); then the manifest and
 * its signature; the product, the expiry, the file's URL, the version; and
 * last whether the file offered is this executable itself
 * (RELAUNCHER_UPDATE_MISLABELLED).
 */
RELAUNCHER_FUNCTION RelauncherUpdateResult RelauncherCheckForUpdate(const RelauncherFeed *feed,
                                                                    RelauncherUpdate *update,
                                                                    RelauncherUpdateStatus *status)
{
    RelauncherUpdateStatus ownStatus;
    RelauncherUpdateWork *work;
    RelauncherManifest *manifest;
    RelauncherKeys keys;
    FILETIME now;
    wchar_t hex[65];
    DWORD i, length;
    int ok;

    if (status == NULL)
        status = &ownStatus;
    RelauncherSayFor(status, RELAUNCHER_UPDATE_FAILED, 0);
    if (feed == NULL || update == NULL) {
        RelauncherFail(status, RELAUNCHER_UPDATE_FAILED, ERROR_INVALID_PARAMETER, L"no feed or no update record",
                       NULL);
        SetLastError(status->error);
        return status->result;
    }
    ZeroMemory(update, sizeof(*update));
    work = (RelauncherUpdateWork *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(RelauncherUpdateWork));
    if (work == NULL) {
        RelauncherFail(status, RELAUNCHER_UPDATE_FAILED, ERROR_NOT_ENOUGH_MEMORY, L"no memory for the check", NULL);
        SetLastError(status->error);
        return status->result;
    }
    manifest = &work->manifest;
    ok = RelauncherCheckFeed(feed, work, status) && RelauncherOpenKeys(feed->publicKey, &keys, status);
    if (ok) {
        ok = RelauncherCheckTransport(work->fetch.url, &work->fetch.target, RELAUNCHER_INVALID_FEED, status);
        length = ok ? GetModuleFileNameW(NULL, work->target, RELAUNCHER_PATH_CAPACITY) : 0;
        if (ok && (length == 0 || length >= RELAUNCHER_PATH_CAPACITY ||
                   !RelauncherStagedPath(work->target, work->staged, RELAUNCHER_PATH_CAPACITY + 4)))
            ok = RelauncherFail(status, RELAUNCHER_UPDATE_FAILED,
                                length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE,
                                L"the running program's path is not to be had", NULL);
        /* Before the feed is asked anything. */
        ok = ok && RelauncherRemoveLeftover(work->staged, status) &&
             RelauncherFetchManifest(feed, &keys, work, status);
        RelauncherCloseKeys(&keys);
    }
    if (ok && manifest->hasExpiry) {
        GetSystemTimeAsFileTime(&now);
        if (manifest->expires <= (LONGLONG)(((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime)) {
            RelauncherSayFor(status, RELAUNCHER_FEED_EXPIRED, 0);
            RelauncherSay(status, L"the manifest expired at ");
            RelauncherSayUtf8(status, manifest->expiry, manifest->expiryLength);
            ok = 0;
        }
    }
    if (ok) {
        if (!RelauncherCopyUtf8(manifest->file, manifest->fileLength, work->fetch.location,
                                RELAUNCHER_URL_CAPACITY) ||
            !RelauncherEscapeUrl(work->fetch.location, work->fetch.target.path, RELAUNCHER_URL_CAPACITY) ||
            !RelauncherResolveUrl(work->manifestUrl, work->fetch.target.path, work->fileUrl, RELAUNCHER_URL_CAPACITY) ||
            !RelauncherRequestUrl(work->fileUrl, RELAUNCHER_URL_CAPACITY)) {
            RelauncherSayFor(status, RELAUNCHER_FEED_MALFORMED, 0);
            RelauncherSay(status, L"the manifest's \"file\" is no URL, or one longer than 4095 characters: ");
            RelauncherSayUtf8(status, manifest->file, manifest->fileLength);
            ok = 0;
        } else {
            ok = RelauncherCheckTransport(work->fileUrl, &work->fetch.target, RELAUNCHER_FEED_MALFORMED, status);
        }
    }
    if (ok && RelauncherCompareVersions(manifest->version, manifest->versionLength, work->version,
                                        work->versionLength) <= 0) {
        RelauncherSayFor(status, RELAUNCHER_UPDATE_NONE, 0);
        RelauncherSay(status, L"the feed offers ");
        RelauncherSayUtf8(status, manifest->version, manifest->versionLength);
        RelauncherSay(status, L", nothing newer than ");
        RelauncherSay(status, feed->version);
        ok = 0;
    }
    if (ok && RelauncherHashFile(work->target, work->fetch.chunk, RELAUNCHER_CHUNK_CAPACITY, hex, status)) {
        for (i = 0; i < 64 && hex[i] == (wchar_t)manifest->sha256[i]; i++) {
        }
        if (i == 64) {
            RelauncherSayFor(status, RELAUNCHER_UPDATE_MISLABELLED, 0);
            RelauncherSay(status, L"the feed offers ");
            RelauncherSayUtf8(status, manifest->version, manifest->versionLength);
            RelauncherSay(status, L", but its file is this executable, which reports ");
            RelauncherSay(status, feed->version);
            ok = 0;
        }
    }
    if (ok) {
        RelauncherCopyUtf8(manifest->version, manifest->versionLength, update->version, RELAUNCHER_TEXT_CAPACITY);
        RelauncherCopyUtf8(manifest->product, manifest->productLength, update->product, RELAUNCHER_TEXT_CAPACITY);
        CopyMemory(update->url, work->fileUrl, sizeof(update->url));
        update->size = manifest->size;
        for (i = 0; i < 65; i++)
            update->sha256[i] = (wchar_t)manifest->sha256[i];
        if (manifest->hasExpiry) {
            update->expires.dwLowDateTime = (DWORD)((ULONGLONG)manifest->expires & 0xFFFFFFFFu);
            update->expires.dwHighDateTime = (DWORD)((ULONGLONG)manifest->expires >> 32);
        }
        update->stallMs = feed->stallMs;
        RelauncherSayFor(status, RELAUNCHER_UPDATE_AVAILABLE, 0);
        RelauncherSay(status, L"the feed offers ");
        RelauncherSay(status, update->version);
    }
    HeapFree(GetProcessHeap(), 0, work);
    SetLastError(status->error);
    return status->result;
}

/*
 * Downloads the update that RelauncherCheckForUpdate found, checks its size
 * and SHA-256, and stages it as "<target>.new": RELAUNCHER_UPDATE_STAGED,
 * with that path in `staged` (if not NULL), ready for
 * RelauncherReplaceAndRestart. Anything else is a failure, which `status`
 * (which may be NULL) explains, and leaves no staged file.
 *   update:   as the check filled it
 *   target:   the executable to replace, or NULL for the running program
 *   progress: called after each piece written, or NULL
 *   context:  handed to `progress`
 *   staged:   room for the staged path, stagedCapacity characters with the
 *             null, or NULL
 *
 * The staged file is opened so that other processes can read it, but
 * neither write, rename nor delete it, and the download leaves it open that
 * way until this process ends: another instance of the program cannot take
 * it away before the relauncher, which waits for this process to end, puts
 * it in place. So hand over right after the download. Another download to
 * the same target in this process is RELAUNCHER_UPDATE_BUSY, as is
 * RelauncherCheckForUpdate of this executable after a download to it.
 *
 * The file's SHA-256 is taken on a second thread while the next piece
 * arrives; that thread ends before the call returns, and `progress` is
 * called on the caller's.
 */
RELAUNCHER_FUNCTION RelauncherUpdateResult RelauncherDownloadUpdate(const RelauncherUpdate *update,
                                                                    const wchar_t *target,
                                                                    RelauncherProgress progress, void *context,
                                                                    wchar_t *staged, DWORD stagedCapacity,
                                                                    RelauncherUpdateStatus *status)
{
    RelauncherUpdateStatus ownStatus;
    RelauncherUpdateWork *work;
    RelauncherDownload download;
    BYTE digest[32];
    wchar_t hex[65];
    DWORD length, error;
    int ok = 1;

    if (status == NULL)
        status = &ownStatus;
    RelauncherSayFor(status, RELAUNCHER_UPDATE_FAILED, 0);
    if (update == NULL || update->size == 0 || update->url[0] == 0) {
        RelauncherFail(status, RELAUNCHER_UPDATE_FAILED, ERROR_INVALID_PARAMETER, L"no update to download", NULL);
        SetLastError(status->error);
        return status->result;
    }
    work = (RelauncherUpdateWork *)HeapAlloc(GetProcessHeap(), 0, sizeof(RelauncherUpdateWork));
    if (work == NULL) {
        RelauncherFail(status, RELAUNCHER_UPDATE_FAILED, ERROR_NOT_ENOUGH_MEMORY, L"no memory for the download", NULL);
        SetLastError(status->error);
        return status->result;
    }
    if (target == NULL) {
        length = GetModuleFileNameW(NULL, work->target, RELAUNCHER_PATH_CAPACITY);
        if (length == 0 || length >= RELAUNCHER_PATH_CAPACITY)
            ok = RelauncherFail(status, RELAUNCHER_UPDATE_FAILED,
                                length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE,
                                L"the running program's path is not to be had", NULL);
        target = work->target;
    }
    if (ok && !RelauncherStagedPath(target, work->staged, RELAUNCHER_PATH_CAPACITY + 4))
        ok = RelauncherFail(status, RELAUNCHER_DOWNLOAD_FILE, ERROR_FILENAME_EXCED_RANGE,
                            L"no room for \".new\" after ", target);
    if (ok && staged != NULL && RelauncherTextLength(work->staged) >= stagedCapacity)
        ok = RelauncherFail(status, RELAUNCHER_UPDATE_FAILED, ERROR_INSUFFICIENT_BUFFER,
                            L"the staged path does not fit in the room given for it: ", work->staged);
    if (ok) {
        CopyMemory(work->fetch.url, update->url, sizeof(work->fetch.url));
        work->fetch.url[RELAUNCHER_URL_CAPACITY - 1] = 0;
        ok = RelauncherCheckTransport(work->fetch.url, &work->fetch.target, RELAUNCHER_UPDATE_FAILED, status);
    }
    download.file = INVALID_HANDLE_VALUE;
    if (ok) {
        /* Others may read it, but neither write, rename nor delete it. */
        download.file = CreateFileW(work->staged, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
        error = GetLastError();
        if (download.file == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION) {
            RelauncherSayFor(status, RELAUNCHER_UPDATE_BUSY, error);
            RelauncherSay(status, work->staged);
            RelauncherSay(status, L" is held by another download or hand-over");
            RelauncherSayCause(status);
            ok = 0;
        } else if (download.file == INVALID_HANDLE_VALUE) {
            ok = RelauncherFail(status, RELAUNCHER_DOWNLOAD_FILE, error, L"could not create ", work->staged);
        } else if (!SetEndOfFile(download.file)) {
            ok = RelauncherFail(status, RELAUNCHER_DOWNLOAD_FILE, GetLastError(), L"could not empty ", work->staged);
        }
    }
    if (download.file != INVALID_HANDLE_VALUE) {
        download.staged = work->staged;
        download.size = update->size;
        download.received = 0;
        download.progress = progress;
        download.context = context;
        /* No hash, no download: a file that nothing checked is never staged. */
        if (ok)
            ok = RelauncherOpenHash(&download.hash.hash, status);
        if (ok) {
            RelauncherStartSideHash(&download.hash, work->piece);
            work->fetch.stallMs = update->stallMs;
            work->fetch.what = L"the update";
            work->fetch.notFound = RELAUNCHER_FEED_TRANSPORT;
            work->fetch.start = RelauncherDownloadStart;
            work->fetch.take = RelauncherDownloadTake;
            work->fetch.receiver = &download;
            ok = RelauncherGet(&work->fetch, status);
            RelauncherStopSideHash(&download.hash);
            RelauncherFinishHash(&download.hash.hash, digest, hex);
            RelauncherCloseHash(&download.hash.hash);
            if (ok && download.received != download.size) {
                RelauncherSayFor(status, RELAUNCHER_DOWNLOAD_MISMATCH, 0);
                RelauncherSay(status, L"the download has ");
                RelauncherSayNumber(status, download.received);
                RelauncherSay(status, L" bytes, the feed says ");
                RelauncherSayNumber(status, download.size);
                ok = 0;
            } else if (ok && !RelauncherSameBytes(hex, update->sha256, sizeof(hex))) {
                RelauncherSayFor(status, RELAUNCHER_DOWNLOAD_MISMATCH, 0);
                RelauncherSay(status, L"the download's SHA-256 is ");
                RelauncherSay(status, hex);
                RelauncherSay(status, L", the feed says ");
                RelauncherSay(status, update->sha256);
                ok = 0;
            }
        }
        if (ok && !FlushFileBuffers(download.file))
            ok = RelauncherFail(status, RELAUNCHER_DOWNLOAD_FILE, GetLastError(), L"could not flush ", work->staged);
        if (ok) {
            /* Left open on purpose, until this process ends: see above. */
            if (staged != NULL)
                CopyMemory(staged, work->staged, (RelauncherTextLength(work->staged) + 1) * sizeof(wchar_t));
            RelauncherSayFor(status, RELAUNCHER_UPDATE_STAGED, 0);
            RelauncherSay(status, L"staged ");
            RelauncherSay(status, work->staged);
        } else {
            error = status->error;
            CloseHandle(download.file);
            DeleteFileW(work->staged);
            status->error = error;
        }
    }
    HeapFree(GetProcessHeap(), 0, work);
    SetLastError(status->error);
    return status->result;
}

#endif /* RELAUNCHER_UPDATE_H */
