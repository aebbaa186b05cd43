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
        {"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1", million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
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
        {toData("Jefe"), "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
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
        {"", ""},         {"f", "Zg=="},       {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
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
    EXPECT_EQ(base64Encode(unhex("00108310518720928b30d38f41149351559761969b71d79f8218a39259a7a29aabb2dbafc31cb3d35db7e39ebbf3dfbf")),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Crypto, Base64LineBreaks) {
    struct Case {
        std::size_t bytes, lineLength;
        std::string separator;
        std::vector<std::size_t> lines;  // characters per line
    };
    const std::vector<Case> cases = {
        {32, 64, "\r\n", {44}},         // a SHA-256 digest: one line
        {48, 64, "\r\n", {64}},         // exactly one full line, no separator after it
        {49, 64, "\r\n", {64, 4}},
        {96, 64, "\r\n", {64, 64}},
        {97, 64, "\r\n", {64, 64, 4}},
        {0, 64, "\r\n", {}},
        {57, 76, "\n", {76}},
        {100, 76, "\n", {76, 60}},
        {6, 4, "|", {4, 4}},
        {100, 0, "\r\n", {136}},        // no line length: one line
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
    for (const char* bad : {"Zm9", "Zm9vY", "Zg", "Zg=", "Z===", "====", "Zm9v=", "Zg==Zg==", "Zm=v", "Zm9v!",
                            "Zm9v-_8=", "Zm9v\x80"}) {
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
        {*Uuid::parse("e30c47c0-151e-4519-81b2-b25afe09c626"), "abc:1000:alice", "881383ED-3496-5DE8-AEB8-200CA9AC952D"},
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
