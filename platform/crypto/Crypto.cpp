#include "platform/crypto/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"

namespace kavlo::crypto {

namespace {

[[noreturn]] void fatal(const char* what) {
    char reason[256] = "unknown";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
    log::error("Crypto: ", what, " failed: ", reason);
    log::flush();
    std::abort();
}

// Algorithms are fetched once; a fetch per call costs a provider look-up under a lock.
const EVP_MD* digest(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) fatal(name);
    return md;
}

const EVP_MD* md5Algorithm() {
    static const EVP_MD* md = digest("MD5");
    return md;
}
const EVP_MD* sha1Algorithm() {
    static const EVP_MD* md = digest("SHA1");
    return md;
}
const EVP_MD* sha256Algorithm() {
    static const EVP_MD* md = digest("SHA256");
    return md;
}

const char* hashName(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::MD5: return "MD5";
        case HashAlgorithm::SHA1: return "SHA1";
        case HashAlgorithm::SHA224: return "SHA224";
        case HashAlgorithm::SHA256: return "SHA256";
        case HashAlgorithm::SHA384: return "SHA384";
        case HashAlgorithm::SHA512: return "SHA512";
    }
    return "SHA256";
}

const EVP_MD* hashAlgorithm(HashAlgorithm algorithm) {
    static const EVP_MD* sha224 = digest("SHA224");
    static const EVP_MD* sha384 = digest("SHA384");
    static const EVP_MD* sha512 = digest("SHA512");
    switch (algorithm) {
        case HashAlgorithm::MD5: return md5Algorithm();
        case HashAlgorithm::SHA1: return sha1Algorithm();
        case HashAlgorithm::SHA224: return sha224;
        case HashAlgorithm::SHA256: return sha256Algorithm();
        case HashAlgorithm::SHA384: return sha384;
        case HashAlgorithm::SHA512: return sha512;
    }
    return sha256Algorithm();
}

const EVP_CIPHER* aesGcmAlgorithm() {
    static const EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (!c) fatal("AES-256-GCM");
        return c;
    }();
    return cipher;
}

const EVP_CIPHER* aesCbcAlgorithm() {
    static const EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        if (!c) fatal("AES-256-CBC");
        return c;
    }();
    return cipher;
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* mac = [] {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!m) fatal("HMAC");
        return m;
    }();
    return mac;
}

Data oneShot(const EVP_MD* md, ByteView bytes) {
    Data out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr)) fatal("digest");
    out.resize(length);
    return out;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::optional<Data> aesCbc(bool encrypt, ByteView key, ByteView iv, ByteView input) {
    if (key.size() != 32 || iv.size() != 16) return std::nullopt;
    if (!encrypt && (input.empty() || input.size() % 16 != 0)) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fatal("EVP_CIPHER_CTX_new");
    if (!EVP_CipherInit_ex2(ctx.get(), aesCbcAlgorithm(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr)) {
        fatal("EVP_CipherInit_ex2");
    }
    Data out(input.size() + 16);
    int written = 0;
    int last = 0;
    // EVP_CipherUpdate takes an int length; larger inputs go in pieces.
    std::size_t offset = 0;
    std::size_t produced = 0;
    do {
        const std::size_t chunk = std::min<std::size_t>(input.size() - offset, 1 << 30);
        if (!EVP_CipherUpdate(ctx.get(), out.data() + produced, &written, input.data() + offset,
                              static_cast<int>(chunk))) {
            ERR_clear_error();
            return std::nullopt;
        }
        offset += chunk;
        produced += static_cast<std::size_t>(written);
    } while (offset < input.size());
    if (!EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &last)) {
        // Bad padding on decryption.
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(produced + static_cast<std::size_t>(last));
    return out;
}

// EVP_CipherUpdate takes an int length; larger inputs go in pieces. False on failure.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView input, std::size_t& produced) {
    std::size_t offset = 0;
    while (offset < input.size()) {
        const std::size_t chunk = std::min<std::size_t>(input.size() - offset, 1 << 30);
        int written = 0;
        if (!EVP_CipherUpdate(ctx, out ? out + produced : nullptr, &written, input.data() + offset,
                              static_cast<int>(chunk))) {
            return false;
        }
        offset += chunk;
        if (out) produced += static_cast<std::size_t>(written);
    }
    return true;
}

