#pragma once

// Digests, HMAC, AES-256-CBC, Base64, hex, random bytes and UUIDs, over OpenSSL's EVP interfaces.
// Every function here is safe to call from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/Value.h"

struct evp_md_ctx_st;

namespace kavlo::crypto {

// Bytes to read: a Data converts to it; text goes through the string_view overloads.
using ByteView = std::span<const std::uint8_t>;

inline ByteView bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One-shot digests: 16, 20 and 32 bytes.
Data md5(ByteView bytes);
Data md5(std::string_view text);
Data sha1(ByteView bytes);
Data sha1(std::string_view text);
Data sha256(ByteView bytes);
Data sha256(std::string_view text);

// Incremental SHA-256: any split of the input gives the one-shot digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteView bytes);
    void update(std::string_view text) { update(bytesOf(text)); }
    // The digest of everything fed since construction or the last final(); starts over afterwards.
    Data final();

private:
    evp_md_ctx_st* ctx_ = nullptr;
};

Data hmacSha256(ByteView key, ByteView message);
Data hmacSha256(std::string_view key, std::string_view message);

// AES-256-CBC with PKCS#7 padding. nullopt when the key is not 32 bytes or the IV not 16; for
// decryption also when the input is not whole blocks or its padding is wrong.
std::optional<Data> aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
std::optional<Data> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// Base64, standard alphabet, "=" padded. With lineLength > 0 the separator follows every
// lineLength characters except at the very end (64 and "\r\n" give the service's form).
std::string base64Encode(ByteView bytes, std::size_t lineLength = 0, std::string_view separator = "\r\n");
std::string base64Encode(std::string_view text, std::size_t lineLength = 0, std::string_view separator = "\r\n");
// White space (space, tab, CR, LF, FF, VT) anywhere is skipped. Anything else outside the
// alphabet, padding other than one or two "=" at the end, or a length that is not whole
// groups of four gives nullopt.
std::optional<Data> base64Decode(std::string_view text);

enum class HexCase { Upper, Lower };
std::string hexEncode(ByteView bytes, HexCase letterCase = HexCase::Upper);
inline std::string hexEncode(std::string_view text, HexCase letterCase = HexCase::Upper) {
    return hexEncode(bytesOf(text), letterCase);
}
// Either case; nullopt for an odd length or a character that is not a hex digit.
std::optional<Data> hexDecode(std::string_view text);

// Cryptographically strong random bytes. Aborts the process when the generator fails: no
// caller can go on safely without them.
void randomBytes(std::uint8_t* out, std::size_t count);
Data randomBytes(std::size_t count);

// Equal sizes and equal contents, in time that does not depend on where they differ. The size
// itself is not secret.
bool constantTimeEquals(ByteView a, ByteView b);
inline bool constantTimeEquals(std::string_view a, std::string_view b) {
    return constantTimeEquals(bytesOf(a), bytesOf(b));
}

// An RFC 4122 UUID.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default;  // the nil UUID
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Version 4: random.
    static Uuid random();
    // Version 5: SHA-1 of the namespace's 16 bytes followed by the name's bytes.
    static Uuid nameBased(const Uuid& nameSpace, ByteView name);
    static Uuid nameBased(const Uuid& nameSpace, std::string_view name) { return nameBased(nameSpace, bytesOf(name)); }
    // The text form 8-4-4-4-12 in either case; nothing else (no braces, no "urn:uuid:").
    static std::optional<Uuid> parse(std::string_view text);

    // RFC 4122 appendix C namespaces.
    static Uuid dnsNamespace();
    static Uuid urlNamespace();

    const Bytes& bytes() const { return bytes_; }
    int version() const { return bytes_[6] >> 4; }
    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
    std::string toString(HexCase letterCase = HexCase::Upper) const;

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace kavlo::crypto
