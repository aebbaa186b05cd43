#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/HTTPMessage.h"
#include "platform/deployment/Deployment.h"
#include "tests/support/ChildProcess.h"

using namespace kavlo;

namespace {

std::string text(const Data& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Splits after every LF, so each piece is one line as a socket read to CR LF hands it over.
std::vector<std::string> linesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lf = bytes.find('\n', at);
        const auto end = lf == std::string::npos ? bytes.size() : lf + 1;
        lines.push_back(bytes.substr(at, end - at));
        at = end;
    }
    return lines;
}

// Appends line by line; the index of the first refused line, or -1.
int feed(HTTPMessage& message, const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!message.appendData(lines[i])) return static_cast<int>(i);
    }
    return -1;
}

HTTPMessage parsedRequest(const std::string& bytes) {
    HTTPMessage message = HTTPMessage::initEmptyRequest();
    EXPECT_EQ(feed(message, linesOf(bytes)), -1) << message.failureReason();
    EXPECT_TRUE(message.isHeaderComplete());
    return message;
}

HTTPMessage parsedResponse(const std::string& bytes) {
    HTTPMessage message = HTTPMessage::initEmptyResponse();
    EXPECT_EQ(feed(message, linesOf(bytes)), -1) << message.failureReason();
    EXPECT_TRUE(message.isHeaderComplete());
    return message;
}

const std::string kBrowserRequest =
    "GET /search?q=kavlo&lang=en HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: a=1; b=2\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

TEST(HTTPMessageTest, HeaderIsCompleteOnlyAfterTheEmptyLine) {
    HTTPMessage message = HTTPMessage::initEmptyRequest();
    EXPECT_FALSE(message.isHeaderComplete());
    EXPECT_TRUE(message.appendData("GET /a HTTP/1.1\r\n"));
    EXPECT_FALSE(message.isHeaderComplete());
    EXPECT_TRUE(message.appendData("Host: h\r\n"));
    EXPECT_FALSE(message.isHeaderComplete());
    EXPECT_TRUE(message.appendData("\r\n"));
    EXPECT_TRUE(message.isHeaderComplete());
    EXPECT_EQ(message.method(), "GET");
    EXPECT_EQ(message.version(), "HTTP/1.1");
    EXPECT_EQ(message.requestTarget(), "/a");
    EXPECT_EQ(message.statusCode(), 0);
    // What the connection sets on each request starts empty.
    EXPECT_EQ(message.uid(), 0);
    EXPECT_EQ(message.pid(), 0u);
    EXPECT_EQ(message.destIP(), 0u);
    EXPECT_FALSE(message.processName());
    EXPECT_FALSE(message.sslRequest());
    EXPECT_FALSE(message.tunneledRequest());
}

// However the bytes are cut (whole, by line, byte by byte, across line ends), the parse is the
// same: a partial line waits for its end.
TEST(HTTPMessageTest, ChunkingDoesNotChangeTheParse) {
    const HTTPMessage reference = parsedRequest(kBrowserRequest);
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, kBrowserRequest.size()}) {
        SCOPED_TRACE(chunk);
        HTTPMessage message = HTTPMessage::initEmptyRequest();
        for (std::size_t at = 0; at < kBrowserRequest.size(); at += chunk) {
            ASSERT_TRUE(message.appendData(std::string_view(kBrowserRequest).substr(at, chunk)))
                << message.failureReason();
        }
        ASSERT_TRUE(message.isHeaderComplete());
        EXPECT_EQ(message.allHeaderFields(), reference.allHeaderFields());
        EXPECT_EQ(message.url(), reference.url());
        EXPECT_EQ(message.messageData(), reference.messageData());
        EXPECT_TRUE(message.body().empty());
    }
}

