#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Strict.h"

using namespace kavlo;
using namespace kavlo::crypto;

namespace {

Data unhex(std::string_view hex) {
    auto d = hexDecode(hex);
    EXPECT_TRUE(d.has_value()) << hex;
    return d.value_or(Data{});
}

Data repeat(std::uint8_t byte, std::size_t n) { return Data(n, byte); }

std::string lower(const Data& d) { return hexEncode(d, HexCase::Lower); }

struct DigestCase {
    const char* algorithm;
    std::string input;
    const char* hex;
};

// RFC 1321 appendix A.5; FIPS 180 examples (one block, two blocks, the 896-bit message, a million "a").
TEST(Crypto, DigestsMatchPublishedVectors) {
    const std::string million(1000000, 'a');
    const std::vector<DigestCase> cases = {
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1", million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"sha256", million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        const std::string a = c.algorithm;
        const Data bytes = toData(c.input);
        const Data fromText = a == "md5" ? md5(c.input) : a == "sha1" ? sha1(c.input) : sha256(c.input);
        const Data fromBytes = a == "md5" ? md5(bytes) : a == "sha1" ? sha1(bytes) : sha256(bytes);
        EXPECT_EQ(lower(fromText), c.hex) << a << " of " << c.input.size() << " bytes";
        EXPECT_EQ(fromBytes, fromText) << a << " of " << c.input.size() << " bytes";
    }
}

// Lengths around the 55/56/64-byte points where padding takes an extra block.
TEST(Crypto, IncrementalSha256EqualsOneShotForAnySplit) {
    std::mt19937 rng(20240607);
    for (std::size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 70000u}) {
        Data message(length);
        for (auto& b : message) b = static_cast<std::uint8_t>(rng());
        const Data expected = sha256(message);
        for (int round = 0; round < 20; ++round) {
            Sha256 h;
            std::size_t at = 0;
            while (at < length) {
                const std::size_t n = std::uniform_int_distribution<std::size_t>(0, length - at)(rng);
                h.update(ByteView(message).subspan(at, n));
                at += n;
            }
            h.update(ByteView());  // an empty piece changes nothing
            ASSERT_EQ(h.final(), expected) << "length " << length << ", round " << round;
        }
        Sha256 bytewise;
        for (std::uint8_t b : message) bytewise.update(ByteView(&b, 1));
        EXPECT_EQ(bytewise.final(), expected) << "byte by byte, length " << length;
    }
}

