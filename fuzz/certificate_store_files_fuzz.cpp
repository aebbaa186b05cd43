// The certificate store's files read back: an identity file of any bytes, a stored identity
// damaged by the fuzzer (bytes set, flipped, inserted, cut short), a correctly sealed file of the
// fuzzer's text, and root key file items of the fuzzer's accounts and bytes. Only an unchanged
// file under its own name opens, and it gives back exactly what was sealed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "service/KavloService/Proxy/TLS/CertificateStoreFiles.h"

using namespace kavlo;
namespace files = kavlo::certstorefiles;

namespace {

constexpr std::string_view kName = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.identity";

struct Fixture {
    Data fileKey = crypto::randomBytes(32);
    std::string pem;
    std::string sealed;

    Fixture() {
        tls::PrivateKey key = tls::PrivateKey::generateRsa(1024);
        if (!key) std::abort();
        pem = key.pem();
        auto out = files::sealIdentity(fileKey, kName, pem);
        if (!out) std::abort();
        sealed = *out;
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

std::string damaged(std::string bytes, const std::uint8_t* ops, std::size_t size) {
    for (std::size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        const std::size_t at = static_cast<std::size_t>(ops[i + 1] << 8 | ops[i + 2]);
        const char value = static_cast<char>(ops[i + 3]);
        switch (ops[i] % 4) {
            case 0:
                if (!bytes.empty()) bytes[at % bytes.size()] = value;
                break;
            case 1:
                if (!bytes.empty()) bytes[at % bytes.size()] ^= static_cast<char>(value | 1);
                break;
            case 2: bytes.resize(at % (bytes.size() + 1)); break;
            default: bytes.insert(at % (bytes.size() + 1), 1, value); break;
        }
    }
    return bytes;
}

std::string_view take(std::string_view& rest) {
    const auto nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Fixture& f = fixture();
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string plain;
    switch (data[0] % 4) {
        case 0: {  // any bytes as a file: never opens without the key
            if (files::unsealIdentity(f.fileKey, kName, rest, plain) == files::Unsealed::opened) std::abort();
            break;
        }
        case 1: {  // a stored identity, damaged, or read under another name
            const std::string bytes = damaged(f.sealed, data + 1, size - 1);
            const bool renamed = data[0] & 4;
            const std::string name = renamed ? std::string(kName) + "x" : std::string(kName);
            const auto result = files::unsealIdentity(f.fileKey, name, bytes, plain);
            const bool same = bytes == f.sealed && !renamed;
            if ((result == files::Unsealed::opened) != same) std::abort();
            if (same && (plain != f.pem || !files::identityFromPem(plain).key)) std::abort();
            break;
        }
        case 2: {  // the fuzzer's text sealed as an identity: read back as it was
            auto sealed = files::sealIdentity(f.fileKey, kName, rest);
            if (!sealed || files::unsealIdentity(f.fileKey, kName, *sealed, plain) != files::Unsealed::opened) {
                std::abort();
            }
            if (plain != rest) std::abort();
            auto identity = files::identityFromPem(plain);
            if (identity.certificate && identity.key) (void)identity.certificate.matchesKey(identity.key);
            if (identity.certificate) (void)identity.certificate.matchesHost("example.com");
            break;
        }
        default: {  // root key file items: account, then data, each up to a NUL
            std::vector<SecureItem> items;
            std::string_view text = rest;
            while (!text.empty() && items.size() < 8) {
                std::string account(take(text));
                std::string_view bytes = take(text);
                items.push_back({std::move(account), Data(bytes.begin(), bytes.end())});
            }
            auto root = files::rootFromItems(items);
            if (!root.fileKey.empty() && root.fileKey.size() != 32) std::abort();
            if (root.certificate && root.key) (void)root.certificate.matchesKey(root.key);
            break;
        }
    }
    return 0;
}
