#include "common/HTTPBodyFraming.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/base/AsciiText.h"

namespace kavlo {
namespace {

std::string_view trim(std::string_view s) { return ascii::trim(s, ascii::kSpacesAndTabs); }

// One decimal number, or several equal ones joined by "," (repeated fields); none otherwise.
std::optional<std::uint64_t> contentLengthOf(std::string_view value) {
    std::optional<std::uint64_t> result;
    while (true) {
        const auto comma = value.find(',');
        const auto item = trim(value.substr(0, comma));
        const auto n = ascii::parseDecimal<std::uint64_t>(item);
        if (!n || (result && *result != *n)) return std::nullopt;
        result = n;
        if (comma == std::string_view::npos) return result;
        value.remove_prefix(comma + 1);
    }
}

// The last transfer coding of a Transfer-Encoding value.
std::string_view lastCoding(std::string_view value) {
    const auto comma = value.rfind(',');
    return trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

}  // namespace

HTTPBodyFramingLimits HTTPBodyFramingLimits::fromHeaderLimits(const HTTPHeaderLimits& limits, bool capBody) {
    HTTPBodyFramingLimits result;
    result.maxLineLength = limits.maxLineLength;
    result.maxTrailerLines = limits.maxFields;
    result.maxBody = capBody ? limits.maxBody : 0;
    return result;
}

HTTPBodyFraming HTTPBodyFraming::forResponse(const HTTPMessage& response, std::string_view requestMethod,
                                             const Limits& limits) {
    HTTPBodyFraming framing;
    framing.limits_ = limits;
    const int status = response.statusCode();
    if (ascii::iequals(requestMethod, "HEAD") || (status >= 100 && status < 200) || status == 204 || status == 304) {
        return framing;  // kNone, complete
    }
    if (const auto te = response.headerField("Transfer-Encoding")) {
        // Chunked only when it is the final coding; any other coding runs to the close.
        if (ascii::iequals(lastCoding(*te), "chunked")) {
            framing.kind_ = Kind::kChunked;
            framing.state_ = State::kChunkSize;
        } else {
            framing.kind_ = Kind::kToClose;
            framing.state_ = State::kBody;
        }
        return framing;
    }
    if (const auto cl = response.headerField("Content-Length")) {
        framing.takeContentLength(*cl);
        return framing;
    }
    framing.kind_ = Kind::kToClose;
    framing.state_ = State::kBody;
    return framing;
}

HTTPBodyFraming HTTPBodyFraming::forRequest(const HTTPMessage& request, const Limits& limits) {
    HTTPBodyFraming framing;
    framing.limits_ = limits;
    const auto te = request.headerField("Transfer-Encoding");
    const auto cl = request.headerField("Content-Length");
    if (te) {
        // Anything but a lone "chunked", or chunked next to a length, can be read two ways by
        // two parsers: refused.
        if (cl || !ascii::iequals(trim(*te), "chunked")) {
            framing.kind_ = Kind::kInvalid;
            framing.fail(Failure::kBadFraming);
            return framing;
        }
        framing.kind_ = Kind::kChunked;
        framing.state_ = State::kChunkSize;
        return framing;
    }
    if (cl) {
        framing.takeContentLength(*cl);
        return framing;
    }
    return framing;  // no body
}

void HTTPBodyFraming::takeContentLength(std::string_view value) {
    const auto length = contentLengthOf(value);
    if (!length) {
        kind_ = Kind::kInvalid;
        return fail(Failure::kBadFraming);
    }
    kind_ = Kind::kLength;
    contentLength_ = *length;
    state_ = *length == 0 ? State::kDone : State::kBody;
    if (limits_.maxBody && *length > limits_.maxBody) fail(Failure::kBodyTooLarge);
}

void HTTPBodyFraming::fail(Failure failure) {
    failure_ = failure;
    state_ = State::kFailed;
}

bool HTTPBodyFraming::countPayload(std::uint64_t n) {
    received_ += n;
    if (limits_.maxBody && received_ > limits_.maxBody) {
        fail(Failure::kBodyTooLarge);
        return false;
    }
    return true;
}

// Moves bytes up to and including a line feed into line_; fails on an over-long line.
std::size_t HTTPBodyFraming::takeLine(std::string_view bytes, bool& lineComplete) {
    const auto lf = bytes.find('\n');
    const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (line_.size() + take > limits_.maxLineLength) {
        fail(Failure::kLineTooLong);
        lineComplete = false;
        return take;
    }
    line_.append(bytes.substr(0, take));
    lineComplete = lf != std::string_view::npos;
    return take;
}

void HTTPBodyFraming::chunkSizeLine() {
    std::string_view line(line_);
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return fail(Failure::kBadChunkSize);
    line.remove_suffix(2);
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size(); ++digits) {
        const int d = ascii::hexValue(line[digits]);
        if (d < 0) break;
        if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail(Failure::kBadChunkSize);
        size = (size << 4) | static_cast<std::uint64_t>(d);
    }
    if (digits == 0) return fail(Failure::kBadChunkSize);
    // After the digits only white space and a chunk extension (";…", ignored) may follow.
    const auto rest = trim(line.substr(digits));
    if (!rest.empty() && rest.front() != ';') return fail(Failure::kBadChunkSize);
    line_.clear();
    // A chunk that cannot fit is refused before its bytes are read.
    if (limits_.maxBody && size > limits_.maxBody - std::min(received_, limits_.maxBody)) {
        return fail(Failure::kBodyTooLarge);
    }
    if (size == 0) {
        state_ = State::kTrailer;
    } else {
        chunkRemaining_ = size;
        state_ = State::kChunkData;
    }
}

void HTTPBodyFraming::trailerLine() {
    if (line_.size() < 2 || line_.compare(line_.size() - 2, 2, "\r\n") != 0) return fail(Failure::kBadChunkEnd);
    const bool empty = line_.size() == 2;
    line_.clear();
    if (empty) {
        state_ = State::kDone;
        return;
    }
    if (++trailerLines_ > limits_.maxTrailerLines) fail(Failure::kTooManyLines);
}

std::size_t HTTPBodyFraming::consume(std::string_view bytes, std::string* payload) {
    std::size_t pos = 0;
    while (pos < bytes.size() && state_ != State::kDone && state_ != State::kFailed) {
        const auto rest = bytes.substr(pos);
        switch (state_) {
            case State::kBody: {
                std::size_t take = rest.size();
                if (kind_ == Kind::kLength) {
                    take = static_cast<std::size_t>(std::min<std::uint64_t>(take, contentLength_ - received_));
                }
                if (payload) payload->append(rest.substr(0, take));
                pos += take;
                if (!countPayload(take)) break;
                if (kind_ == Kind::kLength && received_ == contentLength_) state_ = State::kDone;
                break;
            }
            case State::kChunkSize:
            case State::kTrailer: {
                bool complete = false;
                pos += takeLine(rest, complete);
                if (!complete) break;
                if (state_ == State::kChunkSize) {
                    chunkSizeLine();
                } else {
                    trailerLine();
                }
                break;
            }
            case State::kChunkData: {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), chunkRemaining_));
                if (payload) payload->append(rest.substr(0, take));
                pos += take;
                chunkRemaining_ -= take;
                if (!countPayload(take)) break;
                if (chunkRemaining_ == 0) state_ = State::kChunkEnd;
                break;
            }
            case State::kChunkEnd: {
                const std::size_t need = 2 - line_.size();
                const std::size_t take = std::min(need, rest.size());
                line_.append(rest.substr(0, take));
                pos += take;
                if (line_.size() == 2) {
                    if (line_ != "\r\n") {
                        fail(Failure::kBadChunkEnd);
                    } else {
                        line_.clear();
                        state_ = State::kChunkSize;
                    }
                }
                break;
            }
            case State::kDone:
            case State::kFailed: break;
        }
    }
    return pos;
}

