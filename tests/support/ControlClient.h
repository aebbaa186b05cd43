#pragma once

// A client of the service's control port (60440) for whole-service tests: hand-made requests
// with property-list bodies, one reply read by its Content-Length, over a TCP connection made
// inside a test host's namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/base/Value.h"
#include "platform/value/PropertyList.h"
#include "tests/support/TestHost.h"

namespace kavlo::test {

inline constexpr std::uint16_t kControlPort = 60440;

inline std::string xmlBody(const Dictionary& params) {
    return PropertyList::toXML(Value(Dictionary{{"request", Value(params)}}));
}

inline std::string request(const std::string& command, const std::string& body, const std::string& extra = "") {
    return "GET http://localhost:60440/" + command + " HTTP/1.1\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
inline std::string bare(const std::string& command, const std::string& extra = "") {
    return "GET http://localhost:60440/" + command + " HTTP/1.1\r\n" + extra + "\r\n";
}

struct Reply {
    bool closed = false;  // the service closed the connection instead of answering
    int status = 0;
    std::string header;
    std::string body;
    Value plist;

    const Value* response() const { return plist.find("response"); }
    std::string errorCode() const {
        const Value* r = response();
        const Value* e = r ? r->find("error") : nullptr;
        return e && e->stringFor("code") ? *e->stringFor("code") : "";
    }
};

// One TCP connection made inside the namespace; used from the test thread afterwards.
class Client {
public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool ok() const { return fd_ >= 0; }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One reply (header and its Content-Length body), or closed.
    Reply read() {
        Reply r;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                r.closed = true;
                return r;
            }
        }
        r.header = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        r.status = std::atoi(r.header.substr(9, 3).c_str());
        std::size_t length = 0;
        if (auto at = r.header.find("Content-Length: "); at != std::string::npos) {
            length = static_cast<std::size_t>(std::stoul(r.header.substr(at + 16)));
        }
        while (buffer_.size() < length) {
            if (!fill()) {
                r.closed = true;
                return r;
            }
        }
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        r.plist = PropertyList::parse(r.body).value;
        return r;
    }

    Reply exchange(const std::string& bytes) {
        if (!send(bytes)) {
            Reply r;
            r.closed = true;
            return r;
        }
        return read();
    }

private:
    // False once the peer closed (or nothing came within the bound).
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            ADD_FAILURE() << "no answer and no close within 20 s";
            return false;
        }
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// A connection to the control port inside `host`; check ok().
inline std::unique_ptr<Client> connectControl(const TestHost& host) {
    int fd = -1;
    std::string error;
    host.call(
        [&] {
            int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kControlPort);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd = s;
            } else {
                ::close(s);
            }
        },
        &error);
    return std::make_unique<Client>(fd);
}

}  // namespace kavlo::test
