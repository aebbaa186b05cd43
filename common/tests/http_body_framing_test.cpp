#include "common/HTTPBodyFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavlo {
namespace {

HTTPMessage parse(std::string_view header, bool request) {
    auto message = request ? HTTPMessage::initEmptyRequest() : HTTPMessage::initEmptyResponse();
    EXPECT_TRUE(message.appendData(header)) << header;
    EXPECT_TRUE(message.isHeaderComplete()) << header;
    return message;
}

// A request built field by field, so framing fields the parser would refuse reach the framing.
HTTPMessage builtRequest(const std::vector<HTTPHeaderField>& fields) {
    auto url = URL::parse("http://example.com/");
    auto message = HTTPMessage::initRequestWithMethod("POST", *url, kHTTPVersion1_1);
    for (const auto& f : fields) EXPECT_TRUE(message.setHeaderField(f.name, f.value));
    return message;
}

using Kind = HTTPBodyFraming::Kind;

TEST(HTTPBodyFraming, ResponseFramingFollowsStatusMethodAndFields) {
    struct Case {
        const char* header;
        const char* method;
        Kind kind;
        bool completeAtOnce;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "GET", Kind::kLength, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", Kind::kLength, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HEAD", Kind::kNone, true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "head", Kind::kNone, true},
        {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "GET", Kind::kNone, true},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "GET", Kind::kNone, true},
        {"HTTP/1.1 100 Continue\r\n\r\n", "GET", Kind::kNone, true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", Kind::kChunked, false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n", "GET", Kind::kChunked, false},
        // Chunked not last: the body runs to the close.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "GET", Kind::kToClose, false},
        // Neither field: to the close, whatever Connection says.
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", "GET", Kind::kToClose, false},
        {"HTTP/1.0 200 OK\r\n\r\n", "GET", Kind::kToClose, false},
    };
    for (const auto& c : cases) {
        const auto framing = HTTPBodyFraming::forResponse(parse(c.header, false), c.method);
        EXPECT_EQ(framing.kind(), c.kind) << c.header << " " << c.method;
        EXPECT_EQ(framing.isComplete(), c.completeAtOnce) << c.header << " " << c.method;
        EXPECT_FALSE(framing.hasFailed()) << c.header;
    }
}

TEST(HTTPBodyFraming, RequestsRefuseAmbiguousFraming) {
    struct Case {
        std::vector<HTTPHeaderField> fields;
        Kind kind;
    };
    const Case cases[] = {
        {{}, Kind::kNone},
        {{{"Content-Length", "12"}}, Kind::kLength},
        {{{"Content-Length", "12, 12"}}, Kind::kLength},
        {{{"Transfer-Encoding", "chunked"}}, Kind::kChunked},
        {{{"Transfer-Encoding", "Chunked"}}, Kind::kChunked},
        {{{"Content-Length", "12, 13"}}, Kind::kInvalid},
        {{{"Content-Length", "-1"}}, Kind::kInvalid},
        {{{"Content-Length", "1e3"}}, Kind::kInvalid},
        {{{"Content-Length", "99999999999999999999999"}}, Kind::kInvalid},
        {{{"Transfer-Encoding", "gzip, chunked"}}, Kind::kInvalid},
        {{{"Transfer-Encoding", "chunked, identity"}}, Kind::kInvalid},
        {{{"Transfer-Encoding", "x"}}, Kind::kInvalid},
        {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, Kind::kInvalid},
    };
    for (const auto& c : cases) {
        const auto framing = HTTPBodyFraming::forRequest(builtRequest(c.fields));
        EXPECT_EQ(framing.kind(), c.kind) << (c.fields.empty() ? "" : c.fields[0].value);
        EXPECT_EQ(framing.hasFailed(), c.kind == Kind::kInvalid);
    }
}

// Feeds `bytes` in pieces of `step` and returns what was consumed and the decoded payload.
struct FeedResult {
    std::size_t consumed = 0;
    std::string payload;
};
FeedResult feed(HTTPBodyFraming& framing, std::string_view bytes, std::size_t step) {
    FeedResult result;
    std::size_t pos = 0;
    while (pos < bytes.size() && !framing.isComplete() && !framing.hasFailed()) {
        const auto piece = bytes.substr(pos, step);
        const auto n = framing.consume(piece, &result.payload);
        result.consumed += n;
        pos += n;
        if (n < piece.size()) break;  // the rest is not this body's
    }
    return result;
}

TEST(HTTPBodyFraming, ChunkedBodyDecodesInAnyPiecesAndLeavesThePipelinedRest) {
    const std::string body = "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nxyz\r\n0\r\nX-Trailer: 1\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    for (std::size_t step : {1u, 2u, 7u, 1000u}) {
        auto framing =
            HTTPBodyFraming::forResponse(parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false), "GET");
        const auto result = feed(framing, body + next, step);
        EXPECT_TRUE(framing.isComplete()) << step;
        EXPECT_EQ(result.consumed, body.size()) << step;
        EXPECT_EQ(result.payload, "abcdefghijklmnopqrstuvwxyzxyz") << step;
        EXPECT_EQ(framing.bodyBytesReceived(), 29u);
    }
}

