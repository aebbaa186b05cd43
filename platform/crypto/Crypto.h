#pragma once

// Digests, HMAC, PBKDF2, AES-256-CBC and AES-256-GCM, Base64, hex, random bytes and UUIDs, over
// OpenSSL's EVP interfaces.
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

inline ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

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

enum class HashAlgorithm { MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// Digest size in bytes: 16, 20, 28, 32, 48, 64.
std::size_t digestLength(HashAlgorithm algorithm);

// HMAC of `data` under `key` (an empty key is a zero-length key, as RFC 2104 allows).
Data hmac(HashAlgorithm algorithm, ByteView key, ByteView data);
inline Data hmac(HashAlgorithm algorithm, std::string_view key, std::string_view data) {
    return hmac(algorithm, bytesOf(key), bytesOf(data));
}
inline Data hmacSha256(ByteView key, ByteView message) { return hmac(HashAlgorithm::SHA256, key, message); }
inline Data hmacSha256(std::string_view key, std::string_view message) {
    return hmac(HashAlgorithm::SHA256, key, message);
}

// PBKDF2 with HMAC of `algorithm`: `length` bytes derived from the password. nullopt for zero
// iterations or a length of zero.
std::optional<Data> pbkdf2(HashAlgorithm algorithm, std::string_view password, ByteView salt, std::uint32_t iterations,
                           std::size_t length);

// AES-256-CBC with PKCS#7 padding. nullopt when the key is not 32 bytes or the IV not 16; for
// decryption also when the input is not whole blocks or its padding is wrong.
std::optional<Data> aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext);
std::optional<Data> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// AES-256-GCM: a 32-byte key, a 12-byte nonce that is never used twice under one key, and a
// 16-byte tag. The sealed form is the ciphertext followed by the tag. `associatedData` is
// authenticated but not encrypted; opening needs the same bytes.
inline constexpr std::size_t kAeadKeyLength = 32;
inline constexpr std::size_t kAeadNonceLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;
// nullopt when the key or the nonce has the wrong size.
std::optional<Data> aeadSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView associatedData = {});
// The plaintext; nullopt when the sizes are wrong or the sealed bytes, the nonce or the
// associated data were changed (nothing of the plaintext is given out then).
std::optional<Data> aeadOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView associatedData = {});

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

// Overwrites the bytes with zeros in a way the compiler keeps (for keys and plaintext).
void secureWipe(void* bytes, std::size_t count);
inline void secureWipe(Data& bytes) { secureWipe(bytes.data(), bytes.size()); }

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
