#include "platform/redirect/KernelControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto/Crypto.h"
#include "platform/deployment/Deployment.h"

namespace kavlo {

namespace kext {

void putU32(Data& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t getU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

namespace {

void putI32(Data& out, std::int32_t v) { putU32(out, static_cast<std::uint32_t>(v)); }
std::int32_t getI32(const std::uint8_t* p) { return static_cast<std::int32_t>(getU32(p)); }

Data entryBytes(const std::vector<Entry>& entries) {
    Data out;
    out.reserve(entries.size() * kEntryLength);
    for (const auto& e : entries) {
        putI32(out, e.first);
        putI32(out, e.second);
        putI32(out, e.third);
    }
    return out;
}

Data digestOver(ByteView entryArea, std::string_view constant, std::uint32_t counter) {
    // Only the entries before the first one whose first number is -1 count.
    std::size_t covered = 0;
    while (covered + kEntryLength <= entryArea.size() && getI32(entryArea.data() + covered) != -1) {
        covered += kEntryLength;
    }
    crypto::Sha256 sha;
    sha.update(entryArea.first(covered));
    sha.update(constant);
    Data c = encodeCounter(counter);
    sha.update(ByteView(c));
    return sha.final();
}

}  // namespace

Data encodeCounter(std::uint32_t counter) {
    Data out;
    putU32(out, counter);
    return out;
}

std::optional<std::uint32_t> decodeCounter(ByteView bytes) {
    if (bytes.size() != 4) return std::nullopt;
    return getU32(bytes.data());
}

Data commandDigest(const std::vector<Entry>& entries, std::string_view constant, std::uint32_t counter) {
    Data area = entryBytes(entries);
    return digestOver(ByteView(area), constant, counter);
}

Data commandBlock(const std::vector<Entry>& entries, std::string_view constant, std::uint32_t counter) {
    Data area = entryBytes(entries);
    Data block = digestOver(ByteView(area), constant, counter);
    block.insert(block.end(), area.begin(), area.end());
    putI32(block, -1);
    putU32(block, 0);
    putU32(block, 0);
    return block;
}

std::optional<ParsedBlock> parseCommandBlock(ByteView block, std::string_view constant, std::uint32_t counter) {
    if (block.size() < kDigestLength + kTerminatorLength) return std::nullopt;
    if ((block.size() - kDigestLength - kTerminatorLength) % kEntryLength != 0) return std::nullopt;
    ByteView area = block.subspan(kDigestLength, block.size() - kDigestLength - kTerminatorLength);
    const std::uint8_t* term = block.data() + block.size() - kTerminatorLength;
    if (getI32(term) != -1 || getU32(term + 4) != 0 || getU32(term + 8) != 0) return std::nullopt;

    ParsedBlock parsed;
    for (std::size_t off = 0; off < area.size(); off += kEntryLength) {
        const std::uint8_t* p = area.data() + off;
        if (getI32(p) == -1) break;
        parsed.entries.push_back({getI32(p), getI32(p + 4), getI32(p + 8)});
    }
    Data expected = digestOver(area, constant, counter);
    // Constant-time comparison: the digest proves knowledge of the constant.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < kDigestLength; ++i) diff |= static_cast<unsigned char>(expected[i] ^ block[i]);
    parsed.digestValid = diff == 0;
    return parsed;
}

std::string StatusRecord::versionText() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Data StatusRecord::encode() const {
    Data out;
    putI32(out, major);
    putI32(out, minor);
    putI32(out, patch);
    return out;
}

std::optional<StatusRecord> StatusRecord::decode(ByteView bytes) {
    if (bytes.size() != kStatusRecordLength) return std::nullopt;
    return StatusRecord{getI32(bytes.data()), getI32(bytes.data() + 4), getI32(bytes.data() + 8)};
}

Data PeerHeader::encode() const {
    Data out;
    putI32(out, pid);
    putU32(out, magic);
    putI32(out, uid);
    putU32(out, destination);
    return out;
}

std::optional<PeerHeader> PeerHeader::decode(ByteView bytes) {
    if (bytes.size() != kPeerHeaderLength) return std::nullopt;
    const std::uint8_t* p = bytes.data();
    return PeerHeader{getI32(p), getU32(p + 4), getI32(p + 8), getU32(p + 12)};
}

}  // namespace kext

namespace {

Error controlError(KernelControl::ErrorCode code, std::string message) {
    return Error::make(kKernelControlErrorDomain, code, std::move(message));
}

Data pathRequest(kext::Operation op, std::string_view path) {
    Data request;
    kext::putU32(request, op);
    request.insert(request.end(), path.begin(), path.end());
    return request;
}

}  // namespace

KernelControl::KernelControl(KernelControlOptions options) : options_(std::move(options)) {}

KernelControlOptions KernelControl::optionsFrom(const Deployment& deployment) {
    KernelControlOptions options;
    options.socketPath = deployment.get("KAVLO_KEXT_SOCKET", options.socketPath);
    return options;
}

KernelControl::~KernelControl() { close(); }

int KernelControl::makeSocket(OptError* error) const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof addr.sun_path) {
        if (error) *error = controlError(kSocketFailed, "control socket path unusable");
        return -1;
    }
    std::memcpy(addr.sun_path, options_.socketPath.data(), options_.socketPath.size());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = controlError(kSocketFailed, std::string("socket: ") + std::strerror(errno));
        return -1;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.timeoutSeconds);
    tv.tv_usec = static_cast<suseconds_t>((options_.timeoutSeconds - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        if (error) *error = controlError(kSocketFailed, options_.socketPath + ": " + std::strerror(e));
        return -1;
    }
    return fd;
}

