#include "platform/file/AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace kavlo {
namespace {

Error posixError(int err, const std::string& what, const std::string& path) {
    return Error::make(kPOSIXErrorDomain, err, "AtomicFile: " + what + " " + path + ": " + std::strerror(err));
}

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

std::unique_ptr<AtomicFileWriter> AtomicFileWriter::create(const std::string& path, mode_t mode, OptError* error) {
    std::unique_ptr<AtomicFileWriter> w(new AtomicFileWriter());
    const auto slash = path.rfind('/');
    w->path_ = path;
    w->folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    w->name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    w->mode_ = mode & 07777;
    auto refuse = [&](int err, const char* what) {
        if (error) *error = posixError(err, what, path);
        return nullptr;
    };
    if (w->name_.empty() || w->name_ == "." || w->name_ == "..") return refuse(EISDIR, "write");

    w->dir_.reset(::open(w->folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!w->dir_.ok()) return refuse(errno, "open folder of");
    for (int attempt = 0; attempt < 100 && !w->file_.ok(); ++attempt) {
        w->tempName_ = "." + w->name_ + ".tmp-" + randomSuffix();
        w->file_.reset(
            ::openat(w->dir_.get(), w->tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!w->file_.ok() && errno != EEXIST) return refuse(errno, "create temporary file for");
    }
    if (!w->file_.ok()) return refuse(EEXIST, "create temporary file for");
    w->open_ = true;
    return w;
}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

std::string AtomicFileWriter::tempPath() const { return open_ ? folder_ + "/" + tempName_ : std::string(); }

Error AtomicFileWriter::fail(int err, const std::string& what) {
    discard();
    return posixError(err, what, path_);
}

OptError AtomicFileWriter::append(std::string_view bytes) {
    if (!open_) return posixError(EBADF, "append to", path_);
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno, "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

OptError AtomicFileWriter::commit() { return commit(nullptr); }

OptError AtomicFileWriter::commit(const BeforeRename& beforeRename) {
    if (!open_) return posixError(EBADF, "commit", path_);
    // fchmod, not the open mode: the umask must not change what the caller asked for.
    if (::fchmod(file_.get(), mode_) != 0) return fail(errno, "set mode of");
    if (::fsync(file_.get()) != 0) return fail(errno, "sync");
    if (file_.close() != 0) return fail(errno, "close");
    if (beforeRename && !beforeRename(tempPath())) {
        // Left as a crash would leave it: the temporary file is not removed.
        open_ = false;
        tempName_.clear();
        dir_.reset();
        return posixError(EINTR, "simulated crash before rename of", path_);
    }
    // renameat replaces a symbolic link at the name itself, never its target.
    if (::renameat(dir_.get(), tempName_.c_str(), dir_.get(), name_.c_str()) != 0) return fail(errno, "rename over");
    open_ = false;
    tempName_.clear();
    const int syncResult = ::fsync(dir_.get());
    const int syncErrno = errno;
    dir_.reset();
    if (syncResult != 0) return posixError(syncErrno, "sync folder of", path_);
    return std::nullopt;
}

void AtomicFileWriter::discard() {
    if (!open_) return;
    open_ = false;
    file_.reset();
    ::unlinkat(dir_.get(), tempName_.c_str(), 0);
    tempName_.clear();
    dir_.reset();
}

}  // namespace kavlo
