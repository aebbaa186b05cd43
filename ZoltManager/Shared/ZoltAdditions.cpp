#include "ZoltManager/Shared/ZoltAdditions.h"

#include "common/TextLines.h"
#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"

namespace zolt {

namespace {

kavlo::crypto::HashAlgorithm digestOf(CryptoAlgorithm a) {
    using kavlo::crypto::HashAlgorithm;
    switch (a) {
        case CryptoAlgorithm::MD5: return HashAlgorithm::MD5;
        case CryptoAlgorithm::SHA1: return HashAlgorithm::SHA1;
        case CryptoAlgorithm::SHA224: return HashAlgorithm::SHA224;
        case CryptoAlgorithm::SHA256: return HashAlgorithm::SHA256;
        case CryptoAlgorithm::SHA384: return HashAlgorithm::SHA384;
        case CryptoAlgorithm::SHA512: return HashAlgorithm::SHA512;
    }
    return HashAlgorithm::SHA256;
}

bool isBase64Character(char c) { return kavlo::ascii::isAlnum(c) || c == '+' || c == '/' || c == '='; }

}  // namespace

std::uint32_t HMACAlgorithm(CryptoAlgorithm a) {
    switch (a) {
        case CryptoAlgorithm::MD5: return 1;
        case CryptoAlgorithm::SHA1: return 0;
        case CryptoAlgorithm::SHA224: return 5;
        case CryptoAlgorithm::SHA256: return 2;
        case CryptoAlgorithm::SHA384: return 3;
        case CryptoAlgorithm::SHA512: return 4;
    }
    return 2;
}

int digestLength(CryptoAlgorithm a) {
    switch (a) {
        case CryptoAlgorithm::MD5: return 16;
        case CryptoAlgorithm::SHA1: return 20;
        case CryptoAlgorithm::SHA224: return 28;
        case CryptoAlgorithm::SHA256: return 32;
        case CryptoAlgorithm::SHA384: return 48;
        case CryptoAlgorithm::SHA512: return 64;
    }
    return 32;
}

std::string md5Value(std::string_view text) {
    kavlo::Data digest = kavlo::crypto::md5(text);
    return stringFromResult(digest.data(), static_cast<long>(digest.size()));
}

std::string hmac(std::string_view text, CryptoAlgorithm algorithm, std::string_view key) {
    kavlo::Data mac = kavlo::crypto::hmac(digestOf(algorithm), key, text);
    return stringFromResult(mac.data(), static_cast<long>(mac.size()));
}

std::string stringFromResult(const std::uint8_t* result, long length) {
    if (!result || length <= 0) return {};
    return kavlo::crypto::hexEncode(kavlo::crypto::ByteView(result, static_cast<std::size_t>(length)),
                                    kavlo::crypto::HexCase::Lower);
}

std::string toBase64(std::string_view text) { return kavlo::crypto::base64Encode(text); }

std::optional<std::string> fromBase64(std::string_view text) {
    // The platform decoder skips white space; this one refuses it.
    for (char c : text) {
        if (!isBase64Character(c)) return std::nullopt;
    }
    auto bytes = kavlo::crypto::base64Decode(text);
    if (!bytes) return std::nullopt;
    std::string decoded = kavlo::toString(*bytes);
    if (!isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

bool isValidUTF8(std::string_view bytes) { return kavlo::isStrictUTF8(bytes); }

}  // namespace zolt