// One GCM pass; on opening `tag` is the expected tag, on sealing it receives the tag.
bool aesGcm(bool seal, ByteView key, ByteView nonce, ByteView input, ByteView associatedData, std::uint8_t* out,
            std::uint8_t* tag) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fatal("EVP_CIPHER_CTX_new");
    std::size_t produced = 0;
    std::size_t ignored = 0;
    int last = 0;
    bool ok = EVP_CipherInit_ex2(ctx.get(), aesGcmAlgorithm(), key.data(), nonce.data(), seal ? 1 : 0, nullptr) &&
              cipherUpdate(ctx.get(), nullptr, associatedData, ignored) &&
              cipherUpdate(ctx.get(), out, input, produced) &&
              (seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagLength, tag) == 1) &&
              EVP_CipherFinal_ex(ctx.get(), out + produced, &last) == 1 &&
              (!seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAeadTagLength, tag) == 1);
    ERR_clear_error();
    return ok;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Data md5(ByteView bytes) { return oneShot(md5Algorithm(), bytes); }
Data md5(std::string_view text) { return md5(bytesOf(text)); }
Data sha1(ByteView bytes) { return oneShot(sha1Algorithm(), bytes); }
Data sha1(std::string_view text) { return sha1(bytesOf(text)); }
Data sha256(ByteView bytes) { return oneShot(sha256Algorithm(), bytes); }
Data sha256(std::string_view text) { return sha256(bytesOf(text)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || !EVP_DigestInit_ex2(ctx_, sha256Algorithm(), nullptr)) fatal("SHA-256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Sha256::update(ByteView bytes) {
    if (!ctx_) fatal("SHA-256 update of a moved-from context");
    if (!EVP_DigestUpdate(ctx_, bytes.data(), bytes.size())) fatal("SHA-256 update");
}

Data Sha256::final() {
    if (!ctx_) fatal("SHA-256 final of a moved-from context");
    Data out(32);
    unsigned int length = 0;
    if (!EVP_DigestFinal_ex(ctx_, out.data(), &length)) fatal("SHA-256 final");
    if (!EVP_DigestInit_ex2(ctx_, sha256Algorithm(), nullptr)) fatal("SHA-256 init");
    out.resize(length);
    return out;
}

std::size_t digestLength(HashAlgorithm algorithm) {
    return static_cast<std::size_t>(EVP_MD_get_size(hashAlgorithm(algorithm)));
}

Data hmac(HashAlgorithm algorithm, ByteView key, ByteView data) {
    struct MacCtxFree {
        void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    };
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!ctx) fatal("EVP_MAC_CTX_new");
    std::string digestName = hashName(algorithm);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName.data(), 0),
        OSSL_PARAM_construct_end(),
    };
    // A zero-length key is legal HMAC; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t kNoKey = 0;
    const std::uint8_t* keyData = key.empty() ? &kNoKey : key.data();
    if (!EVP_MAC_init(ctx.get(), keyData, key.size(), params)) fatal("HMAC init");
    if (!EVP_MAC_update(ctx.get(), data.data(), data.size())) fatal("HMAC update");
    Data out(EVP_MAX_MD_SIZE);
    std::size_t length = 0;
    if (!EVP_MAC_final(ctx.get(), out.data(), &length, out.size())) fatal("HMAC final");
    out.resize(length);
    return out;
}

std::optional<Data> pbkdf2(HashAlgorithm algorithm, std::string_view password, ByteView salt, std::uint32_t iterations,
                           std::size_t length) {
    if (iterations == 0 || length == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) ||
        length > static_cast<std::size_t>(INT_MAX) || password.size() > static_cast<std::size_t>(INT_MAX) ||
        salt.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    static const std::uint8_t kNothing = 0;
    Data out(length);
    if (PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(), static_cast<int>(password.size()),
                          salt.empty() ? &kNothing : salt.data(), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), hashAlgorithm(algorithm), static_cast<int>(length),
                          out.data()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

std::optional<Data> aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
    return aesCbc(true, key, iv, plaintext);
}

std::optional<Data> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    return aesCbc(false, key, iv, ciphertext);
}

std::optional<Data> aeadSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView associatedData) {
    if (key.size() != kAeadKeyLength || nonce.size() != kAeadNonceLength) return std::nullopt;
    Data out(plaintext.size() + kAeadTagLength);
    if (!aesGcm(true, key, nonce, plaintext, associatedData, out.data(), out.data() + plaintext.size())) {
        fatal("AES-256-GCM seal");
    }
    return out;
}

std::optional<Data> aeadOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView associatedData) {
    if (key.size() != kAeadKeyLength || nonce.size() != kAeadNonceLength || sealed.size() < kAeadTagLength) {
        return std::nullopt;
    }
    const std::size_t cipherLength = sealed.size() - kAeadTagLength;
    std::uint8_t tag[kAeadTagLength];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(cipherLength), sealed.end(), tag);
    // One spare byte so an empty message still has a place to write to.
    Data plain(cipherLength + 1);
    if (!aesGcm(false, key, nonce, sealed.first(cipherLength), associatedData, plain.data(), tag)) {
        secureWipe(plain);
        return std::nullopt;
    }
    plain.resize(cipherLength);
    return plain;
}

