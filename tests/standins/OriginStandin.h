#pragma once

// A web site for the filtering path's tests and benchmarks: the server a request goes to in
// direct access, or a tunnel's far end, over HTTP or HTTPS (test CA). Well-behaved answers come
// from cpp-httplib:
//   any GET/HEAD path        200 "origin page PATH" (text/html)
//   "/not-modified"          304, no body
//   "/no-content"            204
//   "/large"                 `largeBytes` bytes of 'x' with a Content-Length
//   "/chunked"               "hello world" in chunks
//   "/alt-svc"               a page offering HTTP/3 and QUIC through Alt-Svc and Alternate-Protocol
//   POST/PUT "/echo"         the request body back
// Broken answers come from a RawStandin running one of the misbehaviour handlers below, which
// serve a filter server's part just as well.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/standins/HttpStandin.h"
#include "tests/standins/RawStandin.h"

namespace kavlo::standin {

enum class Misbehaviour {
    kSlow,             // reads the request and never answers
    kCloseMidReply,    // a header and part of a Content-Length body, then a close
    kGarbage,          // bytes that are not HTTP, then a close
    kHugeHeaderLine,   // a status line, then one 1 MiB header line
    kManyHeaderLines,  // a status line, then 10,000 header lines
    kStallMidHeader,   // part of a header, then silence
};

// A RawStandin handler that answers every request this way.
RawStandin::Handler misbehave(Misbehaviour kind);
// For table-driven tests: every kind, and its name.
std::vector<Misbehaviour> allMisbehaviours();
const char* misbehaviourName(Misbehaviour kind);

class OriginStandin {
public:
    struct Options {
        HttpStandin::Options server = HttpStandin::plain();
        std::uint64_t largeBytes = 4 * 1024 * 1024;
    };
    static Options plain();
    static Options https(std::string chainFile, std::string keyFile);

    explicit OriginStandin(Options options);
    bool start() { return server_.start(); }
    void stop() { server_.stop(); }

    HttpStandin& server() { return server_; }
    int port() const { return server_.port(); }
    // "127.0.0.1:PORT", as a Host field names the site.
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    std::string url(std::string_view pathAndQuery) const { return server_.url(pathAndQuery); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    std::size_t requestCount() const { return server_.requestCount(); }

    // What the default route answers for a path.
    static std::string pageBody(std::string_view path);

private:
    const Options options_;
    HttpStandin server_;
};

}  // namespace kavlo::standin
