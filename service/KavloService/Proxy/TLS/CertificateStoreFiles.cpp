#include "service/KavloService/Proxy/TLS/CertificateStoreFiles.h"

#include "platform/crypto/Crypto.h"

namespace kavlo::certstorefiles {

namespace {

constexpr char kSealMagic[4] = {'K', 'V', 'I', '1'};

std::string_view textOf(const Data& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

}  // namespace

std::optional<std::string> sealIdentity(const Data& fileKey, std::string_view fileName, std::string_view plain) {
    if (fileKey.size() != crypto::kAeadKeyLength) return std::nullopt;
    Data nonce = crypto::randomBytes(crypto::kAeadNonceLength);
    auto sealed = crypto::aeadSeal(fileKey, nonce, crypto::bytesOf(plain), crypto::bytesOf(fileName));
    if (!sealed) return std::nullopt;
    std::string out(kSealMagic, sizeof kSealMagic);
    out.append(nonce.begin(), nonce.end());
    out.append(sealed->begin(), sealed->end());
    return out;
}

Unsealed unsealIdentity(const Data& fileKey, std::string_view fileName, std::string_view file, std::string& plain) {
    plain.clear();
    if (fileKey.size() != crypto::kAeadKeyLength) return Unsealed::noKey;
    const std::size_t header = sizeof kSealMagic + crypto::kAeadNonceLength;
    if (file.size() < header + crypto::kAeadTagLength ||
        file.compare(0, sizeof kSealMagic, kSealMagic, sizeof kSealMagic) != 0) {
        return Unsealed::notAnIdentityFile;
    }
    const crypto::ByteView bytes = crypto::bytesOf(file);
    auto opened = crypto::aeadOpen(fileKey, bytes.subspan(sizeof kSealMagic, crypto::kAeadNonceLength),
                                   bytes.subspan(header), crypto::bytesOf(fileName));
    if (!opened) return Unsealed::notAuthentic;
    plain.assign(opened->begin(), opened->end());
    crypto::secureWipe(*opened);
    return Unsealed::opened;
}

StoredIdentity identityFromPem(std::string_view pem) {
    return StoredIdentity{tls::PrivateKey::fromPem(pem), tls::Certificate::fromPem(pem)};
}

StoredRoot rootFromItems(const std::vector<SecureItem>& items) {
    StoredRoot root;
    for (const auto& item : items) {
        if (item.account == kRootKeyAccount) root.key = tls::PrivateKey::fromPem(textOf(item.data));
        if (item.account == kRootCertificateAccount) root.certificate = tls::Certificate::fromPem(textOf(item.data));
        if (item.account == kFileKeyAccount && item.data.size() == crypto::kAeadKeyLength) root.fileKey = item.data;
    }
    return root;
}

}  // namespace kavlo::certstorefiles