TEST(HTTPMessageTest, FieldsAreFoundInAnyCaseAndKeptInTheirOwn) {
    HTTPMessage message = parsedResponse(
        "HTTP/1.1 200 OK\r\n"
        "Content-Length: 5\r\n"
        "x-LOWER-upper: v\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n");
    EXPECT_EQ(message.headerField("content-length"), "5");
    EXPECT_EQ(message.headerField("CONTENT-LENGTH"), "5");
    EXPECT_EQ(message.headerField("X-Lower-Upper"), "v");
    EXPECT_FALSE(message.headerField("Content-Lengt"));
    EXPECT_FALSE(message.headerField("Content-Length "));
    const std::vector<HTTPHeaderField> expected = {
        {"Content-Length", "5"}, {"x-LOWER-upper", "v"}, {"Content-Type", "text/plain"}};
    EXPECT_EQ(message.allHeaderFields(), expected);
    EXPECT_EQ(text(message.messageData()),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nx-LOWER-upper: v\r\nContent-Type: text/plain\r\n\r\n");
}

TEST(HTTPMessageTest, RepeatedFieldsJoinInArrivalOrderAtTheFirstPlace) {
    HTTPMessage message = parsedResponse(
        "HTTP/1.1 200 OK\r\n"
        "Set-Cookie: a=1\r\n"
        "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
        "set-cookie: b=2; Expires=Tue, 02 Jan 2024 00:00:00 GMT\r\n"
        "SET-COOKIE: c=3\r\n"
        "\r\n");
    EXPECT_EQ(message.headerField("Set-Cookie"), "a=1, b=2; Expires=Tue, 02 Jan 2024 00:00:00 GMT, c=3");
    // Empty repeats add no member (and no stray separator).
    EXPECT_EQ(parsedResponse("HTTP/1.1 200 OK\r\nX-A:\r\nX-A: 1\r\nX-A:\r\nX-A: 2\r\n\r\n").headerField("X-A"), "1, 2");
    ASSERT_EQ(message.allHeaderFields().size(), 2u);
    EXPECT_EQ(message.allHeaderFields()[0].name, "Set-Cookie");
    EXPECT_EQ(text(message.messageData()),
              "HTTP/1.1 200 OK\r\n"
              "Set-Cookie: a=1, b=2; Expires=Tue, 02 Jan 2024 00:00:00 GMT, c=3\r\n"
              "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
              "\r\n");
}

TEST(HTTPMessageTest, RequestURLComesFromTheTargetAndTheHostField) {
    const struct {
        const char* name;
        std::string header;
        std::optional<std::string> url;
        HTTPMessage::TargetForm form;
    } cases[] = {
        {"origin form with host and port", "GET /a?b=1 HTTP/1.1\r\nHost: h:8080\r\n\r\n", "http://h:8080/a?b=1",
         HTTPMessage::TargetForm::kOrigin},
        {"origin form, IPv6 host", "GET / HTTP/1.1\r\nHost: [::1]:60440\r\n\r\n", "http://[::1]:60440/",
         HTTPMessage::TargetForm::kOrigin},
        // The URL is the target as received: no dot segments resolved here.
        {"origin form keeps dot segments", "GET /a/../b HTTP/1.1\r\nHost: h\r\n\r\n", "http://h/a/../b",
         HTTPMessage::TargetForm::kOrigin},
        {"absolute form wins over Host", "GET http://a.example/x HTTP/1.1\r\nHost: b.example\r\n\r\n",
         "http://a.example/x", HTTPMessage::TargetForm::kAbsolute},
        {"absolute form without Host", "GET http://localhost:60440/initialize HTTP/1.1\r\n\r\n",
         "http://localhost:60440/initialize", HTTPMessage::TargetForm::kAbsolute},
        {"absolute https", "GET HTTPS://h/p HTTP/1.1\r\n\r\n", "https://h/p", HTTPMessage::TargetForm::kAbsolute},
        {"CONNECT authority", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", "http://h:443",
         HTTPMessage::TargetForm::kAuthority},
        {"origin form without Host", "GET /a HTTP/1.0\r\n\r\n", std::nullopt, HTTPMessage::TargetForm::kOrigin},
        {"origin form with empty Host", "GET /a HTTP/1.1\r\nHost:\r\n\r\n", std::nullopt,
         HTTPMessage::TargetForm::kOrigin},
        {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt, HTTPMessage::TargetForm::kAsterisk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HTTPMessage message = parsedRequest(c.header);
        EXPECT_EQ(message.targetForm(), c.form);
        if (c.url) {
            ASSERT_TRUE(message.url());
            EXPECT_EQ(message.url()->absoluteString(), *c.url);
        } else {
            EXPECT_FALSE(message.url());
        }
    }
    const HTTPMessage message = parsedRequest("GET /a?b=1 HTTP/1.1\r\nHost: h:8080\r\n\r\n");
    EXPECT_EQ(message.url()->scheme(), "http");
    EXPECT_EQ(message.url()->host(), "h");
    EXPECT_EQ(message.url()->port(), 8080);
    EXPECT_EQ(message.url()->path(), "/a");
    EXPECT_EQ(message.url()->query(), "b=1");
}

// Each case: the lines up to and including the one that must be refused.
struct Malformed {
    const char* name;
    bool request;
    std::vector<std::string> lines;
    const char* reason;
};

TEST(HTTPMessageTest, MalformedHeadersAreRefusedAtTheBadLine) {
    const std::string kGet = "GET / HTTP/1.1\r\n";
    const std::string kOk = "HTTP/1.1 200 OK\r\n";
    const Malformed cases[] = {
        // Start lines.
        {"not HTTP", true, {"FOO\r\n"}, "request line"},
        {"binary", true, {std::string("\x16\x03\x01\x02\x00\r\n", 7)}, "request line"},
        {"HTTP/0.9", true, {"GET /\r\n"}, "request line"},
        {"HTTP/2", true, {"GET / HTTP/2.0\r\n"}, "HTTP/1.x"},
        {"lower-case version", true, {"GET / http/1.1\r\n"}, "HTTP/1.x"},
        {"two spaces", true, {"GET  / HTTP/1.1\r\n"}, "request line"},
        {"trailing space", true, {"GET / HTTP/1.1 \r\n"}, "HTTP/1.x"},
        {"tab separator", true, {"GET\t/ HTTP/1.1\r\n"}, "request line"},
        {"method not a token", true, {"G(T / HTTP/1.1\r\n"}, "method"},
        {"relative target", true, {"GET a/b HTTP/1.1\r\n"}, "target"},
        {"fragment in target", true, {"GET /a#f HTTP/1.1\r\n"}, "target"},
        {"fragment in absolute target", true, {"GET http://h/#f HTTP/1.1\r\n"}, "target"},
        {"user info in target", true, {"GET http://u@h/ HTTP/1.1\r\n"}, "target"},
        {"control byte in target", true, {"GET /a\x01 HTTP/1.1\r\n"}, "target"},
        {"asterisk with GET", true, {"GET * HTTP/1.1\r\n"}, "asterisk"},
        {"CONNECT without port", true, {"CONNECT h HTTP/1.1\r\n"}, "CONNECT"},
        {"status line on a request", true, {"HTTP/1.1 200 OK\r\n"}, "method"},
        {"request line on a response", false, {"GET / HTTP/1.1\r\n"}, "status line"},
        {"ICY", false, {"ICY 200 OK\r\n"}, "status line"},
        {"two-digit status", false, {"HTTP/1.1 20 OK\r\n"}, "status"},
        {"four-digit status", false, {"HTTP/1.1 2000 OK\r\n"}, "status code"},
        {"status below 100", false, {"HTTP/1.1 099 Low\r\n"}, "range"},
        {"status above 599", false, {"HTTP/1.1 600 High\r\n"}, "range"},
        {"letters in status", false, {"HTTP/1.1 2x0 OK\r\n"}, "status code"},
        {"control byte in reason", false, {"HTTP/1.1 200 O\x01K\r\n"}, "reason"},
        {"two empty lines first", true, {"\r\n", "\r\n"}, "empty lines"},
        // Line ends.
        {"bare LF ends the start line", true, {"GET / HTTP/1.1\n"}, "CR LF"},
        {"bare CR in the start line", true, {"GET / HTTP/1.1\r\r\n"}, "bare CR"},
        {"bare CR between words", true, {"GET /\r HTTP/1.1\r\n"}, "bare CR"},
        {"bare LF between fields", true, {kGet, "X-A: a\nX-B: b\r\n"}, "CR LF"},
        {"bare CR in a value", true, {kGet, "X-A: a\rb\r\n"}, "bare CR"},
        {"bare LF ends the header", true, {kGet, "Host: h\r\n", "\n"}, "CR LF"},
        // Field lines.
        {"space before colon", true, {kGet, "Host : h\r\n"}, "field name"},
        {"tab before colon", true, {kGet, "Host\t: h\r\n"}, "field name"},
        {"folded line", true, {kGet, "X-A: a\r\n", " continued\r\n"}, "folded"},
        {"tab-folded line", false, {kOk, "X-A: a\r\n", "\tcontinued\r\n"}, "folded"},
        {"no colon", true, {kGet, "NoColon\r\n"}, "colon"},
        {"empty name", true, {kGet, ": value\r\n"}, "field name"},
        {"name not a token", true, {kGet, "X(A): v\r\n"}, "field name"},
        {"non-ASCII name", true, {kGet, "X-\xC3\xA4: v\r\n"}, "field name"},
        {"control byte in value",
         true,
         {kGet,
          "X-A: a\x01"
          "b\r\n"},
         "control"},
        {"NUL in value", true, {kGet, std::string("X-A: a\0b\r\n", 10)}, "control"},
        {"DEL in value", false, {kOk, "X-A: a\x7f\r\n"}, "control"},
        // Framing that could be read two ways.
        {"length with junk", true, {kGet, "Content-Length: 12abc\r\n", "\r\n"}, "Content-Length"},
        {"negative length", false, {kOk, "Content-Length: -1\r\n", "\r\n"}, "Content-Length"},
        {"empty length", false, {kOk, "Content-Length:\r\n", "\r\n"}, "Content-Length"},
        {"length beyond 64 bits", false, {kOk, "Content-Length: 18446744073709551616\r\n", "\r\n"}, "Content-Length"},
        {"two lengths", true, {kGet, "Content-Length: 5\r\n", "content-length: 6\r\n", "\r\n"}, "Content-Length"},
        {"length list that disagrees", false, {kOk, "Content-Length: 5, 6\r\n", "\r\n"}, "Content-Length"},
        {"length list with a gap", false, {kOk, "Content-Length: 5,,5\r\n", "\r\n"}, "Content-Length"},
        {"chunked and length",
         true,
         {"POST / HTTP/1.1\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n", "\r\n"},
         "both"},
        {"coding the reader cannot end",
         true,
         {"POST / HTTP/1.1\r\n", "Transfer-Encoding: gzip, chunked\r\n", "\r\n"},
         "Transfer-Encoding"},
        {"chunked twice",
         true,
         {"POST / HTTP/1.1\r\n", "Transfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
         "Transfer-Encoding"},
        {"two Host fields", true, {kGet, "Host: a\r\n", "host: b\r\n"}, "Host"},
        {"Host with space", true, {kGet, "Host: a b\r\n", "\r\n"}, "Host"},
        {"Host with user info", true, {kGet, "Host: u@h\r\n", "\r\n"}, "Host"},
        {"Host with port 0", true, {kGet, "Host: h:0\r\n", "\r\n"}, "Host"},
        {"Host on an absolute target", true, {"GET http://h/ HTTP/1.1\r\n", "Host: h h\r\n", "\r\n"}, "Host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPMessage message = c.request ? HTTPMessage::initEmptyRequest() : HTTPMessage::initEmptyResponse();
        EXPECT_EQ(feed(message, c.lines), static_cast<int>(c.lines.size()) - 1);
        EXPECT_NE(message.failureReason().find(c.reason), std::string::npos) << message.failureReason();
        EXPECT_FALSE(message.isHeaderComplete());
        // Refused once, refused for good: a good line after it does not revive the message.
        EXPECT_FALSE(message.appendData("\r\n"));
        EXPECT_FALSE(message.isHeaderComplete());
    }
}

TEST(HTTPMessageTest, RefusedMessageKeepsWhatItHad) {
    HTTPMessage message = HTTPMessage::initEmptyRequest();
    ASSERT_EQ(feed(message, {"GET /a HTTP/1.1\r\n", "Host: h\r\n", "X-A: 1\r\n", "Bad Line\r\n"}), 3);
    EXPECT_EQ(message.method(), "GET");
    EXPECT_EQ(message.requestTarget(), "/a");
    EXPECT_EQ(message.headerField("X-A"), "1");
    EXPECT_EQ(message.allHeaderFields().size(), 2u);
}

TEST(HTTPMessageTest, LenientWhereTheWireAllowsIt) {
    // Lower-case methods go on the wire in upper case.
    HTTPMessage lower = parsedRequest("get /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(lower.method(), "GET");
    EXPECT_EQ(text(lower.messageData()), "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");

    // One empty line left over before the request line.
    EXPECT_EQ(parsedRequest("\r\nGET / HTTP/1.0\r\n\r\n").version(), "HTTP/1.0");

    // White space around values goes; inside it stays. Empty values and high bytes are values.
    HTTPMessage values = parsedRequest(
        "GET / HTTP/1.1\r\nX-A:  \t a  b \t\r\nX-Empty:\r\nX-Spaces:   \r\nX-High: "
        "caf\xC3\xA9\r\nX-Tab:\ta\tb\r\n\r\n");
    EXPECT_EQ(values.headerField("X-A"), "a  b");
    EXPECT_EQ(values.headerField("X-Empty"), "");
    EXPECT_EQ(values.headerField("X-Spaces"), "");
    EXPECT_EQ(values.headerField("X-High"), "caf\xC3\xA9");
    EXPECT_EQ(values.headerField("X-Tab"), "a\tb");

    // Lengths that agree are one length.
    EXPECT_EQ(parsedResponse("HTTP/1.1 200 OK\r\nContent-Length: 42, 42\r\n\r\n").headerField("Content-Length"), "42");
    EXPECT_EQ(parsedRequest("POST / HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n")
                  .headerField("Content-Length"),
              "7");
    EXPECT_EQ(
        parsedResponse("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n").headerField("content-length"),
        "18446744073709551615");

    // "Chunked" in any case; replies may carry any coding (their reader handles it).
    EXPECT_EQ(parsedRequest("POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n").headerField("Transfer-Encoding"),
              "Chunked");
    EXPECT_EQ(parsedResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n")
                  .headerField("Transfer-Encoding"),
              "gzip, chunked");

    // Reason phrases may be empty, with or without the space before them.
    for (const char* line : {"HTTP/1.1 204\r\n", "HTTP/1.1 204 \r\n"}) {
        HTTPMessage reply = parsedResponse(std::string(line) + "\r\n");
        EXPECT_EQ(reply.statusCode(), 204);
        EXPECT_EQ(reply.reasonPhrase(), "");
    }
    HTTPMessage reason = parsedResponse("HTTP/1.0 404 Not  Found\tHere\r\n\r\n");
    EXPECT_EQ(reason.statusCode(), 404);
    EXPECT_EQ(reason.reasonPhrase(), "Not  Found\tHere");
    EXPECT_EQ(reason.version(), "HTTP/1.0");
}

TEST(HTTPMessageTest, LineLengthAndFieldCountAreBounded) {
    HTTPHeaderLimits limits;
    limits.maxLineLength = 64;
    limits.maxFields = 3;
    limits.maxBody = 10;
    const auto fieldOfLength = [](std::size_t total) {  // a field line of `total` bytes, CR LF included
        return "X: " + std::string(total - 5, 'v') + "\r\n";
    };
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{30}, std::size_t{63}}) {
        SCOPED_TRACE(split);
        const auto feedSplit = [split](HTTPMessage& m, const std::string& line) {
            if (split == 0 || split >= line.size()) return m.appendData(line);
            return m.appendData(line.substr(0, split)) && m.appendData(line.substr(split));
        };
        HTTPMessage fits = HTTPMessage::initEmptyRequest(limits);
        ASSERT_TRUE(fits.appendData("GET / HTTP/1.1\r\n"));
        EXPECT_TRUE(feedSplit(fits, fieldOfLength(64))) << fits.failureReason();
        HTTPMessage tooLong = HTTPMessage::initEmptyRequest(limits);
        ASSERT_TRUE(tooLong.appendData("GET / HTTP/1.1\r\n"));
        EXPECT_FALSE(feedSplit(tooLong, fieldOfLength(65)));
        EXPECT_NE(tooLong.failureReason().find("too long"), std::string::npos);
    }
    // A line that never ends is refused once it cannot fit, not held without bound.
    HTTPMessage endless = HTTPMessage::initEmptyRequest(limits);
    EXPECT_TRUE(endless.appendData(std::string(63, 'G')));
    EXPECT_FALSE(endless.appendData("G"));

    // Repeats count toward the field limit.
    HTTPMessage three = HTTPMessage::initEmptyRequest(limits);
    EXPECT_EQ(feed(three, {"GET / HTTP/1.1\r\n", "A: 1\r\n", "A: 2\r\n", "B: 3\r\n", "\r\n"}), -1);
    HTTPMessage four = HTTPMessage::initEmptyRequest(limits);
    EXPECT_EQ(feed(four, {"GET / HTTP/1.1\r\n", "A: 1\r\n", "A: 2\r\n", "B: 3\r\n", "A: 4\r\n"}), 4);
    EXPECT_NE(four.failureReason().find("too many"), std::string::npos);

    // Bytes past the header are body, bounded too.
    HTTPMessage body = HTTPMessage::initEmptyResponse(limits);
    EXPECT_TRUE(body.appendData("HTTP/1.1 200 OK\r\n\r\n12345"));
    EXPECT_TRUE(body.isHeaderComplete());
    EXPECT_TRUE(body.appendData("67890"));
    EXPECT_EQ(text(body.body()), "1234567890");
    EXPECT_FALSE(body.appendData("x"));
    EXPECT_EQ(text(body.body()), "1234567890");
}

// A body past its bound fails the message at the piece that crosses it, and what the message then
// holds does not depend on where the stream was cut (the fuzz target's consistency check).
TEST(HTTPMessageTest, BodyPastItsBoundFailsTheSameWayHoweverItIsCut) {
    HTTPHeaderLimits limits;
    limits.maxBody = 10;
    const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    for (const std::string& body : {std::string("0123456789"), std::string("0123456789A"), std::string(40, 'b')}) {
        const bool fits = body.size() <= limits.maxBody;
        const std::string wire = header + body;
        for (std::size_t cut = 1; cut <= wire.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << body.size() << " body bytes, pieces of " << cut);
            HTTPMessage message = HTTPMessage::initEmptyResponse(limits);
            bool accepted = true;
            std::size_t crossedAt = wire.size();
            for (std::size_t at = 0; at < wire.size() && accepted; at += cut) {
                accepted = message.appendData(std::string_view(wire).substr(at, cut));
                if (!accepted) crossedAt = std::min(wire.size(), at + cut);
            }
            EXPECT_EQ(accepted, fits);
            EXPECT_EQ(message.failureReason(), fits ? "" : "body too long");
            EXPECT_EQ(text(message.body()), body.substr(0, limits.maxBody));
            // Refused at the piece that carried the first byte past the bound, not later.
            if (!fits) {
                EXPECT_GT(crossedAt, header.size() + limits.maxBody);
                EXPECT_LE(crossedAt, header.size() + limits.maxBody + cut);
            }
        }
    }
}

TEST(HTTPMessageTest, DefaultLimitsComeFromTheDeploymentSettings) {
    const HTTPHeaderLimits defaults = HTTPHeaderLimits::fromDeployment(Deployment());
    EXPECT_EQ(defaults.maxLineLength, 65536u);
    EXPECT_EQ(defaults.maxFields, 256u);
    EXPECT_EQ(defaults.maxBody, 16u * 1024 * 1024);
    const HTTPHeaderLimits set = HTTPHeaderLimits::fromDeployment(
        Deployment({{"KAVLO_MAX_HEADER_LINE", "100"}, {"KAVLO_MAX_HEADER_FIELDS", "2"}}));
    EXPECT_EQ(set.maxLineLength, 100u);
    EXPECT_EQ(set.maxFields, 2u);
}

TEST(HTTPMessageTest, BuiltResponseSerialisesItsStatusLineFieldsAndBody) {
    HTTPMessage bare = HTTPMessage::initResponseWithStatusCode(200, "OK", kHTTPVersion1_1);
    ASSERT_TRUE(bare.isValid());
    EXPECT_TRUE(bare.isHeaderComplete());
    EXPECT_EQ(text(bare.messageData()), "HTTP/1.1 200 OK\r\n\r\n");

    HTTPMessage reply = HTTPMessage::initResponseWithStatusCode(500, "Internal Server Error", kHTTPVersion1_1);
    EXPECT_TRUE(reply.setHeaderField("Content-Type", "text/xml"));
    EXPECT_TRUE(reply.setHeaderField("Content-Length", "3"));
    EXPECT_TRUE(reply.setHeaderField("X-Order", "1"));
    // Replacing keeps the field's place and takes the new name's case.
    EXPECT_TRUE(reply.setHeaderField("content-type", "text/plain"));
    reply.setBody(Data{'a', 'b', 'c'});
    EXPECT_EQ(
        text(reply.messageData()),
        "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain\r\nContent-Length: 3\r\nX-Order: 1\r\n\r\nabc");
    EXPECT_TRUE(reply.removeHeaderField("CONTENT-LENGTH"));
    EXPECT_FALSE(reply.removeHeaderField("Content-Length"));
    EXPECT_EQ(text(reply.messageData()),
              "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain\r\nX-Order: 1\r\n\r\nabc");

    EXPECT_EQ(text(HTTPMessage::initResponseWithStatusCode(101, "", kHTTPVersion1_1).messageData()),
              "HTTP/1.1 101 \r\n\r\n");
}

TEST(HTTPMessageTest, BuiltRequestWritesTheOriginFormAndNoHost) {
    const struct {
        const char* method;
        const char* url;
        const char* startLine;
    } cases[] = {
        {"GET", "http://h:8080/a/b?c=d", "GET /a/b?c=d HTTP/1.1"},
        {"post", "https://filter.example/kavlo2/filter.php/0T", "POST /kavlo2/filter.php/0T HTTP/1.1"},
        {"Get", "http://localhost:60440", "GET / HTTP/1.1"},
        {"GET", "http://h?x", "GET /?x HTTP/1.1"},
        // A fragment never goes on the wire; dot segments go as given.
        {"GET", "http://h/a/../b#frag", "GET /a/../b HTTP/1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const URL url = *URL::parse(c.url);
        HTTPMessage request = HTTPMessage::initRequestWithMethod(c.method, url, kHTTPVersion1_1);
        ASSERT_TRUE(request.isValid());
        EXPECT_TRUE(request.isRequest());
        EXPECT_TRUE(request.isHeaderComplete());
        EXPECT_EQ(request.url(), url);
        EXPECT_FALSE(request.headerField("Host"));
        EXPECT_EQ(text(request.messageData()), std::string(c.startLine) + "\r\n\r\n");
    }
    HTTPMessage request = HTTPMessage::initRequestWithMethod("GET", *URL::parse("http://h/x"), kHTTPVersion1_1);
    request.setHeaderField("Host", "h");
    request.setHeaderField("Accept", "text/xml");
    request.setBody(Data{'<', 'a', '/', '>'});
    EXPECT_EQ(text(request.messageData()), "GET /x HTTP/1.1\r\nHost: h\r\nAccept: text/xml\r\n\r\n<a/>");
}

TEST(HTTPMessageTest, SettingAFieldNeverAddsALineOfItsOwn) {
    HTTPMessage request = HTTPMessage::initRequestWithMethod("GET", *URL::parse("http://h/"), kHTTPVersion1_1);
    ASSERT_TRUE(request.setHeaderField("Kavlo-Client-Process", "org.mozilla.firefox"));
    const struct {
        std::string name;
        std::string value;
    } refused[] = {
        {"Kavlo-Client-Process", "x\r\nHost: evil"},
        {"Kavlo-Client-Process", "x\nY: z"},
        {"Kavlo-Client-Process", "x\ry"},
        {"Kavlo-Client-Process", std::string("x\0y", 3)},
        {"Kavlo-Client-Process", "x\x1b[31m"},
        {"Bad Name", "v"},
        {"Bad:Name", "v"},
        {"", "v"},
        {"X\r\nY", "v"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.name + "=" + c.value));
        EXPECT_FALSE(request.setHeaderField(c.name, c.value));
    }
    EXPECT_EQ(text(request.messageData()), "GET / HTTP/1.1\r\nKavlo-Client-Process: org.mozilla.firefox\r\n\r\n");
}

TEST(HTTPMessageTest, CreatorsGiveAnEmptyMessageForArgumentsTheyCannotUse) {
    const URL url = *URL::parse("http://h/");
    HTTPMessage invalid[] = {
        HTTPMessage::initRequestWithMethod("", url, kHTTPVersion1_1),
        HTTPMessage::initRequestWithMethod("G T", url, kHTTPVersion1_1),
        HTTPMessage::initRequestWithMethod("GET\r\nX: y", url, kHTTPVersion1_1),
        HTTPMessage::initRequestWithMethod("GET", url, "HTTP/2"),
        HTTPMessage::initRequestWithMethod("GET", url, ""),
        HTTPMessage::initResponseWithStatusCode(99, "Low", kHTTPVersion1_1),
        HTTPMessage::initResponseWithStatusCode(600, "High", kHTTPVersion1_1),
        HTTPMessage::initResponseWithStatusCode(-200, "Neg", kHTTPVersion1_1),
        HTTPMessage::initResponseWithStatusCode(200, "OK\r\nSet-Cookie: x=1", kHTTPVersion1_1),
        HTTPMessage::initResponseWithStatusCode(200, "OK", "HTTP/1.1\r\n"),
        HTTPMessage(),
    };
    for (auto& message : invalid) {
        EXPECT_FALSE(message.isValid());
        EXPECT_TRUE(message.messageData().empty());
        EXPECT_FALSE(message.appendData("HTTP/1.1 200 OK\r\n"));
        EXPECT_FALSE(message.setHeaderField("A", "b"));
        EXPECT_FALSE(message.url());
        EXPECT_TRUE(message.allHeaderFields().empty());
    }
}

// Serialising a parsed message and parsing that again gives the same message: what the proxy
// forwards is what it read (target as received, fields in order, repeats already joined).
TEST(HTTPMessageTest, ParsedMessagesSurviveARoundTrip) {
    const struct {
        bool request;
        std::string header;
    } cases[] = {
        {true, kBrowserRequest},
        {true, "get http://h/a/../b?c HTTP/1.1\r\nHost: other\r\nX-A: 1\r\nx-a: 2\r\n\r\n"},
        {true, "\r\nPOST /upload HTTP/1.0\r\nContent-Length: 3, 3\r\n\r\n"},
        {false, "HTTP/1.1 302 Found\r\nLocation: kavlo://accessredirect\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n"},
        {false, "HTTP/1.1 200\r\nX-Empty:\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const HTTPMessage first = c.request ? parsedRequest(c.header) : parsedResponse(c.header);
        const std::string wire = text(first.messageData());
        const HTTPMessage second = c.request ? parsedRequest(wire) : parsedResponse(wire);
        EXPECT_EQ(second.method(), first.method());
        EXPECT_EQ(second.requestTarget(), first.requestTarget());
        EXPECT_EQ(second.statusCode(), first.statusCode());
        EXPECT_EQ(second.reasonPhrase(), first.reasonPhrase());
        EXPECT_EQ(second.allHeaderFields(), first.allHeaderFields());
        EXPECT_EQ(second.url(), first.url());
        EXPECT_EQ(text(second.messageData()), wire);
    }
    EXPECT_EQ(parsedRequest("GET http://h/a/../b?c HTTP/1.1\r\n\r\n").requestTarget(), "http://h/a/../b?c");
}

// curl as an independent client: its request parses, and our serialised reply is one it reads.
class ListeningSocket {
public:
    ListeningSocket() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "listen: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~ListeningSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Reads one line (to LF) at a time, as the connections do.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c;
    while (line.size() < 65536) {
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        line.push_back(c);
        if (c == '\n') return line;
    }
    return std::nullopt;
}

TEST(HTTPMessageTest, ParsesCurlsRequestsAndCurlReadsOurReply) {
    const struct {
        const char* name;
        bool viaProxy;  // curl then writes the absolute form
    } cases[] = {{"origin form", false}, {"absolute form", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningSocket listener;
        const std::string port = std::to_string(listener.port());
        std::vector<std::string> argv = {
            "curl", "-sS", "-D", "-", "--max-time", "30", "-H", "X-Mixed-CASE: one", "-H", "x-mixed-case: two"};
        if (c.viaProxy) {
            argv.insert(argv.end(), {"-x", "http://127.0.0.1:" + port, "http://site.example:8081/p/../q?a=1&b=%20"});
        } else {
            argv.push_back("http://127.0.0.1:" + port + "/p/q?a=1&b=%20");
        }
        test::ChildProcess curl;
        ASSERT_TRUE(curl.start(argv)) << curl.error();
        const int connection = listener.accept();
        ASSERT_GE(connection, 0);

        HTTPMessage request = HTTPMessage::initEmptyRequest();
        while (!request.isHeaderComplete()) {
            const auto line = readLine(connection);
            ASSERT_TRUE(line);
            ASSERT_TRUE(request.appendData(*line)) << request.failureReason() << ": " << *line;
        }
        EXPECT_EQ(request.method(), "GET");
        EXPECT_EQ(request.version(), "HTTP/1.1");
        ASSERT_TRUE(request.url());
        if (c.viaProxy) {
            EXPECT_EQ(request.targetForm(), HTTPMessage::TargetForm::kAbsolute);
            EXPECT_EQ(request.url()->host(), "site.example");
            EXPECT_EQ(request.url()->port(), 8081);
        } else {
            EXPECT_EQ(request.targetForm(), HTTPMessage::TargetForm::kOrigin);
            EXPECT_EQ(request.url()->absoluteString(), "http://127.0.0.1:" + port + "/p/q?a=1&b=%20");
        }
        EXPECT_EQ(request.headerField("x-mixed-case"), "one, two");
        EXPECT_TRUE(request.headerField("user-agent"));

        HTTPMessage reply = HTTPMessage::initResponseWithStatusCode(201, "Created Here", kHTTPVersion1_1);
        reply.setHeaderField("Content-Length", "5");
        reply.setHeaderField("Set-Cookie", "k=v");
        reply.setHeaderField("Connection", "close");
        reply.setBody(Data{'h', 'e', 'l', 'l', 'o'});
        const Data wire = reply.messageData();
        ASSERT_EQ(::write(connection, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        ::close(connection);

        const test::ChildResult result = curl.wait(std::chrono::seconds(30));
        ASSERT_TRUE(result.succeeded()) << result.describe();
        EXPECT_EQ(
            result.out,
            "HTTP/1.1 201 Created Here\r\nContent-Length: 5\r\nSet-Cookie: k=v\r\nConnection: close\r\n\r\nhello");
    }
}

}  // namespace