TEST(HTTPBodyFraming, LengthBodyStopsAtItsEnd) {
    auto framing = HTTPBodyFraming::forResponse(parse("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", false), "GET");
    std::string payload;
    EXPECT_EQ(framing.consume("abcdHTTP/1.1", &payload), 4u);
    EXPECT_TRUE(framing.isComplete());
    EXPECT_EQ(payload, "abcd");
    EXPECT_EQ(framing.consume("more"), 0u);
}

TEST(HTTPBodyFraming, BrokenChunkingFails) {
    using F = HTTPBodyFraming::Failure;
    struct Case {
        std::string bytes;
        F failure;
    };
    const Case cases[] = {
        {"zz\r\n", F::kBadChunkSize},
        {"\r\n", F::kBadChunkSize},
        {"5 junk\r\n", F::kBadChunkSize},
        {"5\n", F::kBadChunkSize},
        {"11111111111111111\r\n", F::kBadChunkSize},  // overflows 64 bits
        {"3\r\nabcXY", F::kBadChunkEnd},
        {std::string(70000, '1'), F::kLineTooLong},
        {"0\r\n" + std::string(300, 'a') + "\r\n", F::kLineTooLong},
    };
    HTTPBodyFraming::Limits limits;
    limits.maxLineLength = 256;
    for (const auto& c : cases) {
        auto framing = HTTPBodyFraming::forResponse(
            parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false), "GET", limits);
        feed(framing, c.bytes, 3);
        EXPECT_TRUE(framing.hasFailed()) << c.bytes.substr(0, 20);
        EXPECT_EQ(framing.failure(), c.failure) << c.bytes.substr(0, 20);
        EXPECT_FALSE(framing.failureReason().empty());
    }
}

TEST(HTTPBodyFraming, TrailerLinesAreCounted) {
    HTTPBodyFraming::Limits limits;
    limits.maxTrailerLines = 2;
    auto make = [&] {
        return HTTPBodyFraming::forResponse(parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false),
                                            "GET", limits);
    };
    auto ok = make();
    feed(ok, "0\r\na: 1\r\nb: 2\r\n\r\n", 4);
    EXPECT_TRUE(ok.isComplete());
    auto tooMany = make();
    feed(tooMany, "0\r\na: 1\r\nb: 2\r\nc: 3\r\n\r\n", 4);
    EXPECT_EQ(tooMany.failure(), HTTPBodyFraming::Failure::kTooManyLines);
}

TEST(HTTPBodyFraming, BodyCapAndPeerClose) {
    HTTPBodyFraming::Limits limits;
    limits.maxBody = 10;
    // A declared length over the cap fails before any byte is read.
    EXPECT_EQ(HTTPBodyFraming::forRequest(builtRequest({{"Content-Length", "11"}}), limits).failure(),
              HTTPBodyFraming::Failure::kBodyTooLarge);
    auto toClose = HTTPBodyFraming::forResponse(parse("HTTP/1.1 200 OK\r\n\r\n", false), "GET", limits);
    EXPECT_EQ(toClose.consume("0123456789"), 10u);
    EXPECT_FALSE(toClose.hasFailed());
    toClose.consume("x");
    EXPECT_EQ(toClose.failure(), HTTPBodyFraming::Failure::kBodyTooLarge);

    // A chunk announced past the cap fails at its size line.
    auto chunked = HTTPBodyFraming::forResponse(parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false),
                                                "GET", limits);
    EXPECT_EQ(chunked.consume("8\r\n01234567\r\n3\r\n"), 16u);
    EXPECT_EQ(chunked.failure(), HTTPBodyFraming::Failure::kBodyTooLarge);

    auto closed = HTTPBodyFraming::forResponse(parse("HTTP/1.1 200 OK\r\n\r\n", false), "GET");
    closed.consume("abc");
    closed.peerClosed();
    EXPECT_TRUE(closed.isComplete());

    auto cut = HTTPBodyFraming::forResponse(parse("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", false), "GET");
    cut.consume("abc");
    cut.peerClosed();
    EXPECT_EQ(cut.failure(), HTTPBodyFraming::Failure::kTruncated);
}

TEST(HTTPBodyFraming, NextReadWalksTheChunkedStates) {
    auto framing = HTTPBodyFraming::forRequest(builtRequest({{"Transfer-Encoding", "chunked"}}));
    using T = HTTPBodyFraming::Read::Type;
    std::string wire = "a\r\n0123456789\r\n0\r\n\r\n";
    std::vector<T> types;
    std::size_t pos = 0;
    while (!framing.isComplete() && !framing.hasFailed()) {
        const auto read = framing.nextRead(4);
        types.push_back(read.type);
        std::size_t n = read.type == T::kLine ? wire.find('\n', pos) + 1 - pos : read.amount;
        ASSERT_EQ(framing.consume(std::string_view(wire).substr(pos, n)), n);
        pos += n;
    }
    EXPECT_EQ(pos, wire.size());
    const std::vector<T> expected = {T::kLine, T::kBytes, T::kBytes, T::kBytes, T::kBytes, T::kLine, T::kLine};
    EXPECT_EQ(types, expected);
}

}  // namespace
}  // namespace kavlo
