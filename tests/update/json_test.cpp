// The strict JSON reader of relauncher_update.h, and what it makes of the
// manifest's fields.
#include <relauncher_update.h>

#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

const char *const kNames[] = {"product", "version", "size"};
const int kNameCount = 3;

struct Parsed {
    bool ok;
    RelauncherJsonValue values[kNameCount];
    RelauncherJsonError error;
};

Parsed Parse(const std::string &json)
{
    Parsed parsed;
    parsed.ok = RelauncherParseJsonObject(reinterpret_cast<const BYTE *>(json.data()), static_cast<DWORD>(json.size()),
                                          kNames, kNameCount, parsed.values, &parsed.error) != 0;
    return parsed;
}

std::string Text(const std::string &json, const RelauncherJsonValue &value)
{
    return json.substr(value.start, value.length);
}

TEST(Json, TakesStrictJsonOnly)
{
    struct Case {
        const char *name;
        std::string json;
        bool ok;
    };
    const Case cases[] = {
        {"empty object", "{}", true},
        {"blanks around", " \t\r\n{ \"a\" : 1 } \n", true},
        {"nested", R"({"a":[1,{"b":[true,false,null,[]]}],"c":{"d":{}}})", true},
        {"numbers", R"({"n":[0,-0,1.5,-1e10,1E+2,1e-2,0.0,123456789012345678901234567890]})", true},
        {"every escape", R"({"s":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})", true},
        {"UTF-8", "{\"s\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
        {"half a surrogate pair, escaped", R"({"s":"\ud800"})", true},
        {"nothing", "", false},
        {"blanks only", "  ", false},
        {"an array", "[]", false},
        {"a string", "\"x\"", false},
        {"a byte-order mark", "\xef\xbb\xbf{}", false},
        {"no end", "{", false},
        {"no value", R"({"a"})", false},
        {"no value after the colon", R"({"a":})", false},
        {"a comma at the end", R"({"a":1,})", false},
        {"a comma at the end of an array", R"({"a":[1,]})", false},
        {"a comma alone", "{,}", false},
        {"no comma", R"({"a":1 "b":2})", false},
        {"one close too many", R"({"a":1}})", false},
        {"something after", R"({"a":1} x)", false},
        {"a second object", "{}{}", false},
        {"single quotes", "{'a':1}", false},
        {"a bare name", "{a:1}", false},
        {"a name that is a number", "{1:1}", false},
        {"the wrong close", R"({"a":[1,2}})", false},
        {"an array closed as an object", R"({"a":{]})", false},
        {"a leading zero", R"({"a":01})", false},
        {"a point without digits after", R"({"a":1.})", false},
        {"a point without digits before", R"({"a":.5})", false},
        {"a plus", R"({"a":+1})", false},
        {"an exponent without digits", R"({"a":1e})", false},
        {"a minus alone", R"({"a":-})", false},
        {"a word cut short", R"({"a":tru})", false},
        {"a word in capitals", R"({"a":True})", false},
        {"NaN", R"({"a":NaN})", false},
        {"an unknown escape", R"({"a":"\x"})", false},
        {"a short \\u escape", R"({"a":"\u12"})", false},
        {"a \\u escape that is not hex", R"({"a":"\u12g4"})", false},
        {"a raw tab in a string", "{\"a\":\"x\ty\"}", false},
        {"a raw line end in a string", "{\"a\":\"x\ny\"}", false},
        {"a null byte in a string", std::string("{\"a\":\"x\0y\"}", 10), false},
        {"a string with no end", R"({"a":"x})", false},
        {"UTF-8: a lone continuation byte", "{\"a\":\"\x80\"}", false},
        {"UTF-8: overlong", "{\"a\":\"\xc0\xaf\"}", false},
        {"UTF-8: overlong in three bytes", "{\"a\":\"\xe0\x80\xaf\"}", false},
        {"UTF-8: a surrogate", "{\"a\":\"\xed\xa0\x80\"}", false},
        {"UTF-8: beyond U+10FFFF", "{\"a\":\"\xf4\x90\x80\x80\"}", false},
        {"UTF-8: cut short", "{\"a\":\"\xe2\x82\"}", false},
        {"UTF-8: not a lead byte", "{\"a\":\"\xf8\x88\x80\x80\x80\"}", false},
        {"Latin-1", "{\"a\":\"caf\xe9\"}", false},
        {"UTF-8 in a name", "{\"\xff\":1}", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = Parse(c.json);
        EXPECT_EQ(parsed.ok, c.ok);
        if (!parsed.ok) {
            EXPECT_NE(parsed.error.why, nullptr);
            EXPECT_LE(parsed.error.at, c.json.size());
        }
    }
}

TEST(Json, FindsTheLastOfEachTopLevelName)
{
    const std::string json = R"({"version":"1.0", "other":{"version":"9.0","size":5}, "size" : 1e3,)"
                             R"( "\u0070roduct":"app", "version":"2.0", "list":[{"size":7}]})";
    const Parsed parsed = Parse(json);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.values[0].kind, RELAUNCHER_JSON_STRING);
    EXPECT_EQ(Text(json, parsed.values[0]), "app");
    EXPECT_EQ(parsed.values[1].kind, RELAUNCHER_JSON_STRING);
    EXPECT_EQ(Text(json, parsed.values[1]), "2.0");
    EXPECT_EQ(parsed.values[2].kind, RELAUNCHER_JSON_NUMBER);
    EXPECT_EQ(Text(json, parsed.values[2]), "1e3");

    const std::string kinds = R"({"product":null,"version":["2.0"],"size":{"n":1}})";
    const Parsed other = Parse(kinds);
    ASSERT_TRUE(other.ok);
    EXPECT_EQ(other.values[0].kind, RELAUNCHER_JSON_LITERAL);
    EXPECT_EQ(other.values[1].kind, RELAUNCHER_JSON_ARRAY);
    EXPECT_EQ(other.values[2].kind, RELAUNCHER_JSON_OBJECT);
    EXPECT_EQ(Parse("{}").values[0].kind, RELAUNCHER_JSON_ABSENT);
}

