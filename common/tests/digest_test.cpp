#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/KavloDigest.h"
#include "platform/crypto/Crypto.h"
#include "tests/support/ChildProcess.h"

using namespace kavlo;

namespace {

std::string hexOf(const std::uint8_t* bytes, std::size_t n) {
    return crypto::hexEncode(crypto::ByteView(bytes, n), crypto::HexCase::Lower);
}

// Feeds `message` in chunks of `chunk` bytes (0: all at once).
std::string sha256InChunks(const std::string& message, std::size_t chunk) {
    Sha256Context ctx;
    sha256_init(ctx);
    if (chunk == 0) {
        sha256_update(ctx, message.data(), message.size());
    } else {
        for (std::size_t at = 0; at < message.size(); at += chunk) {
            sha256_update(ctx, message.data() + at, std::min(chunk, message.size() - at));
        }
    }
    std::uint8_t out[kSha256DigestLength];
    sha256_final(ctx, out);
    return hexOf(out, sizeof out);
}

Data patternBytes(std::size_t n, std::uint8_t seed) {
    Data d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 37);
    return d;
}

// openssl's own Base64: 64-character lines ended by LF, the last one too.
std::string opensslBase64(const Data& bytes) {
    test::ChildOptions options;
    options.input.assign(bytes.begin(), bytes.end());
    auto r = test::ChildProcess::run({"openssl", "base64", "-e"}, options);
    EXPECT_TRUE(r.succeeded()) << r.describe();
    std::string out;
    for (char c : r.out) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.resize(out.size() - 2);
    return out;
}

}  // namespace

// FIPS 180-4 examples and the block-boundary lengths, each fed whole, byte by byte and in
// chunks that straddle the 55/56/64-byte padding cases.
TEST(Sha256, KnownDigestsUnderEverySplit) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {0, 1, 3, 55, 56, 63, 64, 65}) {
            EXPECT_EQ(sha256InChunks(c.message, chunk), c.digest)
                << "length " << c.message.size() << ", chunk " << chunk;
        }
    }
}

TEST(Sha256, MillionBytesAndReuseAfterInit) {
    const std::string million(1000000, 'a');
    EXPECT_EQ(sha256InChunks(million, 1000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // A context that has been finished and initialised again does not carry the old message.
    Sha256Context ctx;
    sha256_init(ctx);
    sha256_update(ctx, "garbage", 7);
    std::array<std::uint8_t, kSha256DigestLength> out{};
    sha256_final(ctx, out);
    sha256_init(ctx);
    sha256_update(ctx, "abc", 3);
    sha256_final(ctx, out);
    EXPECT_EQ(hexOf(out.data(), out.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Feeding after init without finishing the previous message also starts over.
    sha256_init(ctx);
    sha256_update(ctx, "left over", 9);
    sha256_init(ctx);
    sha256_update(ctx, "", 0);
    sha256_final(ctx, out);
    EXPECT_EQ(hexOf(out.data(), out.size()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Base64, LineBreaksAtSixtyFourCharacters) {
    struct Case {
        std::size_t inputBytes;
        std::vector<std::size_t> lineLengths;  // characters per line, CR LF between
        std::size_t padding;
    };
    const std::vector<Case> cases = {
        {0, {0}, 0},      {32, {44}, 1},  // a SHA-256 digest: one line, no break
        {47, {64}, 1},    {48, {64}, 0},  // exactly one full line, no trailing CR LF
        {49, {64, 4}, 2}, {96, {64, 64}, 0}, {97, {64, 64, 4}, 2}, {100, {64, 64, 8}, 2},
    };
    for (const auto& c : cases) {
        const std::string text = base64EncodedString(patternBytes(c.inputBytes, 7));
        std::vector<std::size_t> lines;
        std::size_t start = 0;
        for (;;) {
            const auto crlf = text.find("\r\n", start);
            lines.push_back((crlf == std::string::npos ? text.size() : crlf) - start);
            if (crlf == std::string::npos) break;
            start = crlf + 2;
        }
        EXPECT_EQ(lines, c.lineLengths) << c.inputBytes << " bytes: " << text;
        std::string joined;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (text.compare(at, 2, "\r\n") == 0) ++at;
            else joined += text[at];
        }
        EXPECT_EQ(joined.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << "a character outside the alphabet (or a lone CR or LF) in " << text;
        std::size_t pads = 0;
        while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
        EXPECT_EQ(pads, c.padding) << c.inputBytes << " bytes";
    }
}

TEST(Base64, MatchesRfcVectorsAndAnIndependentEncoder) {
    const std::vector<std::pair<std::string, std::string>> rfc = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : rfc) EXPECT_EQ(base64EncodedString(toData(plain)), encoded) << plain;

    // Every byte value, and lengths around the line boundary, against openssl's encoder.
    for (std::size_t n : {1, 2, 3, 31, 32, 47, 48, 49, 50, 95, 96, 97, 255, 256, 1000}) {
        const Data bytes = patternBytes(n, static_cast<std::uint8_t>(n));
        EXPECT_EQ(base64EncodedString(bytes), opensslBase64(bytes)) << n << " bytes";
    }
}

TEST(MD5String, UpperCaseHexOfUtf8BytesAndNoneForEmpty) {
    EXPECT_EQ(MD5String(""), std::nullopt);

    // RFC 1321 test suite, upper-cased.
    const std::vector<std::pair<std::string, std::string>> rfc = {
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, digest] : rfc) EXPECT_EQ(MD5String(text), digest) << text;

    // Non-ASCII text and the device-address form, against openssl.
    for (const std::string text : {"Kavlo00:1A:2B:3C:4D:5EUniqueID",
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e \xE2\x82\xAC",
                                   " "}) {
        test::ChildOptions options;
        options.input = text;
        auto r = test::ChildProcess::run({"openssl", "dgst", "-md5", "-r"}, options);
        ASSERT_TRUE(r.succeeded()) << r.describe();
        std::string expected = r.out.substr(0, 32);
        for (auto& ch : expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const auto got = MD5String(text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, expected) << text;
        EXPECT_EQ(got->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
}

TEST(StringWithIP, MostSignificantByteFirst) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0x0A000001u, "10.0.0.1"},        {0xC0A80101u, "192.168.1.1"}, {0x7F000001u, "127.0.0.1"}, {0u, "0.0.0.0"},
        {0xFFFFFFFFu, "255.255.255.255"}, {0x80000000u, "128.0.0.0"},  // the top bit must not turn into a sign
        {0x01020304u, "1.2.3.4"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(stringWithIP(value), text) << std::hex << value;
}
