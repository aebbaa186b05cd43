#include "common/KavloDigest.h"

#include <cstring>

namespace kavlo {

void sha256_init(Sha256Context& context) { context.digest = crypto::Sha256(); }

void sha256_update(Sha256Context& context, const void* bytes, std::size_t count) {
    if (count == 0) return;
    context.digest.update(crypto::ByteView(static_cast<const std::uint8_t*>(bytes), count));
}

void sha256_final(Sha256Context& context, std::uint8_t (&out)[kSha256DigestLength]) {
    const Data d = context.digest.final();
    std::memcpy(out, d.data(), kSha256DigestLength);
}

void sha256_final(Sha256Context& context, std::array<std::uint8_t, kSha256DigestLength>& out) {
    const Data d = context.digest.final();
    std::memcpy(out.data(), d.data(), kSha256DigestLength);
}

std::string base64EncodedString(crypto::ByteView bytes) { return crypto::base64Encode(bytes, 64, "\r\n"); }

std::optional<std::string> MD5String(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return crypto::hexEncode(crypto::md5(text), crypto::HexCase::Upper);
}

std::string stringWithIP(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 255u);
    }
    return out;
}

}  // namespace kavlo
