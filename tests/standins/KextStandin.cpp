#include "tests/standins/KextStandin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kavlo::standin {

namespace {

Data reply(std::int32_t status, const Data& payload = {}) {
    Data out;
    kext::putU32(out, static_cast<std::uint32_t>(status));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

KextStandin::KextStandin(Options options) : options_(std::move(options)) {}

KextStandin::~KextStandin() { stop(); }

bool KextStandin::start(std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail("socket path");
    }
    std::memcpy(addr.sun_path, options_.socketPath.data(), options_.socketPath.size());
    ::unlink(options_.socketPath.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail("socket");
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    if (::listen(listenFd_, 16) != 0) return fail("listen");
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) return fail("pipe");
    thread_ = std::thread([this] { serve(); });
    return true;
}

void KextStandin::stop() {
    if (thread_.joinable()) {
        char c = 'q';
        (void)!::write(wakePipe_[1], &c, 1);
        thread_.join();
    }
    for (int fd : clients_) ::close(fd);
    clients_.clear();
    for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!options_.socketPath.empty()) ::unlink(options_.socketPath.c_str());
}

void KextStandin::serve() {
    Data buffer(kext::kMaxMessage);
    for (;;) {
        std::vector<pollfd> fds{{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            char c;
            if (::read(wakePipe_[0], &c, 1) == 1 && c == 'q') return;
            std::lock_guard lock(mutex_);
            if (dropRequested_) {
                for (int fd : clients_) ::close(fd);
                clients_.clear();
                connected_.clear();
                dropRequested_ = false;
                changed_.notify_all();
            }
            continue;
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                clients_.push_back(fd);
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            ssize_t got = (fds[i].revents & POLLIN) ? ::recv(fd, buffer.data(), buffer.size(), 0) : 0;
            if (got <= 0) {
                std::lock_guard lock(mutex_);
                ::close(fd);
                clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
                connected_.erase(fd);
                continue;
            }
            Data answer = handle(fd, Data(buffer.begin(), buffer.begin() + got));
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
}

Data KextStandin::handle(int fd, const Data& request) {
    if (request.size() < 4) return reply(EINVAL);
    const std::uint32_t op = kext::getU32(request.data());
    const std::uint8_t* body = request.data() + 4;
    const std::size_t bodySize = request.size() - 4;

    std::lock_guard lock(mutex_);
    switch (op) {
        case kext::kOpControlInfo: {
            if (bodySize != kext::kControlNameLength) return reply(EINVAL);
            std::string name(reinterpret_cast<const char*>(body), kext::kControlNameLength);
            name.resize(std::strlen(name.c_str()));
            if (name != options_.controlName) return reply(ENOENT);
            Data id;
            kext::putU32(id, options_.controlId);
            return reply(0, id);
        }
        case kext::kOpConnect: {
            if (bodySize != 8) return reply(EINVAL);
            if (refuseConnect_ || kext::getU32(body) != options_.controlId || kext::getU32(body + 4) != 0) {
                return reply(ECONNREFUSED);
            }
            connected_[fd] = true;
            ++connections_;
            changed_.notify_all();
            return reply(0);
        }
        case kext::kOpGetOption: {
            if (bodySize != 12) return reply(EINVAL);
            if (!connected_[fd]) return reply(ENOTCONN);
            auto level = static_cast<std::int32_t>(kext::getU32(body));
            auto option = static_cast<std::int32_t>(kext::getU32(body + 4));
            std::uint32_t length = kext::getU32(body + 8);
            if (level != kext::kControlLevel) return reply(EINVAL);
            if (option == kext::kOptionCounter) {
                if (failCounterRead_ || length < 4) return reply(EIO);
                return reply(0, kext::encodeCounter(options_.counter));
            }
            if (option == kext::kOptionStatus) {
                // A status read moves the counter on, as the client does.
                options_.counter = kext::nextCounter(options_.counter);
                if (failStatusRead_ || length < kext::kStatusRecordLength) return reply(EIO);
                return reply(0, options_.version.encode());
            }
            return reply(ENOPROTOOPT);
        }
        case kext::kOpSetOption: {
            if (bodySize < 8) return reply(EINVAL);
            if (!connected_[fd]) return reply(ENOTCONN);
            auto level = static_cast<std::int32_t>(kext::getU32(body));
            auto option = static_cast<std::int32_t>(kext::getU32(body + 4));
            if (level != kext::kControlLevel) return reply(EINVAL);
            if (option != kext::kOptionInterceptUsers && option != kext::kOptionExemptPIDs &&
                option != kext::kOptionExemptDestinations) {
                return reply(ENOPROTOOPT);
            }
            Block block;
            block.option = option;
            block.counter = options_.counter;
            block.size = bodySize - 8;
            // Every block attempt moves the counter on, whatever its fate, as the client does.
            options_.counter = kext::nextCounter(options_.counter);
            auto parsed =
                kext::parseCommandBlock(kext::ByteView(body + 8, bodySize - 8), options_.constant, block.counter);
            if (parsed) block.entries = parsed->entries;
            block.accepted = parsed && parsed->digestValid;
            if (!block.accepted) ++refused_;
            blocks_.push_back(block);
            changed_.notify_all();
            if (!parsed) return reply(EINVAL);
            return reply(block.accepted ? 0 : EPERM);
        }
        case kext::kOpIsLoaded: {
            ++isLoadedQueries_;
            std::string path(reinterpret_cast<const char*>(body), bodySize);
            std::string listing = (options_.loaded && path == options_.extensionPath) ? path + "\n" : "";
            return reply(0, Data(listing.begin(), listing.end()));
        }
        case kext::kOpLoad: {
            ++loadRequests_;
            std::string path(reinterpret_cast<const char*>(body), bodySize);
            if (path != options_.extensionPath) return reply(71);
            if (options_.loadStatus == 0) options_.loaded = true;
            return reply(options_.loadStatus);
        }
        default: return reply(EOPNOTSUPP);
    }
}

std::vector<KextStandin::Block> KextStandin::blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
}

std::size_t KextStandin::refusedCount() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::uint32_t KextStandin::counter() const {
    std::lock_guard lock(mutex_);
    return options_.counter;
}

int KextStandin::isLoadedQueries() const {
    std::lock_guard lock(mutex_);
    return isLoadedQueries_;
}

int KextStandin::loadRequests() const {
    std::lock_guard lock(mutex_);
    return loadRequests_;
}

int KextStandin::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool KextStandin::waitForBlocks(std::size_t count, int limitMs) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return blocks_.size() >= count; });
}

