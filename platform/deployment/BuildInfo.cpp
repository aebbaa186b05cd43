#include "platform/deployment/BuildInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

#ifndef KAVLO_SHORT_VERSION
#error "KAVLO_SHORT_VERSION comes from the build"
#endif
#ifndef KAVLO_PACKAGE_VERSION
#error "KAVLO_PACKAGE_VERSION comes from the build"
#endif

namespace kavlo {

std::string BuildInfo::shortVersion() { return KAVLO_SHORT_VERSION; }
std::string BuildInfo::packageVersion() { return KAVLO_PACKAGE_VERSION; }

namespace {

std::string hashOwnExecutable() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log::error("BuildIdentity: cannot open /proc/self/exe: ", std::strerror(errno));
        return {};
    }
    crypto::Sha256 digest;
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            log::error("BuildIdentity: cannot read /proc/self/exe: ", std::strerror(errno));
            ::close(fd);
            return {};
        }
        digest.update(crypto::ByteView(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return crypto::hexEncode(digest.final(), crypto::HexCase::Upper);
}

}  // namespace

const std::string& BuildIdentity::uniqueId() {
    static const std::string id = hashOwnExecutable();
    return id;
}

}  // namespace kavlo
