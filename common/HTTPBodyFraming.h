#pragma once

// The one HTTP/1.1 body-framing reader (RFC 9112 section 6): from a parsed header it decides how
// the body is delimited, then takes the bytes that follow the header and tells which of them
// belong to this message and when it ends. Every reader of requests and replies uses it, so the
// rules live in one place:
//   - replies to HEAD, 1xx, 204 and 304 replies end at their header;
//   - chunked (the last transfer coding, exactly "chunked" in any letter case) wins over length;
//   - a Content-Length is one decimal number (repeats must agree);
//   - a reply with neither is read to the close, whatever its Connection field;
//   - a request with neither has no body;
//   - a request is refused for any Transfer-Encoding other than "chunked" and for both
//     Transfer-Encoding and Content-Length (a smuggling attempt);
//   - chunk-size lines and trailer lines are bounded, trailer lines counted.
//
// Bytes can be fed in any pieces: `consume` takes what belongs to the body and leaves the rest
// (a pipelined next message) unconsumed. A reader that reads its socket by exact amounts asks
// `nextRead` what to read next.
//
// One object per message, owned by one queue; no locking.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/HTTPMessage.h"

namespace kavlo {

struct HTTPBodyFramingLimits {
    // Longest chunk-size or trailer line, its CR LF included.
    std::size_t maxLineLength = 65536;
    // Most trailer lines (the empty line not counted).
    std::size_t maxTrailerLines = 256;
    // Most body bytes (payload, chunk framing not counted); 0 for no limit. Past it the
    // framing fails with kBodyTooLarge.
    std::uint64_t maxBody = 0;

    static HTTPBodyFramingLimits fromHeaderLimits(const HTTPHeaderLimits& limits, bool capBody);
};

class HTTPBodyFraming {
public:
    enum class Kind {
        kNone,     // no body: complete at once
        kLength,   // Content-Length bytes
        kChunked,  // chunked transfer coding
        kToClose,  // everything until the peer closes (replies only)
        kInvalid,  // the header's framing is refused: drop the connection
    };

    using Limits = HTTPBodyFramingLimits;

    enum class Failure {
        kNone,
        kBadFraming,    // the header's framing fields are refused
        kBadChunkSize,  // a chunk-size line that is not hexadecimal (or overflows)
        kBadChunkEnd,   // chunk data not followed by CR LF
        kLineTooLong,   // a chunk-size or trailer line over the limit
        kTooManyLines,  // too many trailer lines
        kBodyTooLarge,  // over Limits::maxBody
        kTruncated,     // the peer closed before the end of a length or chunked body
    };

    // What a reader that reads by amounts should read next.
    struct Read {
        enum class Type { kDone, kLine, kBytes, kAny } type = Type::kDone;
        // kLine: the line's maximum (CR LF included); kBytes: exactly this many (at most the
        // piece size given to nextRead); kAny: up to the piece size.
        std::size_t amount = 0;
    };

    HTTPBodyFraming() = default;

    // `requestMethod` is the method of the request this reply answers ("HEAD" ends at the header).
    static HTTPBodyFraming forResponse(const HTTPMessage& response, std::string_view requestMethod,
                                       const Limits& limits = {});
    static HTTPBodyFraming forRequest(const HTTPMessage& request, const Limits& limits = {});

    Kind kind() const { return kind_; }
    // Content-Length for kLength, else 0.
    std::uint64_t contentLength() const { return contentLength_; }

    // Takes from `bytes` what belongs to the body and returns how many bytes that is; the rest
    // is not this message's. Decoded payload (chunk framing and trailers removed) is appended to
    // `payload` when it is given. Returns 0 once complete or failed.
    std::size_t consume(std::string_view bytes, std::string* payload = nullptr);
    // The peer closed: completes a to-close body, fails any other unfinished one (kTruncated).
    void peerClosed();

    bool isComplete() const { return state_ == State::kDone; }
    bool hasFailed() const { return failure_ != Failure::kNone; }
    Failure failure() const { return failure_; }
    // A few words for the caller's log; empty while it has not failed.
    std::string failureReason() const;

    // Payload bytes so far (chunk data only for chunked bodies).
    std::uint64_t bodyBytesReceived() const { return received_; }

    // The next read for a reader that reads by amounts; `pieceSize` bounds body reads.
    Read nextRead(std::size_t pieceSize) const;

    // Where in the body the reader is (a reader that tags its reads by purpose maps these).
    enum class State { kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kFailed };
    State state() const { return state_; }

private:
    void takeContentLength(std::string_view value);
    void fail(Failure failure);
    std::size_t takeLine(std::string_view bytes, bool& lineComplete);
    void chunkSizeLine();
    void trailerLine();
    bool countPayload(std::uint64_t n);

    Kind kind_ = Kind::kNone;
    State state_ = State::kDone;
    Failure failure_ = Failure::kNone;
    Limits limits_;
    std::uint64_t contentLength_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t chunkRemaining_ = 0;
    std::size_t trailerLines_ = 0;
    std::string line_;
};

}  // namespace kavlo