OptError KernelControl::exchange(int fd, const Data& request, std::int32_t& status, Data& reply) const {
    ssize_t sent;
    do {
        sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.size())) {
        return controlError(kBadReply, std::string("send: ") + std::strerror(sent < 0 ? errno : EMSGSIZE));
    }
    Data buffer(kext::kMaxMessage);
    ssize_t got;
    do {
        got = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return controlError(kBadReply, std::string("recv: ") + std::strerror(errno));
    if (got < 4) return controlError(kBadReply, got == 0 ? "peer closed the connection" : "short reply");
    status = static_cast<std::int32_t>(kext::getU32(buffer.data()));
    reply.assign(buffer.begin() + 4, buffer.begin() + got);
    return std::nullopt;
}

OptError KernelControl::open() {
    close();
    OptError error;
    fd_ = makeSocket(&error);
    return error;
}

std::optional<std::uint32_t> KernelControl::controlId(std::string_view name, OptError* error) {
    auto fail = [&](Error e) -> std::optional<std::uint32_t> {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    if (fd_ < 0) return fail(controlError(kNotConnected, "control socket not open"));
    if (name.size() > kext::kControlNameLength) return fail(controlError(kInvalidArgument, "control name too long"));
    Data request;
    kext::putU32(request, kext::kOpControlInfo);
    Data field(kext::kControlNameLength, 0);
    std::memcpy(field.data(), name.data(), name.size());
    request.insert(request.end(), field.begin(), field.end());
    std::int32_t status = 0;
    Data reply;
    if (auto e = exchange(fd_, request, status, reply)) return fail(*e);
    if (status != 0) return fail(controlError(kResolveFailed, std::string(name) + ": " + std::strerror(status)));
    if (reply.size() != 4) return fail(controlError(kBadReply, "control info reply of the wrong size"));
    return kext::getU32(reply.data());
}

OptError KernelControl::connect(std::uint32_t controlId, std::uint32_t unit) {
    if (fd_ < 0) return controlError(kNotConnected, "control socket not open");
    Data request;
    kext::putU32(request, kext::kOpConnect);
    kext::putU32(request, controlId);
    kext::putU32(request, unit);
    std::int32_t status = 0;
    Data reply;
    if (auto e = exchange(fd_, request, status, reply)) return e;
    if (status != 0) return controlError(kConnectFailed, std::string("connect: ") + std::strerror(status));
    connected_ = true;
    return std::nullopt;
}

OptError KernelControl::connectByName(std::string_view name) {
    if (auto e = open()) return e;
    OptError error;
    auto id = controlId(name, &error);
    if (!id) return error;
    return connect(*id);
}

OptError KernelControl::pendingError() const {
    if (fd_ < 0) return controlError(kNotConnected, "control socket not open");
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
        return controlError(kSocketFailed, std::string("SO_ERROR: ") + std::strerror(errno));
    }
    if (value != 0) return controlError(kSocketFailed, std::strerror(value));
    // A Unix socket keeps answering SO_ERROR after its peer left; a hang-up is what tells.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) {
        return controlError(kSocketFailed, "the peer has gone");
    }
    return std::nullopt;
}

