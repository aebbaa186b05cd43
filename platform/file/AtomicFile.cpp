#include "platform/file/AtomicFile.h"

#include "platform/base/Mutex.h"
#include "platform/file/AtomicFileWriter.h"
#include "platform/file/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavlo {
namespace {

struct Hook {
    Mutex mutex;
    AtomicFile::FaultHook hook GUARDED_BY(mutex);
};

Hook& faultHook() {
    static Hook h;
    return h;
}

Error posixError(int err, const std::string& what, const std::string& path) {
    return Error::make(kPOSIXErrorDomain, err, "AtomicFile: " + what + " " + path + ": " + std::strerror(err));
}

using Fd = UniqueFd;

}  // namespace

void AtomicFile::setFaultHookForTesting(FaultHook h) {
    Hook& hook = faultHook();
    MutexLock lock(hook.mutex);
    hook.hook = std::move(h);
}

OptError AtomicFile::write(const std::string& path, std::string_view bytes, mode_t mode) {
    OptError error;
    auto writer = AtomicFileWriter::create(path, mode, &error);
    if (!writer) return error;
    if (auto appendError = writer->append(bytes)) return appendError;
    FaultHook h;
    {
        Hook& hook = faultHook();
        MutexLock lock(hook.mutex);
        h = hook.hook;
    }
    if (!h) return writer->commit();
    return writer->commit([&](const std::string& tempPath) { return h(path, tempPath); });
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
