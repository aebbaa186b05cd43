#include "tests/standins/OriginStandin.h"

#include <memory>
#include <utility>

namespace kavlo::standin {

RawStandin::Handler misbehave(Misbehaviour kind) {
    switch (kind) {
        case Misbehaviour::kSlow: return RawStandin::neverAnswer();
        case Misbehaviour::kCloseMidReply: return RawStandin::closeMidBody();
        case Misbehaviour::kGarbage:
            return RawStandin::respond(std::string("\x16\x03\x01\x00\x05garbage\x00\xff\r\n\r\n", 19));
        case Misbehaviour::kHugeHeaderLine:
            return RawStandin::respond("HTTP/1.1 200 OK\r\nX-Huge: " + std::string(1024 * 1024, 'h') +
                                       "\r\nContent-Length: 2\r\n\r\nok");
        case Misbehaviour::kManyHeaderLines: {
            std::string reply = "HTTP/1.1 200 OK\r\n";
            for (int i = 0; i < 10000; ++i) reply += "X-Line-" + std::to_string(i) + ": v\r\n";
            reply += "Content-Length: 2\r\n\r\nok";
            return RawStandin::respond(std::move(reply));
        }
        case Misbehaviour::kStallMidHeader: return RawStandin::stallMidHeader();
    }
    return RawStandin::closeAtOnce();
}

std::vector<Misbehaviour> allMisbehaviours() {
    return {Misbehaviour::kSlow,           Misbehaviour::kCloseMidReply,   Misbehaviour::kGarbage,
            Misbehaviour::kHugeHeaderLine, Misbehaviour::kManyHeaderLines, Misbehaviour::kStallMidHeader};
}

const char* misbehaviourName(Misbehaviour kind) {
    switch (kind) {
        case Misbehaviour::kSlow: return "Slow";
        case Misbehaviour::kCloseMidReply: return "CloseMidReply";
        case Misbehaviour::kGarbage: return "Garbage";
        case Misbehaviour::kHugeHeaderLine: return "HugeHeaderLine";
        case Misbehaviour::kManyHeaderLines: return "ManyHeaderLines";
        case Misbehaviour::kStallMidHeader: return "StallMidHeader";
    }
    return "?";
}

OriginStandin::Options OriginStandin::plain() { return Options{}; }

OriginStandin::Options OriginStandin::https(std::string chainFile, std::string keyFile) {
    Options o;
    o.server = HttpStandin::https(std::move(chainFile), std::move(keyFile));
    return o;
}

std::string OriginStandin::pageBody(std::string_view path) { return "origin page " + std::string(path); }

OriginStandin::OriginStandin(Options options) : options_(std::move(options)), server_(options_.server) {
    server_.get("/*", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(pageBody(req.path), "text/html");
    });
    server_.get("/not-modified", [](const httplib::Request&, httplib::Response& res) {
        res.status = 304;
        res.set_header("ETag", "\"v1\"");
    });
    server_.get("/no-content", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.largeBody("/large", options_.largeBytes);
    server_.get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        auto parts = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"hello", " ", "world"});
        auto next = std::make_shared<std::size_t>(0);
        res.set_chunked_content_provider("text/plain", [parts, next](size_t, httplib::DataSink& sink) {
            if (*next >= parts->size()) {
                sink.done();
                return true;
            }
            const std::string& part = (*parts)[(*next)++];
            return sink.write(part.data(), part.size());
        });
    });
    server_.get("/alt-svc", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Alt-Svc", "h3=\":443\"; ma=86400, h3-29=\":443\"");
        res.set_header("Alternate-Protocol", "443:quic");
        res.set_content("alt-svc page", "text/html");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/octet-stream");
    };
    server_.post("/echo", echo);
    server_.route("PUT", "/echo", echo);
}

}  // namespace kavlo::standin