OptError KernelControl::getOption(int option, std::size_t length, Data& out) {
    if (!isConnected()) return controlError(kNotConnected, "not connected");
    Data request;
    kext::putU32(request, kext::kOpGetOption);
    kext::putU32(request, static_cast<std::uint32_t>(kext::kControlLevel));
    kext::putU32(request, static_cast<std::uint32_t>(option));
    kext::putU32(request, static_cast<std::uint32_t>(length));
    std::int32_t status = 0;
    Data reply;
    if (auto e = exchange(fd_, request, status, reply)) return e;
    if (status != 0) {
        return controlError(kOptionFailed, "option " + std::to_string(option) + ": " + std::strerror(status));
    }
    if (reply.size() > length) return controlError(kBadReply, "option reply longer than asked");
    out = std::move(reply);
    return std::nullopt;
}

OptError KernelControl::setOption(int option, kext::ByteView payload) {
    if (!isConnected()) return controlError(kNotConnected, "not connected");
    if (payload.size() + 12 > kext::kMaxMessage) return controlError(kInvalidArgument, "option value too large");
    Data request;
    kext::putU32(request, kext::kOpSetOption);
    kext::putU32(request, static_cast<std::uint32_t>(kext::kControlLevel));
    kext::putU32(request, static_cast<std::uint32_t>(option));
    request.insert(request.end(), payload.begin(), payload.end());
    std::int32_t status = 0;
    Data reply;
    if (auto e = exchange(fd_, request, status, reply)) return e;
    if (status != 0) {
        return controlError(kOptionFailed, "option " + std::to_string(option) + ": " + std::strerror(status));
    }
    return std::nullopt;
}

void KernelControl::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
}

std::optional<bool> KernelControl::isLoaded(std::string_view path, OptError* error) const {
    int fd = makeSocket(error);
    if (fd < 0) return std::nullopt;
    std::int32_t status = 0;
    Data reply;
    OptError e = exchange(fd, pathRequest(kext::kOpIsLoaded, path), status, reply);
    ::close(fd);
    if (!e && status != 0) e = controlError(kOptionFailed, std::string("is loaded: ") + std::strerror(status));
    if (e) {
        if (error) *error = std::move(e);
        return std::nullopt;
    }
    // The listing names each loaded copy on a line; without its line feeds it must be exactly
    // this one path.
    std::string listing(reply.begin(), reply.end());
    std::string joined;
    for (char c : listing) {
        if (c != '\n') joined += c;
    }
    return joined == path;
}

int KernelControl::load(std::string_view path) const {
    int fd = makeSocket(nullptr);
    if (fd < 0) return -1;
    std::int32_t status = 0;
    Data reply;
    OptError e = exchange(fd, pathRequest(kext::kOpLoad, path), status, reply);
    ::close(fd);
    return e ? -1 : status;
}

}  // namespace kavlo