TEST(Crypto, Sha256StartsOverAfterFinalAndSurvivesAMove) {
    Sha256 h;
    h.update("ab");
    Sha256 moved(std::move(h));
    moved.update(std::string_view("c"));
    EXPECT_EQ(lower(moved.final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    moved.update("abc");
    EXPECT_EQ(moved.final(), sha256("abc")) << "final() must reset the state";
    EXPECT_EQ(moved.final(), sha256("")) << "nothing fed since the last final()";
}

// RFC 4231 test cases 1 to 7 (case 5 is compared on its 128-bit truncation, as published).
TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        Data key;
        std::string data;
        const char* hex;
    };
    const std::vector<Case> cases = {
        {repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {toData("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Data mac = hmacSha256(cases[i].key, toData(cases[i].data));
        ASSERT_EQ(mac.size(), 32u);
        const std::string expected = cases[i].hex;
        EXPECT_EQ(lower(mac).substr(0, expected.size()), expected) << "test case " << i + 1;
    }
    EXPECT_EQ(hmacSha256(std::string_view("Jefe"), "what do ya want for nothing?"),
              hmacSha256(toData("Jefe"), toData("what do ya want for nothing?")));
    // An empty key is a key like any other (RFC 2104 pads it with zeros).
    EXPECT_EQ(lower(hmacSha256(std::string_view(""), "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

const char* kAesKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kAesIv = "000102030405060708090a0b0c0d0e0f";
const char* kAesPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kAesCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// NIST SP 800-38A F.2.5/F.2.6; the vector has no padding, so PKCS#7 adds one block after it.
// RFC 4231 test cases 1 to 4 and 6 for the other SHA-2 sizes (SHA-256 is checked above).
TEST(Crypto, HmacOfEveryShaTwoSizeMatchesRfc4231) {
    struct Case {
        Data key;
        std::string data;
        const char* sha224;
        const char* sha384;
        const char* sha512;
    };
    const std::vector<Case> cases = {
        {repeat(0x0b, 20), "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61"
         "f1702e696c203a126854"},
        {toData("Jefe"), "what do ya want for nothing?", "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
         "6b4b636e070a38bce737"},
        {repeat(0xaa, 20), std::string(50, '\xdd'), "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
         "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8"
         "942674278859e13292fb"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
         "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c"
         "4f2de2adebeb10a298dd"},
        {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f"
         "0aec8b915a985d786598"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("test case " + std::to_string(i + 1));
        const Case& c = cases[i];
        EXPECT_EQ(lower(hmac(HashAlgorithm::SHA224, c.key, toData(c.data))), c.sha224);
        EXPECT_EQ(lower(hmac(HashAlgorithm::SHA384, c.key, toData(c.data))), c.sha384);
        EXPECT_EQ(lower(hmac(HashAlgorithm::SHA512, c.key, toData(c.data))), c.sha512);
        EXPECT_EQ(hmac(HashAlgorithm::SHA256, c.key, toData(c.data)), hmacSha256(c.key, toData(c.data)));
    }
    // The text form keys with the text's bytes; every size is the algorithm's digest length.
    EXPECT_EQ(lower(hmac(HashAlgorithm::SHA224, "Jefe", "what do ya want for nothing?")), cases[1].sha224);
    for (auto a : {HashAlgorithm::MD5, HashAlgorithm::SHA1, HashAlgorithm::SHA224, HashAlgorithm::SHA256,
                   HashAlgorithm::SHA384, HashAlgorithm::SHA512}) {
        EXPECT_EQ(hmac(a, std::string_view(""), "").size(), digestLength(a));
    }
}

// RFC 6070 (SHA-1) and the published PBKDF2-HMAC-SHA256 values.
TEST(Crypto, Pbkdf2MatchesPublishedVectors) {
    struct Case {
        HashAlgorithm algorithm;
        std::string password;
        std::string salt;
        std::uint32_t iterations;
        std::size_t length;
        const char* hex;
    };
    const Case cases[] = {
        {HashAlgorithm::SHA1, "password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {HashAlgorithm::SHA1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {HashAlgorithm::SHA256, "password", "salt", 1, 32,
         "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        {HashAlgorithm::SHA256, "password", "salt", 4096, 32,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const Case& c : cases) {
        auto key = pbkdf2(c.algorithm, c.password, bytesOf(c.salt), c.iterations, c.length);
        ASSERT_TRUE(key) << c.hex;
        EXPECT_EQ(lower(*key), c.hex);
    }
    EXPECT_FALSE(pbkdf2(HashAlgorithm::SHA256, "password", bytesOf("salt"), 0, 32)) << "no rounds";
    EXPECT_FALSE(pbkdf2(HashAlgorithm::SHA256, "password", bytesOf("salt"), 1, 0)) << "no bytes";
    // An empty password and salt are legal inputs.
    EXPECT_TRUE(pbkdf2(HashAlgorithm::SHA256, "", {}, 1, 32));
}

// McGrew and Viega's GCM test cases 13 and 14 (AES-256, zero key and nonce), then a round
// trip with associated data at lengths around a block.
TEST(Crypto, AeadMatchesGcmVectorsAndRoundTrips) {
    const Data zeroKey(32, 0);
    const Data zeroNonce(12, 0);
    EXPECT_EQ(lower(*aeadSeal(zeroKey, zeroNonce, {})), "530f8afbc74536b9a963b4f1c4cb738b");
    EXPECT_EQ(lower(*aeadSeal(zeroKey, zeroNonce, Data(16, 0))),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    EXPECT_EQ(aeadOpen(zeroKey, zeroNonce, unhex("530f8afbc74536b9a963b4f1c4cb738b")), Data{});

    const Data key = randomBytes(32);
    const Data nonce = randomBytes(12);
    const Data aad = toData("file name");
    for (std::size_t n : {0, 1, 15, 16, 17, 1000}) {
        const Data plain = randomBytes(n);
        auto sealed = aeadSeal(key, nonce, plain, aad);
        ASSERT_TRUE(sealed);
        ASSERT_EQ(sealed->size(), n + kAeadTagLength);
        auto opened = aeadOpen(key, nonce, *sealed, aad);
        ASSERT_TRUE(opened) << n;
        EXPECT_EQ(*opened, plain);
    }
}

TEST(Crypto, AeadOpenRefusesEveryChange) {
    const Data key = randomBytes(32);
    const Data nonce = randomBytes(12);
    const Data aad = toData("identity-1");
    const Data sealed = *aeadSeal(key, nonce, toData("-----BEGIN PRIVATE KEY-----"), aad);
    auto flipped = [](Data d, std::size_t at) {
        d[at] ^= 0x01;
        return d;
    };
    Data otherKey = key;
    otherKey[31] ^= 0x80;
    struct Case {
        const char* what;
        Data key, nonce, sealed, aad;
    };
    const Case cases[] = {
        {"a ciphertext byte", key, nonce, flipped(sealed, 0), aad},
        {"a tag byte", key, nonce, flipped(sealed, sealed.size() - 1), aad},
        {"the nonce", key, flipped(nonce, 5), sealed, aad},
        {"the associated data", key, nonce, sealed, toData("identity-2")},
        {"no associated data", key, nonce, sealed, {}},
        {"another key", otherKey, nonce, sealed, aad},
        {"cut short", key, nonce, Data(sealed.begin(), sealed.end() - 1), aad},
        {"shorter than a tag", key, nonce, Data(sealed.begin(), sealed.begin() + 15), aad},
        {"a short key", Data(16, 1), nonce, sealed, aad},
        {"a long nonce", key, Data(16, 1), sealed, aad},
    };
    for (const Case& c : cases) EXPECT_FALSE(aeadOpen(c.key, c.nonce, c.sealed, c.aad)) << c.what;
    EXPECT_FALSE(aeadSeal(Data(31, 0), nonce, toData("x"))) << "short key";
    EXPECT_FALSE(aeadSeal(key, Data(8, 0), toData("x"))) << "short nonce";
    EXPECT_TRUE(aeadOpen(key, nonce, sealed, aad)) << "the unchanged message";
}

TEST(Crypto, SecureWipeZeroes) {
    Data secret = toData("tqz5w8rhe");
    secureWipe(secret);
    EXPECT_EQ(secret, Data(9, 0));
    secureWipe(nullptr, 0);  // nothing to do
}

TEST(Crypto, Aes256CbcMatchesNistVectorAndPads) {
    const Data key = unhex(kAesKey), iv = unhex(kAesIv), plain = unhex(kAesPlain);
    auto sealed = aes256CbcEncrypt(key, iv, plain);
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 80u);
    EXPECT_EQ(lower(Data(sealed->begin(), sealed->begin() + 64)), kAesCipher);
    auto opened = aes256CbcDecrypt(key, iv, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    // Without the padding block the last plaintext byte reads 0x10, a padding length, but the
    // fifteen bytes before it are not 0x10: refused.
    EXPECT_FALSE(aes256CbcDecrypt(key, iv, unhex(kAesCipher)));
}

TEST(Crypto, Aes256CbcRoundTripsEveryLengthAroundABlock) {
    const Data key = randomBytes(32), iv = randomBytes(16);
    for (std::size_t n = 0; n <= 49; ++n) {
        const Data plain = randomBytes(n);
        auto sealed = aes256CbcEncrypt(key, iv, plain);
        ASSERT_TRUE(sealed) << n;
        EXPECT_EQ(sealed->size(), (n / 16 + 1) * 16) << n;
        auto opened = aes256CbcDecrypt(key, iv, *sealed);
        ASSERT_TRUE(opened) << n;
        EXPECT_EQ(*opened, plain) << n;
    }
}

TEST(Crypto, Aes256CbcRefusesBadKeysAndBadCiphertext) {
    const Data key = randomBytes(32), iv = randomBytes(16);
    const Data sealed = *aes256CbcEncrypt(key, iv, toData("sixteen byte msg"));  // one block + padding block
    ASSERT_EQ(sealed.size(), 32u);

    struct Case {
        Data key, iv, input;
        const char* why;
    };
    auto flipped = [&](std::size_t at, std::uint8_t mask) {
        Data d = sealed;
        d[at] ^= mask;
        return d;
    };
    // Flipping a byte of the first block flips the same byte of the decrypted padding block.
    const std::vector<Case> decryptCases = {
        {randomBytes(31), iv, sealed, "31-byte key"},
        {randomBytes(33), iv, sealed, "33-byte key"},
        {key, randomBytes(15), sealed, "15-byte IV"},
        {key, iv, Data{}, "empty input"},
        {key, iv, Data(sealed.begin(), sealed.end() - 1), "not whole blocks"},
        {key, iv, flipped(15, 0x10 ^ 0x00), "padding length 0"},
        {key, iv, flipped(15, 0x10 ^ 0x11), "padding length 17"},
        {key, iv, flipped(15, 0x10 ^ 0x02), "padding length 2, byte before it not 2"},
        {key, iv, flipped(0, 0x01), "first padding byte changed"},
    };
    for (const auto& c : decryptCases) EXPECT_FALSE(aes256CbcDecrypt(c.key, c.iv, c.input)) << c.why;

    EXPECT_FALSE(aes256CbcEncrypt(randomBytes(16), iv, toData("x"))) << "AES-128 key size";
    EXPECT_FALSE(aes256CbcEncrypt(key, randomBytes(8), toData("x"))) << "short IV";
    // Another key gives garbage that is refused, or at least not the message.
    auto other = aes256CbcDecrypt(randomBytes(32), iv, sealed);
    EXPECT_TRUE(!other || *other != toData("sixteen byte msg"));
}

// RFC 4648 section 10.
TEST(Crypto, Base64MatchesRfc4648) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64Encode(toData(plain)), encoded);
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(toString(*decoded), plain);
    }
    // Every alphabet character, including the two that differ from the URL-safe alphabet.
    EXPECT_EQ(base64Encode(unhex("fbff")), "+/8=");
    EXPECT_EQ(base64Encode(unhex(
                  "00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbafc31cb3d35db7e39ebbf3dfbf")),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Crypto, Base64LineBreaks) {
    struct Case {
        std::size_t bytes, lineLength;
        std::string separator;
        std::vector<std::size_t> lines;  // characters per line
    };
    const std::vector<Case> cases = {
        {32, 64, "\r\n", {44}},  // a SHA-256 digest: one line
        {48, 64, "\r\n", {64}},  // exactly one full line, no separator after it
        {49, 64, "\r\n", {64, 4}}, {96, 64, "\r\n", {64, 64}}, {97, 64, "\r\n", {64, 64, 4}},
        {0, 64, "\r\n", {}},       {57, 76, "\n", {76}},       {100, 76, "\n", {76, 60}},
        {6, 4, "|", {4, 4}},       {100, 0, "\r\n", {136}},  // no line length: one line
    };
    for (const auto& c : cases) {
        const Data bytes = randomBytes(c.bytes);
        const std::string wrapped = base64Encode(bytes, c.lineLength, c.separator);
        std::vector<std::size_t> lines;
        std::size_t at = 0;
        while (at < wrapped.size()) {
            const std::size_t sep = std::min(wrapped.find(c.separator, at), wrapped.size());
            lines.push_back(sep - at);
            at = sep == wrapped.size() ? sep : sep + c.separator.size();
        }
        EXPECT_EQ(lines, c.lines) << c.bytes << " bytes, lines of " << c.lineLength;
        EXPECT_FALSE(wrapped.ends_with(c.separator)) << c.bytes << " bytes";
        std::string joined = wrapped;
        std::erase_if(joined, [&](char ch) { return c.separator.find(ch) != std::string::npos; });
        EXPECT_EQ(joined, base64Encode(bytes)) << "only separators are added";
        if (c.separator == "\r\n" || c.separator == "\n") {
            auto back = base64Decode(wrapped);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, bytes);
        }
    }
    // The 49-byte case ends in two padding characters.
    EXPECT_TRUE(base64Encode(randomBytes(49), 64).ends_with("=="));
}

TEST(Crypto, Base64DecodeSkipsWhiteSpaceAndRefusesJunk) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {" Zm9v\r\nYmFy\n", "foobar"},
        {"Zm9v\tYg=\n=", "foob"},
        {"Z m 8 =", "fo"},
        {"\n\n", ""},
    };
    for (const auto& [text, plain] : good) {
        auto d = base64Decode(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(toString(*d), plain) << text;
    }
    for (const char* bad :
         {"Zm9", "Zm9vY", "Zg", "Zg=", "Z===", "====", "Zm9v=", "Zg==Zg==", "Zm=v", "Zm9v!", "Zm9v-_8=", "Zm9v\x80"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
    EXPECT_FALSE(base64Decode(std::string_view("Zm9v\0YmFy", 9))) << "NUL inside";
}

// Python's base64 module writes lines of 76 characters with "\n" after every line.
TEST(Crypto, Base64AgreesWithPython) {
    const std::string python = test::findProgram("python3");
    if (python.empty()) KAVLO_SKIP_MISSING() << "python3 not installed";
    std::vector<Data> inputs;
    std::string hexLines;
    for (std::size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 200u, 1000u}) {
        inputs.push_back(randomBytes(n));
        hexLines += hexEncode(inputs.back()) + "\n";
    }
    test::ChildProcess::Options options;
    options.input = hexLines;
    auto r = test::ChildProcess::run(
        {python, "-c",
         "import sys, base64\n"
         "for line in sys.stdin.read().split('\\n')[:-1]:\n"
         "    sys.stdout.write(base64.encodebytes(bytes.fromhex(line)).decode().replace('\\n', '|') + '#\\n')\n"},
        options);
    ASSERT_TRUE(r.succeeded()) << r.describe();
    std::vector<std::string> expected;
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t end = r.out.find("#\n", at);
        ASSERT_NE(end, std::string::npos);
        expected.push_back(r.out.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(expected.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string ours = base64Encode(inputs[i], 76, "|");
        EXPECT_EQ(ours.empty() ? ours : ours + "|", expected[i]) << inputs[i].size() << " bytes";
    }
}

TEST(Crypto, Hex) {
    const Data bytes = unhex("00ff10abCD");
    EXPECT_EQ(hexEncode(bytes), "00FF10ABCD");
    EXPECT_EQ(hexEncode(bytes, HexCase::Lower), "00ff10abcd");
    EXPECT_EQ(hexEncode(std::string_view("Kz")), "4B7A");
    EXPECT_EQ(hexEncode(Data{}), "");
    ASSERT_TRUE(hexDecode(""));
    EXPECT_TRUE(hexDecode("")->empty());
    for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "-1"}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

TEST(Crypto, ConstantTimeEquals) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"token", "token", true},
        {"token", "tokem", false},
        {"token", "Token", false},
        {"token", "token ", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a NUL still compared
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(constantTimeEquals(toData(c.a), toData(c.b)), c.equal) << c.a << " / " << c.b;
    }
}

TEST(Crypto, RandomBytesDiffer) {
    EXPECT_TRUE(randomBytes(0).empty());
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        Data d = randomBytes(16);
        seen.emplace(d.begin(), d.end());
    }
    EXPECT_EQ(seen.size(), 50u);
    // A large request is filled to its end, not only its first chunk.
    const Data big = randomBytes(3 << 20);
    const Data tail(big.end() - 64, big.end());
    EXPECT_NE(tail, Data(64, 0));
}

// RFC 4122 / RFC 9562 examples and Python's uuid module for the names.
TEST(Crypto, NameBasedUuidMatchesKnownValues) {
    struct Case {
        Uuid nameSpace;
        std::string name;
        const char* text;
    };
    const std::vector<Case> cases = {
        {Uuid::dnsNamespace(), "www.example.com", "2ED6657D-E927-568B-95E1-2665A8AEA6A2"},
        {Uuid::urlNamespace(), "http://www.example.com/", "FCDE3C85-2270-590F-9E7C-EE003D65E0E2"},
        {*Uuid::parse("e30c47c0-151e-4519-81b2-b25afe09c626"), "abc:1000:alice",
         "881383ED-3496-5DE8-AEB8-200CA9AC952D"},
    };
    for (const auto& c : cases) {
        const Uuid u = Uuid::nameBased(c.nameSpace, c.name);
        EXPECT_EQ(u.toString(), c.text) << c.name;
        EXPECT_EQ(u.version(), 5);
        EXPECT_EQ(Uuid::nameBased(c.nameSpace, toData(c.name)), u) << "bytes and text agree";
    }
    EXPECT_EQ(Uuid::dnsNamespace().toString(HexCase::Lower), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Crypto, RandomUuidHasVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid u = Uuid::random();
        const std::string text = u.toString();
        EXPECT_EQ(u.version(), 4) << text;
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << "RFC 4122 variant: " << text;
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << "upper case by default: " << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, UuidParse) {
    const auto u = Uuid::parse("2ed6657d-E927-568b-95e1-2665a8aea6a2");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->toString(), "2ED6657D-E927-568B-95E1-2665A8AEA6A2");
    EXPECT_EQ(Uuid::parse(u->toString(HexCase::Lower)), u);
    EXPECT_EQ(Uuid::parse("00000000-0000-0000-0000-000000000000"), Uuid());
    for (const char* bad : {"", "2ed6657d-e927-568b-95e1-2665a8aea6a", "2ed6657d-e927-568b-95e1-2665a8aea6a22",
                            "{2ed6657d-e927-568b-95e1-2665a8aea6a2}", "2ed6657de927568b95e12665a8aea6a2",
                            "2ed6657d-e927-568b-95e12-665a8aea6a2", "2ed6657d_e927_568b_95e1_2665a8aea6a2",
                            "2ed6657d-e927-568b-95e1-2665a8aea6g2", "urn:uuid:2ed6657d-e927-568b-95e1-2665a8ae"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

}  // namespace