TEST(Json, NestingIsLimitedWithoutExhaustingTheStack)
{
    // The object itself is the first level.
    const auto nested = [](int depth) {
        return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(Parse(nested(RELAUNCHER_JSON_DEPTH_LIMIT)).ok);
    const Parsed deeper = Parse(nested(RELAUNCHER_JSON_DEPTH_LIMIT + 1));
    EXPECT_FALSE(deeper.ok);
    EXPECT_EQ(Utf8(deeper.error.why), "nested more than 10000 deep");
    // As deep as 64 KiB goes.
    EXPECT_FALSE(Parse("{\"a\":" + std::string(RELAUNCHER_MANIFEST_LIMIT - 6, '[')).ok);
}

TEST(Json, StringsDecodeToUtf8)
{
    struct Case {
        const char *raw;  // between the quotes
        std::string decoded;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {R"(a\"b\\c\/d)", "a\"b\\c/d"},
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
        {R"(\u0000)", std::string(1, '\0')},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
        {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
        // Half a pair is no character: U+FFFD stands for it.
        {R"(\ud83dx)", "\xef\xbf\xbdx"},
        {R"(\ude00\ud83d)", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"(\ud83d\u0041)", "\xef\xbf\xbd" "A"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        const std::string json = std::string("{\"s\":\"") + c.raw + "\"}";
        const char *const names[] = {"s"};
        RelauncherJsonValue value;
        RelauncherJsonError error;
        ASSERT_TRUE(RelauncherParseJsonObject(reinterpret_cast<const BYTE *>(json.data()),
                                              static_cast<DWORD>(json.size()), names, 1, &value, &error));
        char out[64];
        DWORD length = 0;
        ASSERT_TRUE(RelauncherJsonDecodeString(reinterpret_cast<const BYTE *>(json.data()), value.start, value.length,
                                               out, sizeof(out), &length));
        EXPECT_EQ(std::string(out, length), c.decoded);
        EXPECT_EQ(out[length], '\0');
        // With no room for its null, it does not fit.
        EXPECT_FALSE(RelauncherJsonDecodeString(reinterpret_cast<const BYTE *>(json.data()), value.start,
                                                value.length, out, length, &length));
    }
}

TEST(Json, SizesAreWholeNumbersInAnyForm)
{
    struct Case {
        const char *number;
        ULONGLONG value;  // 0: refused
    };
    const Case cases[] = {
        {"1000", 1000},
        {"1000.0", 1000},
        {"1000.000", 1000},
        {"1e3", 1000},
        {"1E3", 1000},
        {"1e+3", 1000},
        {"10000e-1", 1000},
        {"0.1e4", 1000},
        {"1.5e3", 1500},
        {"0.000001e6", 1},
        {"100000000000000000000e-20", 1},
        {"1", 1},
        {"9007199254740991", 9007199254740991ull},
        {"9.007199254740991e15", 9007199254740991ull},
        {"9007199254740991.0", 9007199254740991ull},
        {"9007199254740992", 0},
        {"9.007199254740992e15", 0},
        {"18446744073709551616", 0},
        {"1e16", 0},
        {"1e400", 0},
        {"1e999999999999999999999", 0},
        {"0", 0},
        {"0.0", 0},
        {"0e5", 0},
        {"-0", 0},
        {"-1", 0},
        {"-1000", 0},
        {"1.5", 0},
        {"1e-1", 0},
        {"1001e-1", 0},
        {"1e-999999999999999999999", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        ULONGLONG value = 12345;
        const bool whole = RelauncherJsonWholeNumber(c.number, static_cast<DWORD>(strlen(c.number)), &value) != 0;
        EXPECT_EQ(whole, c.value != 0);
        if (whole) {
            EXPECT_EQ(value, c.value);
        }
    }
}

std::string ManifestWith(const std::string &field, const std::string &value)
{
    std::string fields[][2] = {
        {"product", "\"app\""},
        {"version", "\"2.0\""},
        {"file", "\"app-2.0.exe\""},
        {"size", "1000"},
        {"sha256", "\"" + std::string(64, 'a') + "\""},
    };
    std::string json = "{";
    bool replaced = false;
    for (auto &f : fields) {
        if (f[0] == field) {
            replaced = true;
            if (value.empty())
                continue;
            f[1] = value;
        }
        json += (json.size() > 1 ? "," : "") + ("\"" + f[0] + "\":" + f[1]);
    }
    if (!replaced && !value.empty())
        json += ",\"" + field + "\":" + value;
    return json + "}";
}

TEST(Manifest, EachFieldHasItsForm)
{
    const std::string hex(64, 'a');
    struct Case {
        const char *field;
        std::string value;  // empty: the field left out
        bool ok;
    };
    const Case cases[] = {
        {"product", "", false},
        {"product", "5", false},
        {"product", "null", false},
        {"version", "", false},
        {"version", "2", false},
        {"version", "2.0", false},
        {"version", "\"2.0.0.0\"", true},
        {"version", "\"2.0.0.0.0\"", false},
        {"version", "\"v2\"", false},
        {"version", "\"2.0-beta\"", false},
        {"version", "\"\"", false},
        {"version", "\"" + std::string(255, '9') + "\"", true},
        {"version", "\"" + std::string(256, '9') + "\"", false},
        {"file", "", false},
        {"file", "\"\"", false},
        {"file", "5", false},
        {"file", "[\"a.exe\"]", false},
        {"size", "", false},
        {"size", "\"1000\"", false},
        {"size", "1e3", true},
        {"size", "0", false},
        {"size", "1.5", false},
        {"size", "9007199254740992", false},
        {"sha256", "", false},
        {"sha256", "\"" + hex.substr(1) + "\"", false},
        {"sha256", "\"" + hex + "a\"", false},
        {"sha256", "\"" + hex.substr(1) + "g\"", false},
        {"sha256", "\"" + std::string(64, 'F') + "\"", true},
        {"expires", "\"2030-01-01T00:00:00Z\"", true},
        {"expires", "null", false},
        {"expires", "1893456000", false},
        {"expires", "\"2030-01-01T00:00:00+01:00\"", false},
        {"expires", "\"2030-01-01\"", false},
        {"unknown", "{\"anything\":[1,2,3]}", true},
    };
    for (const Case &c : cases) {
        const std::string json = ManifestWith(c.field, c.value);
        SCOPED_TRACE(json);
        RelauncherManifest *manifest = new RelauncherManifest;
        RelauncherUpdateStatus status;
        status.message[0] = 0;
        const bool ok = RelauncherReadManifest(reinterpret_cast<const BYTE *>(json.data()),
                                               static_cast<DWORD>(json.size()), manifest, &status) != 0;
        EXPECT_EQ(ok, c.ok) << Utf8(status.message);
        if (!ok) {
            EXPECT_EQ(status.result, RELAUNCHER_FEED_MALFORMED);
            // The message names the field.
            EXPECT_NE(Utf8(status.message).find(std::string("\"") + c.field + "\""), std::string::npos)
                << Utf8(status.message);
        }
        delete manifest;
    }
}

TEST(Manifest, FieldsAreReadAsTheyMean)
{
    const std::string json = R"({"product":"caf\u00e9","version":"1.0","file":"a\/b.exe","size":2.5e1,)"
                             R"("sha256":"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789",)"
                             R"("expires":"2030-01-01T00:00:00.5Z","version":"3.10"})";
    RelauncherManifest *manifest = new RelauncherManifest;
    RelauncherUpdateStatus status;
    ASSERT_TRUE(RelauncherReadManifest(reinterpret_cast<const BYTE *>(json.data()), static_cast<DWORD>(json.size()),
                                       manifest, &status))
        << Utf8(status.message);
    EXPECT_EQ(std::string(manifest->product, manifest->productLength), "caf\xc3\xa9");
    EXPECT_EQ(std::string(manifest->version, manifest->versionLength), "3.10");
    EXPECT_EQ(std::string(manifest->file, manifest->fileLength), "a/b.exe");
    EXPECT_EQ(manifest->size, 25u);
    EXPECT_STREQ(manifest->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_TRUE(manifest->hasExpiry);
    SYSTEMTIME time = {2030, 1, 0, 1, 0, 0, 0, 500};
    FILETIME expected;
    ASSERT_TRUE(SystemTimeToFileTime(&time, &expected));
    EXPECT_EQ(static_cast<ULONGLONG>(manifest->expires),
              (static_cast<ULONGLONG>(expected.dwHighDateTime) << 32) | expected.dwLowDateTime);
    delete manifest;
}

}  // namespace
