#include "platform/securestore/SecureItemFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/crypto/Crypto.h"
#include "platform/file/AtomicFile.h"
#include "platform/log/Log.h"

namespace kavlo {
namespace {

// Layout: magic(4) version(1) kdf(1) iterations(4, big-endian) salt(16) nonce(12) tag(16)
// ciphertext. Everything before the tag is authenticated as associated data, so a changed
// header fails like a changed ciphertext.
constexpr char kMagic[4] = {'K', 'V', 'S', 'I'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kKdfPbkdf2Sha256 = 1;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSaltOffset = 10;
constexpr std::size_t kNonceOffset = kSaltOffset + kSaltSize;
constexpr std::size_t kTagOffset = kNonceOffset + kNonceSize;
constexpr std::size_t kHeaderSize = kTagOffset + kTagSize;
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;
constexpr std::uint32_t kMinIterations = 1000;
// Ten times the default. The count is read before the file authenticates, so a damaged one
// must not hold the start up for long deriving a key that cannot open it.
constexpr std::uint32_t kMaxIterations = 2100000;

Error posixError(int err, const std::string& what) {
    return Error::make(kPOSIXErrorDomain, err, "SecureItemFile: " + what + ": " + std::strerror(err));
}

Error fileError(int code, const std::string& text) {
    return Error::make(kSecureItemFileErrorDomain, code, "SecureItemFile: " + text);
}

void putU32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t getU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file's folder is 0700 and a real folder; the folders above it are made 0755 when missing.
OptError prepareFolder(const std::string& folder) {
    std::string::size_type pos = 0;
    while ((pos = folder.find('/', pos + 1)) != std::string::npos) {
        std::string parent = folder.substr(0, pos);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return posixError(errno, "make folder " + parent);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return posixError(errno, "make folder " + folder);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return posixError(errno, "stat folder " + folder);
    if (!S_ISDIR(st.st_mode)) return posixError(ENOTDIR, "not a folder: " + folder);
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return posixError(errno, "restrict folder " + folder);
    }
    return std::nullopt;
}

// Temporary files left by a write that a crash cut short.
void removeStaleTemporaries(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::string prefix = "." + name + ".tmp-";
    while (dirent* entry = ::readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName.compare(0, prefix.size(), prefix) == 0) ::unlinkat(::dirfd(dir), entryName.c_str(), 0);
    }
    ::closedir(dir);
}

bool deriveKey(std::string_view password, const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
               std::vector<std::uint8_t>& key) {
    auto derived = crypto::pbkdf2(crypto::HashAlgorithm::SHA256, password, salt, iterations, kKeySize);
    if (!derived) return false;
    key = std::move(*derived);
    return true;
}

std::vector<std::uint8_t> passwordCheckOf(std::string_view password, const std::vector<std::uint8_t>& salt) {
    Data mac = crypto::hmacSha256(crypto::ByteView(salt.data(), salt.size()), crypto::bytesOf(password));
    return std::vector<std::uint8_t>(mac.begin(), mac.end());
}

std::string encodeItems(const std::vector<SecureItem>& items) {
    std::string out;
    putU32(out, static_cast<std::uint32_t>(items.size()));
    for (const SecureItem& item : items) {
        putU32(out, static_cast<std::uint32_t>(item.account.size()));
        out += item.account;
        putU32(out, static_cast<std::uint32_t>(item.data.size()));
        out.append(reinterpret_cast<const char*>(item.data.data()), item.data.size());
    }
    return out;
}

bool decodeItems(const std::vector<std::uint8_t>& bytes, std::vector<SecureItem>& items) {
    std::size_t pos = 0;
    auto take = [&](std::size_t n) -> const std::uint8_t* {
        if (bytes.size() - pos < n) return nullptr;
        const std::uint8_t* p = bytes.data() + pos;
        pos += n;
        return p;
    };
    const std::uint8_t* p = take(4);
    if (!p) return false;
    std::uint32_t count = getU32(p);
    items.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        SecureItem item;
        if (!(p = take(4))) return false;
        std::uint32_t accountSize = getU32(p);
        if (!(p = take(accountSize))) return false;
        item.account.assign(reinterpret_cast<const char*>(p), accountSize);
        if (!(p = take(4))) return false;
        std::uint32_t dataSize = getU32(p);
        if (!(p = take(dataSize))) return false;
        item.data.assign(p, p + dataSize);
        items.push_back(std::move(item));
    }
    return pos == bytes.size();
}

// Decrypts the body of a file whose header has been checked; false when it does not authenticate.
bool openSealed(const std::vector<std::uint8_t>& key, const std::string& file, std::vector<std::uint8_t>& plain) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    // The tag comes before the ciphertext in the file; the sealed form wants it after.
    std::vector<std::uint8_t> sealed(bytes + kHeaderSize, bytes + file.size());
    sealed.insert(sealed.end(), bytes + kTagOffset, bytes + kHeaderSize);
    auto opened = crypto::aeadOpen(key, crypto::ByteView(bytes + kNonceOffset, kNonceSize), sealed,
                                   crypto::ByteView(bytes, kTagOffset));
    if (!opened) return false;
    plain = std::move(*opened);
    return true;
}

