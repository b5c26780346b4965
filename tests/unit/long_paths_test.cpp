#include "long_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LongPaths, PathsAreMadeFullAndExtended)
{
    wchar_t current[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 3u);
    const std::wstring here = current;
    const std::wstring drive = here.substr(0, 2);
    const std::wstring deep(300, L'x');
    struct Case {
        const char *name;
        std::wstring path, extended;
    };
    const Case cases[] = {
        {"full", L"C:\\App\\app.exe", L"\\\\?\\C:\\App\\app.exe"},
        {"relative", L"app.exe", L"\\\\?\\" + here + L"\\app.exe"},
        {"dots and slashes", L"C:/App/./old/../app.exe", L"\\\\?\\C:\\App\\app.exe"},
        {"root of the current drive", L"\\App\\app.exe", L"\\\\?\\" + drive + L"\\App\\app.exe"},
        {"share", L"\\\\server\\share\\app.exe", L"\\\\?\\UNC\\server\\share\\app.exe"},
        {"extended already", L"\\\\?\\C:\\App\\app.exe", L"\\\\?\\C:\\App\\app.exe"},
        {"extended share already", L"\\\\?\\UNC\\server\\share\\app.exe", L"\\\\?\\UNC\\server\\share\\app.exe"},
        {"device", L"\\\\.\\C:\\App\\app.exe", L"\\\\.\\C:\\App\\app.exe"},
        {"longer than MAX_PATH", L"C:\\" + deep + L"\\app.exe", L"\\\\?\\C:\\" + deep + L"\\app.exe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t *extended = ExtendedLengthPath(c.path.c_str());
        ASSERT_NE(extended, nullptr);
        EXPECT_EQ(std::wstring(extended), c.extended);
        FreePath(extended);
    }
    EXPECT_EQ(ExtendedLengthPath(L""), nullptr);
}

TEST(LongPaths, ExtendedPathsGoBackToTheirPlainForm)
{
    for (const std::wstring &plain : {std::wstring(L"C:\\App\\app.exe"), std::wstring(L"\\\\server\\share\\app.exe")}) {
        SCOPED_TRACE(::testing::PrintToString(plain));
        wchar_t *extended = ExtendedLengthPath(plain.c_str());
        ASSERT_NE(extended, nullptr);
        EXPECT_EQ(std::wstring(PlainPath(extended)), plain);
        FreePath(extended);
    }
}

}  // namespace