void HTTPBodyFraming::peerClosed() {
    if (state_ == State::kDone || state_ == State::kFailed) return;
    if (kind_ == Kind::kToClose && state_ == State::kBody) {
        state_ = State::kDone;
        return;
    }
    fail(Failure::kTruncated);
}

std::string HTTPBodyFraming::failureReason() const {
    switch (failure_) {
        case Failure::kNone: return {};
        case Failure::kBadFraming: return "refused body framing";
        case Failure::kBadChunkSize: return "invalid chunk size";
        case Failure::kBadChunkEnd: return "chunk data not followed by CR LF";
        case Failure::kLineTooLong: return "chunk line too long";
        case Failure::kTooManyLines: return "too many trailer lines";
        case Failure::kBodyTooLarge: return "body too large";
        case Failure::kTruncated: return "connection closed before the end of the body";
    }
    return {};
}

HTTPBodyFraming::Read HTTPBodyFraming::nextRead(std::size_t pieceSize) const {
    switch (state_) {
        case State::kBody:
            if (kind_ == Kind::kLength) {
                return {Read::Type::kBytes,
                        static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, contentLength_ - received_))};
            }
            return {Read::Type::kAny, pieceSize};
        case State::kChunkSize:
        case State::kTrailer: return {Read::Type::kLine, limits_.maxLineLength - line_.size()};
        case State::kChunkData:
            return {Read::Type::kBytes, static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, chunkRemaining_))};
        case State::kChunkEnd: return {Read::Type::kBytes, 2 - line_.size()};
        case State::kDone:
        case State::kFailed: break;
    }
    return {};
}

}  // namespace kavlo
