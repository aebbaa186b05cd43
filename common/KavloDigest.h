#pragma once

// The digest and encoding routines the service's components share: the incremental SHA-256 of
// the request authentication hash, the service's Base64 form, the upper-case MD5 text and the
// dotted-decimal form of an IPv4 address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Crypto.h"

namespace kavlo {

inline constexpr std::size_t kSha256DigestLength = 32;

// A running SHA-256. Made ready by sha256_init; after sha256_final it must be initialised again
// before it is fed anew.
struct Sha256Context {
    crypto::Sha256 digest;
};

void sha256_init(Sha256Context& context);
void sha256_update(Sha256Context& context, const void* bytes, std::size_t count);
// Writes the 32-byte digest of everything fed since sha256_init.
void sha256_final(Sha256Context& context, std::uint8_t (&out)[kSha256DigestLength]);
void sha256_final(Sha256Context& context, std::array<std::uint8_t, kSha256DigestLength>& out);

// Standard Base64 with "=" padding, broken into lines of 64 characters by CR LF (none after
// the last line).
std::string base64EncodedString(crypto::ByteView bytes);
inline std::string base64EncodedString(const Data& bytes) { return base64EncodedString(crypto::ByteView(bytes)); }

// 32 upper-case hexadecimal digits of the MD5 of the text's bytes; none for the empty text.
std::optional<std::string> MD5String(std::string_view text);

// "a.b.c.d" with the most significant byte first.
std::string stringWithIP(std::uint32_t address);

}  // namespace kavlo
