#pragma once

// An encrypted file of (account, data) items, readable and writable by root only.
//
// The file lives in a 0700 folder and is 0600 itself. Its content is one AES-256-GCM message
// under a key derived from the password with PBKDF2-SHA256 once per open, so locking and
// unlocking are plain state changes and every write costs one encryption. A write replaces all
// items at once (temporary file, fsync, rename): a crash leaves either the old or the new items.
//
// A file that fails to authenticate (damaged, truncated, or made with another password) is never
// read as items: it is moved aside as NAME.corrupt-UNIXTIME, the object opens empty and reports
// `wasSetAside()`, and its next write makes a new file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"

namespace kavlo {

struct SecureItem {
    std::string account;
    Data data;
    friend bool operator==(const SecureItem&, const SecureItem&) = default;
};

struct SecureItemFileOptions {
    // PBKDF2 rounds for a new file; an existing file keeps the count in its header. At most
    // 2,100,000: a file whose header says more is set aside unread.
    std::uint32_t iterations = 210000;
    // Names the set-aside file; default Clock::system().
    ClockPtr clock;
};

inline constexpr const char* kSecureItemFileErrorDomain = "SecureItemFile";
namespace secureitemfile {
inline constexpr int kLocked = 1;                // read or write while locked
inline constexpr int kWrongPassword = 2;         // unlock with another password
inline constexpr int kAuthenticationFailed = 3;  // the file on disk did not authenticate
inline constexpr int kTooLarge = 4;              // items past the size limit
}  // namespace secureitemfile

class SecureItemFile {
public:
    enum class OpenState {
        Existing,  // an existing file authenticated
        Created,   // there was no file; an empty one was written
        SetAside,  // the file failed to authenticate and was moved aside; none written yet
    };

    // Opens the file at `path`, or creates it (and its folder, made 0700) when missing. Null
    // with `error` set when the file can be neither read nor created (a read error other than
    // a failed authentication, a folder that cannot be made). The object starts locked.
    static std::unique_ptr<SecureItemFile> open(const std::string& path, std::string_view password,
                                                OptError* error = nullptr, SecureItemFileOptions options = {});
    ~SecureItemFile();
    SecureItemFile(const SecureItemFile&) = delete;
    SecureItemFile& operator=(const SecureItemFile&) = delete;

    const std::string& path() const { return path_; }
    OpenState openState() const;
    bool wasSetAside() const { return openState() == OpenState::SetAside; }
    // Where a file that failed to authenticate was moved last (empty when none was).
    std::string setAsidePath() const;

    // Cheap: checks the password against the one the key was derived from.
    OptError unlock(std::string_view password);
    void lock();
    bool isLocked() const;

    // Every item, in the order of the last write; empty when nothing was written yet. A file
    // that no longer authenticates is moved aside and gives an error.
    OptError readItems(std::vector<SecureItem>& out);
    // Replaces all items in one atomic write.
    OptError replaceAllItems(const std::vector<SecureItem>& items);

private:
    SecureItemFile() = default;
    // Both with mutex_ held (or before the object is shared).
    OptError writeLocked(const std::vector<SecureItem>& items) REQUIRES(mutex_);
    OptError setAsideLocked() REQUIRES(mutex_);

    std::string path_;
    OpenState openState_ = OpenState::Existing;
    std::string setAsidePath_;
    ClockPtr clock_;

    mutable Mutex mutex_;
    bool locked_ GUARDED_BY(mutex_) = true;
    std::uint32_t iterations_ GUARDED_BY(mutex_) = 0;
    std::vector<std::uint8_t> salt_ GUARDED_BY(mutex_);
    std::vector<std::uint8_t> key_ GUARDED_BY(mutex_);            // 32 bytes, wiped on destruction
    std::vector<std::uint8_t> passwordCheck_ GUARDED_BY(mutex_);  // keyed digest of the password, for unlock()
};

}  // namespace kavlo
