// The secure store file read back as the service reads it at start, from a real file on disk:
// either a store of known items corrupted by the fuzzer (bytes set, flipped, inserted, the file
// cut short), or a correctly sealed file whose items are the fuzzer's bytes. A file that does not
// authenticate is never read as items: it is moved aside and the store opens empty. Items that
// read back are exactly what was sealed, and go through the service's reading of its secure
// dictionary.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"
#include "platform/securestore/SecureItemFile.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/SecureItemsDictionary.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "fuzz-store-password";
constexpr std::uint32_t kIterations = 1000;

struct Fixture {
    std::string folder;
    std::string path;
    std::string original;  // the known items' file as written
    std::vector<SecureItem> items;
    Data salt;
    Data key;

    Fixture() {
        // tmpfs where there is one: the target writes a file per run.
        const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/secure_store_fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern + "/Keychains";
        path = folder + "/KavloService.sdata.keychain";
        Dictionary user;
        user.emplace("KavloUser", Value(Dictionary{{"uid", Value(std::int64_t{1001})}, {"profile", Value("Kids")}}));
        items = {{"Entry0", toData(PropertyList::toXML(Value(user)))},
                 {"Entry1", toData(std::string("not a property list"))},
                 {"", {}}};
        SecureItemFileOptions options;
        options.iterations = kIterations;
        auto file = SecureItemFile::open(path, kPassword, nullptr, options);
        if (!file || file->unlock(kPassword) || file->replaceAllItems(items)) std::abort();
        original = read();
        // The header's salt, for sealing files of the fuzzer's items under the same password.
        salt.assign(original.begin() + 10, original.begin() + 26);
        auto derived = crypto::pbkdf2(crypto::HashAlgorithm::SHA256, kPassword, salt, kIterations, 32);
        if (!derived) std::abort();
        key = *derived;
    }

    ~Fixture() {
        std::error_code ec;
        fs::remove_all(fs::path(folder).parent_path(), ec);
    }

    static Fixture& instance() {
        static Fixture fixture;
        return fixture;
    }

    std::string read() const {
        std::string bytes;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return bytes;
    }

    void write(const std::string& bytes) const {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        ::close(fd);
    }

    // What the store writes for `plain`: header, tag, ciphertext.
    std::string sealed(const std::uint8_t* plain, std::size_t size) const {
        std::string header = original.substr(0, 26);
        Data nonce = crypto::randomBytes(12);
        header.append(nonce.begin(), nonce.end());
        auto out = crypto::aeadSeal(key, nonce, crypto::ByteView(plain, size), crypto::bytesOf(header));
        if (!out) std::abort();
        std::string file = header;
        file.append(out->end() - 16, out->end());
        file.append(out->begin(), out->end() - 16);
        return file;
    }

    void removeSetAside() const {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().find(".corrupt-") != std::string::npos) fs::remove(it->path(), ec);
        }
    }
};

std::string encoded(const std::vector<SecureItem>& items) {
    auto put = [](std::string& out, std::size_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    std::string out;
    put(out, items.size());
    for (const auto& item : items) {
        put(out, item.account.size());
        out += item.account;
        put(out, item.data.size());
        out.append(item.data.begin(), item.data.end());
    }
    return out;
}

std::string corrupted(const std::string& original, const std::uint8_t* ops, std::size_t size) {
    std::string bytes = original;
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every damaged file is logged as set aside; the runs would spend their time writing that.
    log::setMask(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Fixture& f = Fixture::instance();
    const bool sealedItems = data[0] & 1;
    const std::string bytes = sealedItems ? f.sealed(data + 1, size - 1) : corrupted(f.original, data + 1, size - 1);
    f.write(bytes);

    SecureItemFileOptions options;
    options.iterations = kIterations;
    OptError error;
    auto file = SecureItemFile::open(f.path, kPassword, &error, options);
    if (!file || file->unlock(kPassword)) std::abort();
    std::vector<SecureItem> items;
    if (file->readItems(items)) std::abort();

    if (file->wasSetAside()) {
        // Never read as items, and kept for a look, not overwritten.
        if (!items.empty() || fs::exists(f.path) || !fs::exists(file->setAsidePath())) std::abort();
        if (!sealedItems && bytes == f.original) std::abort();
        f.removeSetAside();
    } else {
        if (file->openState() != SecureItemFile::OpenState::Existing) std::abort();
        if (sealedItems ? encoded(items) != std::string(data + 1, data + size)
                        : (bytes != f.original || items != f.items)) {
            std::abort();
        }
    }
    (void)dictionaryFromSecureItems(items);
    return 0;
}