bool seal(const std::vector<std::uint8_t>& key, const std::string& header, const std::string& plain,
          std::string& file) {
    const auto* nonce = reinterpret_cast<const std::uint8_t*>(header.data()) + kNonceOffset;
    auto sealed =
        crypto::aeadSeal(key, crypto::ByteView(nonce, kNonceSize), crypto::bytesOf(plain), crypto::bytesOf(header));
    if (!sealed) return false;
    const std::size_t cipherSize = sealed->size() - kTagSize;
    file = header;
    file.append(reinterpret_cast<const char*>(sealed->data()) + cipherSize, kTagSize);
    file.append(reinterpret_cast<const char*>(sealed->data()), cipherSize);
    return true;
}

// Header fields of a file; false when the bytes are not one of our files.
bool parseHeader(const std::string& file, std::uint32_t& iterations, std::vector<std::uint8_t>& salt) {
    if (file.size() < kHeaderSize || file.size() - kHeaderSize < 4) return false;
    const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
    if (std::memcmp(b, kMagic, sizeof kMagic) != 0 || b[4] != kVersion || b[5] != kKdfPbkdf2Sha256) return false;
    iterations = getU32(b + 6);
    if (iterations < kMinIterations || iterations > kMaxIterations) return false;
    salt.assign(b + kSaltOffset, b + kSaltOffset + kSaltSize);
    return true;
}

}  // namespace

std::unique_ptr<SecureItemFile> SecureItemFile::open(const std::string& path, std::string_view password,
                                                     OptError* error, SecureItemFileOptions options) {
    auto fail = [error](Error e) -> std::unique_ptr<SecureItemFile> {
        if (error) *error = std::move(e);
        return nullptr;
    };
    if (error) error->reset();
    std::string folder = folderOf(path);
    if (auto e = prepareFolder(folder)) return fail(std::move(*e));
    removeStaleTemporaries(folder, nameOf(path));

    std::unique_ptr<SecureItemFile> f(new SecureItemFile());
    f->path_ = path;
    f->clock_ = options.clock ? std::move(options.clock) : Clock::system();
    MutexLock lock(f->mutex_);  // nobody else has it yet; held so the fields are set as everywhere else

    std::string bytes;
    OptError readError = AtomicFile::read(path, kMaxFileBytes, bytes);
    bool missing = readError && readError->domain == kPOSIXErrorDomain && readError->code == ENOENT;
    if (readError && !missing) return fail(std::move(*readError));

    if (!missing) {
        std::uint32_t iterations = 0;
        std::vector<std::uint8_t> salt;
        bool authentic = parseHeader(bytes, iterations, salt);
        std::vector<std::uint8_t> key;
        if (authentic) {
            if (!deriveKey(password, salt, iterations, key)) return fail(fileError(0, "key derivation failed"));
            std::vector<std::uint8_t> plain;
            std::vector<SecureItem> items;
            authentic = openSealed(key, bytes, plain) && decodeItems(plain, items);
            crypto::secureWipe(plain.data(), plain.size());
        }
        if (authentic) {
            f->openState_ = OpenState::Existing;
            f->iterations_ = iterations;
            f->salt_ = std::move(salt);
            f->key_ = std::move(key);
            f->passwordCheck_ = passwordCheckOf(password, f->salt_);
            return f;
        }
        if (!key.empty()) crypto::secureWipe(key.data(), key.size());
        if (auto e = f->setAsideLocked()) return fail(std::move(*e));
    }

    // A new file: fresh salt, key derived from the password once.
    f->iterations_ = std::max(options.iterations, kMinIterations);
    f->iterations_ = std::min(f->iterations_, kMaxIterations);
    Data salt = crypto::randomBytes(kSaltSize);
    f->salt_.assign(salt.begin(), salt.end());
    if (!deriveKey(password, f->salt_, f->iterations_, f->key_)) return fail(fileError(0, "key derivation failed"));
    f->passwordCheck_ = passwordCheckOf(password, f->salt_);
    if (missing) {
        f->openState_ = OpenState::Created;
        // Like creating a keychain: the file exists from the start, holding no items.
        if (auto e = f->writeLocked({})) return fail(std::move(*e));
    } else {
        f->openState_ = OpenState::SetAside;
    }
    return f;
}

