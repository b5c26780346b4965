// The URLs of relauncher_update.h: references resolved as RFC 3986 does,
// the URL that a request goes to, the signature's beside the manifest, and
// which hosts plain http may reach.
#include <relauncher_update.h>

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

std::string Resolved(const wchar_t *base, const wchar_t *reference)
{
    wchar_t out[RELAUNCHER_URL_CAPACITY];
    if (!RelauncherResolveUrl(base, reference, out, RELAUNCHER_URL_CAPACITY))
        return "(refused)";
    return Utf8(out);
}

std::string RequestUrl(const std::wstring &url)
{
    wchar_t out[RELAUNCHER_URL_CAPACITY];
    if (url.size() >= RELAUNCHER_URL_CAPACITY)
        return "(too long to try)";
    wcscpy(out, url.c_str());
    if (!RelauncherRequestUrl(out, RELAUNCHER_URL_CAPACITY))
        return "(refused)";
    return Utf8(out);
}

TEST(Urls, ReferencesResolveAsTheStandardsExamplesShow)
{
    // RFC 3986, 5.4.1 and 5.4.2, against its base.
    const wchar_t *base = L"http://a/b/c/d;p?q";
    struct Case {
        const wchar_t *reference;
        const char *resolved;
    };
    const Case cases[] = {
        {L"g:h", "g:h"},
        {L"g", "http://a/b/c/g"},
        {L"./g", "http://a/b/c/g"},
        {L"g/", "http://a/b/c/g/"},
        {L"/g", "http://a/g"},
        {L"//g", "http://g"},
        {L"?y", "http://a/b/c/d;p?y"},
        {L"g?y", "http://a/b/c/g?y"},
        {L"#s", "http://a/b/c/d;p?q#s"},
        {L"g#s", "http://a/b/c/g#s"},
        {L"g?y#s", "http://a/b/c/g?y#s"},
        {L";x", "http://a/b/c/;x"},
        {L"g;x", "http://a/b/c/g;x"},
        {L"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {L"", "http://a/b/c/d;p?q"},
        {L".", "http://a/b/c/"},
        {L"./", "http://a/b/c/"},
        {L"..", "http://a/b/"},
        {L"../", "http://a/b/"},
        {L"../g", "http://a/b/g"},
        {L"../..", "http://a/"},
        {L"../../", "http://a/"},
        {L"../../g", "http://a/g"},
        {L"../../../g", "http://a/g"},
        {L"../../../../g", "http://a/g"},
        {L"/./g", "http://a/g"},
        {L"/../g", "http://a/g"},
        {L"g.", "http://a/b/c/g."},
        {L".g", "http://a/b/c/.g"},
        {L"g..", "http://a/b/c/g.."},
        {L"..g", "http://a/b/c/..g"},
        {L"./../g", "http://a/b/g"},
        {L"./g/.", "http://a/b/c/g/"},
        {L"g/./h", "http://a/b/c/g/h"},
        {L"g/../h", "http://a/b/c/h"},
        {L"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {L"g;x=1/../y", "http://a/b/c/y"},
        {L"g?y/./x", "http://a/b/c/g?y/./x"},
        {L"g?y/../x", "http://a/b/c/g?y/../x"},
        {L"g#s/./x", "http://a/b/c/g#s/./x"},
        {L"g#s/../x", "http://a/b/c/g#s/../x"},
        {L"http:g", "http:g"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.reference));
        EXPECT_EQ(Resolved(base, c.reference), c.resolved);
    }
}

TEST(Urls, ReferencesResolveAgainstAManifestsUrl)
{
    struct Case {
        const wchar_t *base, *reference;
        const char *resolved;
    };
    const Case cases[] = {
        {L"https://h/feed/latest.json?t=1", L"app-2.0.exe", "https://h/feed/app-2.0.exe"},
        {L"https://h/feed/latest.json", L"../files/app.exe?x=1", "https://h/files/app.exe?x=1"},
        {L"https://h/feed/latest.json", L"//cdn.example.com/app.exe", "https://cdn.example.com/app.exe"},
        {L"http://localhost:8080/latest.json", L"https://other/app.exe", "https://other/app.exe"},
        // A host with no path has "/" as its folder.
        {L"https://h", L"app.exe", "https://h/app.exe"},
        // Neither base nor reference can be a URL.
        {L"feed/latest.json", L"app.exe", "(refused)"},
        {L"https://h/", L"1x:app.exe", "(refused)"},
        {L"https://h/", L":app.exe", "(refused)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.base) + " + " + Utf8(c.reference));
        EXPECT_EQ(Resolved(c.base, c.reference), c.resolved);
    }
}

TEST(Urls, RequestsGoToTheUrlEscapedWithoutItsFragment)
{
    struct Case {
        std::wstring url;
        const char *request;
    };
    const Case cases[] = {
        {L"http://localhost:8080/feed/latest.json?t=1#top", "http://localhost:8080/feed/latest.json?t=1"},
        {L"https://h", "https://h/"},
        {L"https://h?t=1", "https://h/?t=1"},
        {L"https://h#top", "https://h/"},
        {L"https://h/a/./b/../c/", "https://h/a/c/"},
        {L"https://h/caf\u00e9 menu/\"x\"<y>", "https://h/caf%C3%A9%20menu/%22x%22%3Cy%3E"},
        {L"https://h/\U0001F600?q=\u00e9", "https://h/%F0%9F%98%80?q=%C3%A9"},
        {L"https://h/a%20b", "https://h/a%20b"},
        {L"feed/latest.json", "(refused)"},
        {L"//h/latest.json", "(refused)"},
        {L"https://h/" + std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", "(refused)"},
        // What grows past the room: a "/" put in, or an escape.
        {L"https://h?" + std::wstring(RELAUNCHER_URL_CAPACITY - 11, L'a'), "(refused)"},
        {L"https://h/" + std::wstring(RELAUNCHER_URL_CAPACITY - 12, L'a') + L"\u00e9", "(refused)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.url.substr(0, 60)));
        EXPECT_EQ(RequestUrl(c.url), c.request);
    }
    // The longest that fits.
    const std::wstring longest = L"https://h/" + std::wstring(RELAUNCHER_URL_CAPACITY - 11, L'a');
    EXPECT_EQ(RequestUrl(longest), Utf8(longest));
}

TEST(Urls, TheSignatureIsBesideTheManifestWithItsQuery)
{
    struct Case {
        const wchar_t *manifest;
        const char *signature;
    };
    const Case cases[] = {
        {L"https://h/feed/latest.json?t=1", "https://h/feed/latest.json.sig?t=1"},
        {L"https://h/feed/latest.json", "https://h/feed/latest.json.sig"},
        {L"http://127.0.0.1:9/", "http://127.0.0.1:9/.sig"},
        {L"https://h/feed/?a=1&b=2", "https://h/feed/.sig?a=1&b=2"},
    };
    for (const Case &c : cases) {
        wchar_t out[RELAUNCHER_URL_CAPACITY];
        SCOPED_TRACE(Utf8(c.manifest));
        ASSERT_TRUE(RelauncherSignatureUrl(c.manifest, out, RELAUNCHER_URL_CAPACITY));
        EXPECT_EQ(Utf8(out), c.signature);
    }
}

TEST(Urls, PlainHttpGoesToThisComputerOnly)
{
    struct Case {
        const wchar_t *host;
        bool loopback;
    };
    const Case cases[] = {
        {L"localhost", true},
        {L"LocalHost", true},
        {L"127.0.0.1", true},
        {L"127.1.2.3", true},
        {L"127.255.255.255", true},
        {L"[::1]", true},
        {L"::1", true},
        {L"", false},
        {L"localhost.", false},
        {L"localhost.example.com", false},
        {L"mylocalhost", false},
        {L"127.0.0.1.example.com", false},
        {L"127.0.0.256", false},
        {L"127.0.0", false},
        {L"127.0.0.1.1", false},
        {L"127.0.0.01", false},
        {L"0127.0.0.1", false},
        {L"127.0.0.1x", false},
        {L"127.0.0.", false},
        {L"128.0.0.1", false},
        {L"10.0.0.1", false},
        {L"[::2]", false},
        {L"[::ffff:127.0.0.1]", false},
        {L"0.0.0.0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.host));
        EXPECT_EQ(RelauncherIsLoopbackHost(c.host, static_cast<DWORD>(wcslen(c.host))) != 0, c.loopback);
    }
}

TEST(Urls, OnlyHttpsAndLoopbackHttpPass)
{
    struct Case {
        const wchar_t *url;
        RelauncherUpdateResult refused;  // RELAUNCHER_UPDATE_AVAILABLE: passes
        const char *host;
        INTERNET_PORT port;
    };
    const RelauncherUpdateResult passes = RELAUNCHER_UPDATE_AVAILABLE;
    const Case cases[] = {
        {L"https://example.com/feed.json", passes, "example.com", 443},
        {L"HTTPS://example.com:8443/feed.json", passes, "example.com", 8443},
        {L"http://localhost:8080/feed.json", passes, "localhost", 8080},
        {L"http://127.0.0.1/feed.json", passes, "127.0.0.1", 80},
        {L"http://example.com/feed.json", RELAUNCHER_FEED_INSECURE, nullptr, 0},
        // The host is what follows the user name.
        {L"http://localhost@example.com/feed.json", RELAUNCHER_FEED_INSECURE, nullptr, 0},
        {L"http://localhost.example.com/feed.json", RELAUNCHER_FEED_INSECURE, nullptr, 0},
        {L"ftp://localhost/feed.json", RELAUNCHER_FEED_INSECURE, nullptr, 0},
        {L"file:///C:/feed.json", RELAUNCHER_FEED_INSECURE, nullptr, 0},
        {L"feed.json", RELAUNCHER_INVALID_FEED, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.url));
        RelauncherTarget target;
        RelauncherUpdateStatus status;
        status.result = passes;
        status.message[0] = 0;
        const bool passed = RelauncherCheckTransport(c.url, &target, RELAUNCHER_INVALID_FEED, &status) != 0;
        EXPECT_EQ(passed, c.refused == passes) << Utf8(status.message);
        if (passed) {
            EXPECT_EQ(Utf8(target.host), c.host);
            EXPECT_EQ(target.port, c.port);
        } else {
            EXPECT_STREQ(RelauncherUpdateResultName(status.result), RelauncherUpdateResultName(c.refused));
            // The message names the URL.
            EXPECT_NE(Utf8(status.message).find(Utf8(c.url)), std::string::npos) << Utf8(status.message);
        }
    }
}

TEST(Urls, IPv6AddressesAreTakenApart)
{
    struct Case {
        const wchar_t *url;
        RelauncherUpdateResult refused;  // RELAUNCHER_UPDATE_AVAILABLE: passes
        const char *host;
        INTERNET_PORT port;
    };
    const RelauncherUpdateResult passes = RELAUNCHER_UPDATE_AVAILABLE;
    const Case cases[] = {
        {L"http://[::1]:8080/feed.json?t=1", passes, "[::1]", 8080},
        {L"http://[::1]/feed.json", passes, "[::1]", 80},
        {L"https://[2001:db8::1]/feed.json", passes, "[2001:db8::1]", 443},
        {L"https://user@[2001:db8::1]:8443/feed.json", passes, "[2001:db8::1]", 8443},
        {L"http://[2001:db8::1]/feed.json", RELAUNCHER_FEED_INSECURE, nullptr, 0},
        {L"http://[::1]x/feed.json", RELAUNCHER_INVALID_FEED, nullptr, 0},
        {L"http://[::1]:70000/feed.json", RELAUNCHER_INVALID_FEED, nullptr, 0},
        {L"http://[::1/feed.json", RELAUNCHER_INVALID_FEED, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Utf8(c.url));
        RelauncherTarget target;
        RelauncherUpdateStatus status;
        status.result = passes;
        const bool passed = RelauncherCheckTransport(c.url, &target, RELAUNCHER_INVALID_FEED, &status) != 0;
        EXPECT_EQ(passed, c.refused == passes) << Utf8(status.message);
        if (passed) {
            EXPECT_EQ(Utf8(target.host), c.host);
            EXPECT_EQ(target.port, c.port);
            EXPECT_EQ(Utf8(target.path).substr(0, 10), "/feed.json");
        } else {
            EXPECT_STREQ(RelauncherUpdateResultName(status.result), RelauncherUpdateResultName(c.refused));
        }
    }
}

}  // namespace