void KextStandin::setLoaded(bool loaded) {
    std::lock_guard lock(mutex_);
    options_.loaded = loaded;
}

void KextStandin::setLoadStatus(int status) {
    std::lock_guard lock(mutex_);
    options_.loadStatus = status;
}

void KextStandin::setCounter(std::uint32_t counter) {
    std::lock_guard lock(mutex_);
    options_.counter = counter;
}

void KextStandin::setVersion(kext::StatusRecord version) {
    std::lock_guard lock(mutex_);
    options_.version = version;
}

void KextStandin::setFailCounterRead(bool fail) {
    std::lock_guard lock(mutex_);
    failCounterRead_ = fail;
}

void KextStandin::setFailStatusRead(bool fail) {
    std::lock_guard lock(mutex_);
    failStatusRead_ = fail;
}

void KextStandin::setRefuseConnect(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseConnect_ = refuse;
}

void KextStandin::dropClients() {
    std::unique_lock lock(mutex_);
    dropRequested_ = true;
    char c = 'd';
    (void)!::write(wakePipe_[1], &c, 1);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !dropRequested_; });
}

std::string KextStandin::peerHeader(std::int32_t pid, std::int32_t uid, std::uint32_t ipv4Destination,
                                    std::uint32_t magic) {
    kext::PeerHeader h;
    h.pid = pid;
    h.magic = magic;
    h.uid = uid;
    h.destination = ipv4Destination;
    Data bytes = h.encode();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace kavlo::standin
