#pragma once

// Digests, keyed digests and Base64 over the UTF-8 bytes of a text. No state; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt {

enum class CryptoAlgorithm { MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// CommonCrypto's HMAC identifier of the algorithm (kCCHmacAlg*), kept for callers that exchange it.
std::uint32_t HMACAlgorithm(CryptoAlgorithm a);
// Digest size in bytes.
int digestLength(CryptoAlgorithm a);

// MD5 as 32 lower-case hexadecimal characters.
std::string md5Value(std::string_view text);
// HMAC of the text keyed with `key` (an empty key is a zero-length key), lower-case hexadecimal.
std::string hmac(std::string_view text, CryptoAlgorithm algorithm, std::string_view key);
// The first `length` bytes as lower-case hexadecimal, first byte first.
std::string stringFromResult(const std::uint8_t* result, long length);
// Standard alphabet, "=" padded, no line breaks.
std::string toBase64(std::string_view text);
// Strict: any character outside the alphabet and padding (white space too) fails, and so do
// bytes that are not UTF-8.
std::optional<std::string> fromBase64(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool isValidUTF8(std::string_view bytes);

}  // namespace zolt
