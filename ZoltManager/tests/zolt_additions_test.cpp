#include <gtest/gtest.h>

#include "ZoltManager/Shared/ZoltAdditions.h"

namespace zolt {
namespace {

// RFC 2202 and RFC 4231 test case 2: key "Jefe".
TEST(ZoltAdditions, HmacMatchesThePublishedVectorsForEveryAlgorithm) {
    struct Case {
        CryptoAlgorithm algorithm;
        const char* expected;
    };
    const Case cases[] = {
        {CryptoAlgorithm::MD5, "750c783e6ab0b503eaa86e310a5db738"},
        {CryptoAlgorithm::SHA1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CryptoAlgorithm::SHA224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {CryptoAlgorithm::SHA256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {CryptoAlgorithm::SHA384,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {CryptoAlgorithm::SHA512,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34"
         "d4a6b4b636e070a38bce737"},
    };
    for (const Case& c : cases) {
        const std::string mac = hmac("what do ya want for nothing?", c.algorithm, "Jefe");
        EXPECT_EQ(mac, c.expected);
        EXPECT_EQ(mac.size(), static_cast<std::size_t>(digestLength(c.algorithm)) * 2);
    }
}

TEST(ZoltAdditions, EmptyInputsAndTextBeyondAscii) {
    // A zero-length key and message: the published values, nothing special-cased.
    EXPECT_EQ(hmac("", CryptoAlgorithm::SHA256, ""),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    EXPECT_EQ(md5Value(""), "d41d8cd98f00b204e9800998ecf8427e");
    // One character, two UTF-8 bytes.
    EXPECT_EQ(md5Value("\xc3\xa9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
}

TEST(ZoltAdditions, Base64IsStrict) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", std::string()},          {"aGVsbG8gL3dvcmxk", std::string("hello /world")},
        {"aGVs\nbG8=", std::nullopt},  // a line break inside
        {"aGVs bG8=", std::nullopt},   // a space
        {"/w==", std::nullopt},        // decodes to 0xFF, not UTF-8
        {"7aCA", std::nullopt},        // an encoded surrogate half
        {"aGVsbG8", std::nullopt},     // not whole groups
    };
    for (const Case& c : cases) EXPECT_EQ(fromBase64(c.text), c.decoded) << c.text;
    EXPECT_EQ(toBase64(""), "");
    EXPECT_EQ(fromBase64(toBase64("{\"a\":\"\xc3\xa9/\"}")), "{\"a\":\"\xc3\xa9/\"}");
}

}  // namespace
}  // namespace zolt
