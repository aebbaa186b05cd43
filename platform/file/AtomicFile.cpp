#include "platform/file/AtomicFile.h"

#include "platform/file/UniqueFd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <mutex>

namespace kavlo {
namespace {

std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}

AtomicFile::FaultHook& hook() {
    static AtomicFile::FaultHook h;
    return h;
}

Error posixError(int err, const std::string& what, const std::string& path) {
    return Error::make(kPOSIXErrorDomain, err, "AtomicFile: " + what + " " + path + ": " + std::strerror(err));
}

using Fd = UniqueFd;

std::string randomSuffix() {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Only the name's uniqueness is at stake: O_EXCL still guards it.
        auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        for (auto& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

}  // namespace

void AtomicFile::setFaultHookForTesting(FaultHook h) {
    std::lock_guard lock(hookMutex());
    hook() = std::move(h);
}

OptError AtomicFile::write(const std::string& path, std::string_view bytes, mode_t mode) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return posixError(EISDIR, "write", path);

    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return posixError(errno, "open folder of", path);

    std::string tempName;
    Fd file;
    for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
        tempName = "." + name + ".tmp-" + randomSuffix();
        file.reset(::openat(dir.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0 && errno != EEXIST) return posixError(errno, "create temporary file for", path);
    }
    if (file.get() < 0) return posixError(EEXIST, "create temporary file for", path);
    std::string tempPath = folder + "/" + tempName;

    auto fail = [&](int err, const std::string& what) {
        file.reset();
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        return posixError(err, what, path);
    };
    // fchmod, not the open mode: the umask must not change what the caller asked for.
    if (::fchmod(file.get(), mode & 07777) != 0) return fail(errno, "set mode of");
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(file.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno, "write");
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(file.get()) != 0) return fail(errno, "sync");
    if (file.close() != 0) return fail(errno, "close");

    FaultHook h;
    {
        std::lock_guard lock(hookMutex());
        h = hook();
    }
    if (h && !h(path, tempPath)) return posixError(EINTR, "simulated crash before rename of", path);

    // renameat replaces a symbolic link at the name itself, never its target.
    if (::renameat(dir.get(), tempName.c_str(), dir.get(), name.c_str()) != 0) return fail(errno, "rename over");
    if (::fsync(dir.get()) != 0) return posixError(errno, "sync folder of", path);
    return std::nullopt;
}

OptError AtomicFile::read(const std::string& path, std::size_t maxBytes, std::string& out) {
    out.clear();
    // O_NONBLOCK so that a FIFO put at the name cannot hang the open.
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return posixError(errno, "open", path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return posixError(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) return posixError(EINVAL, "not a regular file:", path);
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) return posixError(EFBIG, "too large:", path);

    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            // The file grew since fstat: allow up to the cap, one byte more tells it went past.
            if (data.size() > maxBytes) break;
            data.resize(std::min(maxBytes + 1, data.size() * 2 + 4096));
        }
        ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return posixError(errno, "read", path);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maxBytes) return posixError(EFBIG, "too large:", path);
    data.resize(got);
    out = std::move(data);
    return std::nullopt;
}

}  // namespace kavlo
