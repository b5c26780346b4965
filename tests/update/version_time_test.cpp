// Versions and expiry times as relauncher_update.h reads and compares them.
#include <relauncher_update.h>

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(Versions, AreOneToFourDecimalNumbers)
{
    struct Case {
        const char *version;
        bool ok;
    };
    const Case cases[] = {
        {"1", true},         {"1.2.3.4", true},    {"0", true},      {"01.002", true},
        {"123456789012345678901234567890.1", true}, {"", false},     {"1.", false},
        {".1", false},       {"1..2", false},      {"1.2.3.4.5", false},
        {"v1", false},       {"1.2-beta", false},  {" 1", false},    {"1 ", false},
        {"1,2", false},      {"-1", false},        {"+1", false},    {"1.2.3.4.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(RelauncherIsVersion(c.version, static_cast<DWORD>(strlen(c.version))) != 0, c.ok);
    }
}

TEST(Versions, CompareNumberByNumberOfAnySize)
{
    struct Case {
        const char *a, *b;
        int order;  // of a against b
    };
    const Case cases[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.2", "1.2.0.0", 0},
        {"1.2.0.1", "1.2", 1},
        {"01.2", "1.2", 0},
        {"1.01", "1.1", 0},
        {"000", "0", 0},
        {"0", "0.0.0.0", 0},
        {"1.2.3", "1.2.4", -1},
        {"2", "10", -1},
        {"10", "9", 1},
        {"1.0.0.0", "0.9.9.9", 1},
        {"99999999999999999999999", "99999999999999999999998", 1},
        {"18446744073709551616", "18446744073709551615", 1},
        {"0000000000000000000001.5", "1.40", -1},
        {"3.0.0.10", "3.0.0.9", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " against " + c.b);
        const int order =
            RelauncherCompareVersions(c.a, static_cast<DWORD>(strlen(c.a)), c.b, static_cast<DWORD>(strlen(c.b)));
        EXPECT_EQ((order > 0) - (order < 0), c.order);
        const int reverse =
            RelauncherCompareVersions(c.b, static_cast<DWORD>(strlen(c.b)), c.a, static_cast<DWORD>(strlen(c.a)));
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order);
    }
}

LONGLONG FileTimeOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms)
{
    SYSTEMTIME time = {year, month, 0, day, hour, minute, second, ms};
    FILETIME file;
    EXPECT_TRUE(SystemTimeToFileTime(&time, &file));
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime);
}

TEST(ExpiryTimes, AreRealUtcTimesInOneForm)
{
    struct Case {
        const char *text;
        bool ok;
        LONGLONG time;
    };
    const Case cases[] = {
        {"1601-01-01T00:00:00Z", true, 0},
        {"1970-01-01T00:00:00Z", true, 116444736000000000},
        {"2024-02-29T12:34:56Z", true, FileTimeOf(2024, 2, 29, 12, 34, 56, 0)},
        {"2000-02-29T00:00:00Z", true, FileTimeOf(2000, 2, 29, 0, 0, 0, 0)},
        {"2030-12-31t23:59:59z", true, FileTimeOf(2030, 12, 31, 23, 59, 59, 0)},
        {"2030-06-30T08:00:00.25Z", true, FileTimeOf(2030, 6, 30, 8, 0, 0, 250)},
        {"9999-12-31T23:59:59.9999999Z", true, FileTimeOf(9999, 12, 31, 23, 59, 59, 999) + 9999},
        // Finer than FILETIME's 100 ns: rounded up, so that a time after
        // now never reads as now.
        {"1970-01-01T00:00:00.00000001Z", true, 116444736000000001},
        {"1970-01-01T00:00:00.000000100000000000000000Z", true, 116444736000000001},
        {"1970-01-01T00:00:00.0000001000000000000000001Z", true, 116444736000000002},
        // Before FILETIME's start.
        {"1600-12-31T23:59:59Z", true, -10000000},
        {"0000-01-01T00:00:00Z", true, -505227456000000000},
        {"2023-02-29T00:00:00Z", false, 0},
        {"1900-02-29T00:00:00Z", false, 0},
        {"2024-04-31T00:00:00Z", false, 0},
        {"2024-13-01T00:00:00Z", false, 0},
        {"2024-00-10T00:00:00Z", false, 0},
        {"2024-01-00T00:00:00Z", false, 0},
        {"2024-01-01T24:00:00Z", false, 0},
        {"2024-01-01T23:60:00Z", false, 0},
        {"2024-12-31T23:59:60Z", false, 0},
        {"2024-01-01T00:00:00+01:00", false, 0},
        {"2024-01-01T00:00:00+00:00", false, 0},
        {"2024-01-01T00:00:00", false, 0},
        {"2024-01-01 00:00:00Z", false, 0},
        {"2024-01-01T00:00:00.Z", false, 0},
        {"2024-01-01T00:00Z", false, 0},
        {"2024-1-01T00:00:00Z", false, 0},
        {"+2024-01-01T00:00:00Z", false, 0},
        {"2024-01-01T00:00:00ZZ", false, 0},
        {"2024-01-01T00:00:00.5.5Z", false, 0},
        {"2024-01-01", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        LONGLONG time = 12345;
        const bool ok = RelauncherParseTime(c.text, static_cast<DWORD>(strlen(c.text)), &time) != 0;
        EXPECT_EQ(ok, c.ok);
        if (ok && c.ok) {
            EXPECT_EQ(time, c.time);
        }
    }
}

}  // namespace