SecureItemFile::~SecureItemFile() {
    if (!key_.empty()) crypto::secureWipe(key_.data(), key_.size());
}

SecureItemFile::OpenState SecureItemFile::openState() const {
    MutexLock lock(mutex_);
    return openState_;
}

std::string SecureItemFile::setAsidePath() const {
    MutexLock lock(mutex_);
    return setAsidePath_;
}

OptError SecureItemFile::unlock(std::string_view password) {
    MutexLock lock(mutex_);
    std::vector<std::uint8_t> check = passwordCheckOf(password, salt_);
    if (!crypto::constantTimeEquals(crypto::ByteView(check.data(), check.size()),
                                    crypto::ByteView(passwordCheck_.data(), passwordCheck_.size()))) {
        return fileError(secureitemfile::kWrongPassword, "wrong password for " + path_);
    }
    locked_ = false;
    return std::nullopt;
}

void SecureItemFile::lock() {
    MutexLock lock(mutex_);
    locked_ = true;
}

bool SecureItemFile::isLocked() const {
    MutexLock lock(mutex_);
    return locked_;
}

OptError SecureItemFile::readItems(std::vector<SecureItem>& out) {
    out.clear();
    MutexLock lock(mutex_);
    if (locked_) return fileError(secureitemfile::kLocked, "locked: " + path_);
    std::string bytes;
    OptError readError = AtomicFile::read(path_, kMaxFileBytes, bytes);
    if (readError) {
        if (readError->domain == kPOSIXErrorDomain && readError->code == ENOENT) return std::nullopt;
        return readError;
    }
    std::uint32_t iterations = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> plain;
    bool authentic = parseHeader(bytes, iterations, salt) && iterations == iterations_ && salt == salt_ &&
                     openSealed(key_, bytes, plain) && decodeItems(plain, out);
    if (!plain.empty()) crypto::secureWipe(plain.data(), plain.size());
    if (authentic) return std::nullopt;
    out.clear();
    if (auto e = setAsideLocked()) return e;
    return fileError(secureitemfile::kAuthenticationFailed, "failed authentication, moved aside to " + setAsidePath_);
}

OptError SecureItemFile::replaceAllItems(const std::vector<SecureItem>& items) {
    MutexLock lock(mutex_);
    if (locked_) return fileError(secureitemfile::kLocked, "locked: " + path_);
    return writeLocked(items);
}

OptError SecureItemFile::writeLocked(const std::vector<SecureItem>& items) {
    std::string plain = encodeItems(items);
    if (plain.size() + kHeaderSize > kMaxFileBytes) {
        crypto::secureWipe(plain.data(), plain.size());
        return fileError(secureitemfile::kTooLarge, "items too large for " + path_);
    }
    std::string header(kMagic, sizeof kMagic);
    header.push_back(static_cast<char>(kVersion));
    header.push_back(static_cast<char>(kKdfPbkdf2Sha256));
    putU32(header, iterations_);
    header.append(reinterpret_cast<const char*>(salt_.data()), salt_.size());
    // A fresh random nonce per write; the key stays for the life of the object.
    Data nonce = crypto::randomBytes(kNonceSize);
    header.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    std::string file;
    bool sealed = seal(key_, header, plain, file);
    crypto::secureWipe(plain.data(), plain.size());
    if (!sealed) return fileError(0, "encryption failed for " + path_);
    return AtomicFile::write(path_, file, 0600);
}

OptError SecureItemFile::setAsideLocked() {
    double now = clock_->wallNow();
    std::string base = path_ + ".corrupt-" + std::to_string(static_cast<long long>(std::floor(now)));
    std::string target = base;
    struct stat st {};
    for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n) target = base + "-" + std::to_string(n);
    if (::rename(path_.c_str(), target.c_str()) != 0) return posixError(errno, "move aside " + path_);
    log::error("SecureItemFile: ", path_, " failed authentication; moved aside to ", target);
    setAsidePath_ = target;
    openState_ = OpenState::SetAside;
    return std::nullopt;
}

}  // namespace kavlo
