// Public keys and signatures through CNG and crypt32, with keys and a
// signature that openssl made for this run (make_keys.sh, in the folder
// that RELAUNCHER_TEST_KEYS names), and the DER form that a signature must
// have to be taken at all.
#include <relauncher_update.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"

namespace {

std::string Keys(const wchar_t *name)
{
    bool exists = false;
    const std::string text = ReadFileBytes(PathFromEnvironment(L"RELAUNCHER_TEST_KEYS") + L"\\" + name, &exists);
    EXPECT_TRUE(exists) << Utf8(name);
    return text;
}

std::vector<BYTE> Bytes(const std::string &text)
{
    return std::vector<BYTE>(text.begin(), text.end());
}

TEST(Signatures, DerMustBeStrict)
{
    struct Case {
        const char *name;
        std::vector<BYTE> der;
        int r, s;  // the last byte of each, or -1 if refused
    };
    const BYTE high = 0x80;
    std::vector<BYTE> full = {0x30, 0x44, 0x02, 0x20};
    full.insert(full.end(), 32, 0x7F);
    full.insert(full.end(), {0x02, 0x20});
    full.insert(full.end(), 32, 0x01);
    std::vector<BYTE> padded = {0x30, 0x46, 0x02, 0x21, 0x00};
    padded.insert(padded.end(), 32, 0xFF);
    padded.insert(padded.end(), {0x02, 0x21, 0x00});
    padded.insert(padded.end(), 32, 0x80);
    std::vector<BYTE> tooLong = {0x30, 0x45, 0x02, 0x21};
    tooLong.insert(tooLong.end(), 33, 0x01);
    tooLong.insert(tooLong.end(), {0x02, 0x20});
    tooLong.insert(tooLong.end(), 32, 0x01);
    const Case cases[] = {
        {"shortest", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, 0x01, 0x02},
        {"a zero before a high bit", {0x30, 0x08, 0x02, 0x02, 0x00, high, 0x02, 0x02, 0x00, 0xFF}, high, 0xFF},
        {"32 bytes each", full, 0x7F, 0x01},
        {"33 bytes each with the zero", padded, 0xFF, 0x80},
        {"nothing", {}, -1, -1},
        {"a byte after it", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00}, -1, -1},
        {"a byte after the integers", {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00}, -1, -1},
        {"a third integer", {0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}, -1, -1},
        {"one integer", {0x30, 0x03, 0x02, 0x01, 0x01}, -1, -1},
        {"a zero that is not needed", {0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x02}, -1, -1},
        {"negative", {0x30, 0x06, 0x02, 0x01, high, 0x02, 0x01, 0x02}, -1, -1},
        {"zero", {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x02}, -1, -1},
        {"an empty integer", {0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x02}, -1, -1},
        {"more than 32 bytes", tooLong, -1, -1},
        {"a long form that is not needed", {0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, -1, -1},
        {"an integer's long form that is not needed", {0x30, 0x07, 0x02, 0x81, 0x01, 0x01, 0x02, 0x01, 0x02}, -1, -1},
        {"an indefinite length", {0x30, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00}, -1, -1},
        {"a set, not a sequence", {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, -1, -1},
        {"a bit string, not an integer", {0x30, 0x06, 0x03, 0x01, 0x01, 0x02, 0x01, 0x02}, -1, -1},
        {"a sequence longer than the bytes", {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, -1, -1},
        {"an integer longer than its sequence", {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x02, 0x02}, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BYTE rs[64];
        const bool ok = RelauncherSignatureToP1363(c.der.data(), static_cast<DWORD>(c.der.size()), rs) != 0;
        EXPECT_EQ(ok, c.r >= 0);
        if (ok) {
            EXPECT_EQ(rs[31], c.r);
            EXPECT_EQ(rs[63], c.s);
            // Padded on the left to 32 bytes each.
            EXPECT_EQ(rs[0], c.der[3] == 0x20 ? 0x7F : c.der[3] == 0x21 ? 0xFF : 0);
        }
    }
}

struct Opened {
    bool ok;
    DWORD count;
    RelauncherUpdateStatus status;
};

// Opens the keys of `text`, checks that the message's signature verifies
// with them as `verifies` says, and closes them.
Opened OpenAndVerify(const std::string &text, const std::vector<BYTE> &message, const std::vector<BYTE> &signature,
                     bool verifies)
{
    Opened opened;
    RelauncherKeys keys;
    opened.ok = RelauncherOpenKeys(text.c_str(), &keys, &opened.status) != 0;
    opened.count = keys.count;
    if (opened.ok) {
        RelauncherUpdateStatus status;
        status.message[0] = 0;
        EXPECT_EQ(RelauncherVerifySignature(&keys, message.data(), static_cast<DWORD>(message.size()),
                                            signature.data(), static_cast<DWORD>(signature.size()), &status) != 0,
                  verifies)
            << Utf8(status.message);
        if (!verifies) {
            EXPECT_EQ(status.result, RELAUNCHER_FEED_SIGNATURE);
        }
        RelauncherCloseKeys(&keys);
    }
    return opened;
}

TEST(Signatures, AnyKeyOfTheTextMayHaveSigned)
{
    const std::string a = Keys(L"a.pem"), b = Keys(L"b.pem");
    const std::vector<BYTE> message = Bytes(Keys(L"message.bin")), signature = Bytes(Keys(L"message.sig"));
    struct Case {
        const char *name;
        std::string text;
        DWORD keys;
        bool verifies;
    };
    const Case cases[] = {
        {"the signer's key", b, 1, true},
        {"another key", a, 1, false},
        {"the signer's key second", a + b, 2, true},
        {"the signer's key first, text around", "keys:\r\n" + b + "\r\nand\r\n" + a + "end\r\n", 2, true},
        {"other blocks between", a + "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" + b, 2, true},
        {"the same key twice", b + b, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Opened opened = OpenAndVerify(c.text, message, signature, c.verifies);
        ASSERT_TRUE(opened.ok) << Utf8(opened.status.message);
        EXPECT_EQ(opened.count, c.keys);
    }
    // Another message, or the signature cut.
    std::vector<BYTE> other = message;
    other.back() ^= 1;
    EXPECT_TRUE(OpenAndVerify(b, other, signature, false).ok);
    const std::vector<BYTE> cut(signature.begin(), signature.end() - 1);
    EXPECT_TRUE(OpenAndVerify(b, message, cut, false).ok);
}

TEST(Signatures, TheSameNumbersInLaxDerAreRefused)
{
    const std::vector<BYTE> message = Bytes(Keys(L"message.bin")), signature = Bytes(Keys(L"message.sig"));
    ASSERT_GE(signature.size(), 8u);
    ASSERT_EQ(signature[0], 0x30);
    ASSERT_LT(signature[1], 0x7E);
    // r with one more zero in front: the same number, which CNG would take
    // as r || s all the same.
    std::vector<BYTE> lax = {0x30, static_cast<BYTE>(signature[1] + 1), 0x02, static_cast<BYTE>(signature[3] + 1), 0x00};
    lax.insert(lax.end(), signature.begin() + 4, signature.end());
    BYTE strict[64], relaxed[64];
    ASSERT_TRUE(RelauncherSignatureToP1363(signature.data(), static_cast<DWORD>(signature.size()), strict));
    EXPECT_FALSE(RelauncherSignatureToP1363(lax.data(), static_cast<DWORD>(lax.size()), relaxed));
    EXPECT_TRUE(OpenAndVerify(Keys(L"b.pem"), message, lax, false).ok);
    std::vector<BYTE> trailing = signature;
    trailing.push_back(0);
    EXPECT_TRUE(OpenAndVerify(Keys(L"b.pem"), message, trailing, false).ok);
}

// A PUBLIC KEY block of `der`.
std::string PemBlock(std::vector<BYTE> der)
{
    DWORD length = 0;
    EXPECT_TRUE(CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), CRYPT_STRING_BASE64, nullptr,
                                     &length));
    std::string base64(length, '\0');
    EXPECT_TRUE(CryptBinaryToStringA(der.data(), static_cast<DWORD>(der.size()), CRYPT_STRING_BASE64, &base64[0],
                                     &length));
    base64.resize(length);
    return "-----BEGIN PUBLIC KEY-----\n" + base64 + "-----END PUBLIC KEY-----\n";
}

std::vector<BYTE> DerOf(const std::string &pem)
{
    const size_t start = pem.find('\n') + 1;
    const std::string base64 = pem.substr(start, pem.find("-----END") - start);
    DWORD length = 0;
    EXPECT_TRUE(CryptStringToBinaryA(base64.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr));
    std::vector<BYTE> der(length);
    EXPECT_TRUE(
        CryptStringToBinaryA(base64.c_str(), 0, CRYPT_STRING_BASE64, der.data(), &length, nullptr, nullptr));
    return der;
}

TEST(Signatures, OnlyEcP256PublicKeysAreTaken)
{
    const std::string a = Keys(L"a.pem");
    std::vector<BYTE> twoStructures = DerOf(a);
    ASSERT_EQ(twoStructures.size(), 91u);
    ASSERT_TRUE(OpenAndVerify(PemBlock(twoStructures), {}, {}, false).ok);
    twoStructures.insert(twoStructures.end(), {0x05, 0x00});
    std::string garbled = a;
    garbled[40] = '*';
    std::string cut = a.substr(0, a.find("-----END"));
    struct Case {
        const char *name;
        std::string text;
        const char *says;
    };
    const Case cases[] = {
        {"nothing", "", "no \"-----BEGIN PUBLIC KEY-----\" block"},
        {"a private key only", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n",
         "no \"-----BEGIN PUBLIC KEY-----\" block"},
        {"an RSA key", Keys(L"rsa.pem"), "not an EC P-256 key"},
        {"a P-384 key", Keys(L"p384.pem"), "not an EC P-256 key"},
        {"a P-256 key with its curve spelled out", Keys(L"explicit.pem"), "not an EC P-256 key"},
        {"a good key and an RSA key", a + Keys(L"rsa.pem"), "not an EC P-256 key"},
        {"not base64", garbled, "not base64"},
        {"no end", cut, "has no \"-----END PUBLIC KEY-----\""},
        {"empty", "-----BEGIN PUBLIC KEY----------END PUBLIC KEY-----\n" + a, "is empty"},
        {"a structure that is no key", PemBlock({0x30, 0x03, 0x02, 0x01, 0x00}), "not a public key"},
        {"a key and more after it", PemBlock(twoStructures), "not hold one DER structure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RelauncherKeys keys;
        RelauncherUpdateStatus status;
        EXPECT_FALSE(RelauncherOpenKeys(c.text.c_str(), &keys, &status));
        EXPECT_EQ(status.result, RELAUNCHER_BAD_PUBLIC_KEY);
        EXPECT_NE(Utf8(status.message).find(c.says), std::string::npos) << Utf8(status.message);
        EXPECT_EQ(keys.count, 0u);
    }
    RelauncherKeys keys;
    RelauncherUpdateStatus status;
    EXPECT_FALSE(RelauncherOpenKeys(nullptr, &keys, &status));
    EXPECT_EQ(status.result, RELAUNCHER_BAD_PUBLIC_KEY);
}

}  // namespace