void secureWipe(void* bytes, std::size_t count) {
    if (bytes && count) OPENSSL_cleanse(bytes, count);
}

std::string base64Encode(ByteView bytes, std::size_t lineLength, std::string_view separator) {
    std::string plain;
    plain.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        plain += kBase64Alphabet[(n >> 18) & 63];
        plain += kBase64Alphabet[(n >> 12) & 63];
        plain += kBase64Alphabet[(n >> 6) & 63];
        plain += kBase64Alphabet[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        plain += kBase64Alphabet[(n >> 18) & 63];
        plain += kBase64Alphabet[(n >> 12) & 63];
        plain += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
        plain += '=';
    }
    if (lineLength == 0 || plain.size() <= lineLength) return plain;

    std::string out;
    out.reserve(plain.size() + (plain.size() / lineLength) * separator.size());
    for (std::size_t at = 0; at < plain.size(); at += lineLength) {
        if (at) out += separator;
        out.append(plain, at, lineLength);
    }
    return out;
}

std::string base64Encode(std::string_view text, std::size_t lineLength, std::string_view separator) {
    return base64Encode(bytesOf(text), lineLength, separator);
}

std::optional<Data> base64Decode(std::string_view text) {
    Data out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int inGroup = 0;  // characters of the current group of four
    int padding = 0;  // "=" seen; only white space may follow the group they end
    for (unsigned char c : text) {
        if (ascii::isSpace(static_cast<char>(c))) continue;
        if (c == '=') {
            // "=" may stand only in the last two places of a group.
            if (inGroup < 2) return std::nullopt;
            ++padding;
            group <<= 6;
            if (++inGroup == 4) {
                out.push_back(static_cast<std::uint8_t>(group >> 16));
                if (padding == 1) out.push_back(static_cast<std::uint8_t>(group >> 8));
                inGroup = 0;
            }
            continue;
        }
        const int v = base64Value(c);
        if (v < 0 || padding) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++inGroup == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            inGroup = 0;
            group = 0;
        }
    }
    if (inGroup != 0) return std::nullopt;
    return out;
}

std::string hexEncode(ByteView bytes, HexCase letterCase) {
    const ascii::Case digits = letterCase == HexCase::Upper ? ascii::Case::kUpper : ascii::Case::kLower;
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += ascii::hexDigit(b >> 4, digits);
        out += ascii::hexDigit(b, digits);
    }
    return out;
}

std::optional<Data> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Data out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = ascii::hexValue(text[i]);
        const int lo = ascii::hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

void randomBytes(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(count, 1 << 20));
        if (RAND_bytes(out, chunk) != 1) fatal("RAND_bytes");
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

Data randomBytes(std::size_t count) {
    Data out(count);
    randomBytes(out.data(), count);
    return out;
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Uuid Uuid::random() {
    Bytes b;
    randomBytes(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

Uuid Uuid::nameBased(const Uuid& nameSpace, ByteView name) {
    struct MdCtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::uint8_t digestBytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx || !EVP_DigestInit_ex2(ctx.get(), sha1Algorithm(), nullptr) ||
        !EVP_DigestUpdate(ctx.get(), nameSpace.bytes_.data(), nameSpace.bytes_.size()) ||
        !EVP_DigestUpdate(ctx.get(), name.data(), name.size()) ||
        !EVP_DigestFinal_ex(ctx.get(), digestBytes, &length)) {
        fatal("SHA-1 of a UUID name");
    }
    Bytes b;
    std::copy(digestBytes, digestBytes + b.size(), b.begin());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes b;
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = ascii::hexValue(text[i]);
        const int lo = ascii::hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[at++] = static_cast<std::uint8_t>((hi << 4) | lo);
        i += 2;
    }
    return Uuid(b);
}

Uuid Uuid::dnsNamespace() {
    return Uuid(Bytes{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
}

Uuid Uuid::urlNamespace() {
    return Uuid(Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
}

std::string Uuid::toString(HexCase letterCase) const {
    const std::string hex = hexEncode(ByteView(bytes_), letterCase);
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).append(1, '-');
    out.append(hex, 8, 4).append(1, '-');
    out.append(hex, 12, 4).append(1, '-');
    out.append(hex, 16, 4).append(1, '-');
    out.append(hex, 20, 12);
    return out;
}

}  // namespace kavlo::crypto
