#pragma once

// One HTTP/1.x request or response header (and an optional body), as the service and the
// applications build, parse and serialise it.
//
// Parsing is line by line: each `appendData` call normally carries one line up to and including
// its CR LF and returns the verdict. A chunk may also hold part of a line or several lines; a
// partial line waits for the rest. Bytes after the empty line that ends the header are kept as
// the body (bounded); callers that frame bodies themselves never send them.
//
// The parser is strict: every line ends in CR LF with no other CR or LF in it; no white space
// before a field's colon; no folded lines; no control bytes in values; a bounded line length and
// number of fields. Framing fields that could be read two ways are refused as well: a
// Content-Length that is not one decimal number (repeats must agree), a second Host field, and in
// a request both Transfer-Encoding and Content-Length, or a Transfer-Encoding other than chunked.
// Once refused, a message refuses everything after and keeps what it had.
//
// Field names are looked up without regard to letter case and kept in the case and order they
// arrived (or were set) in. Several fields of one name are held as one, their values joined by
// ", " in the order received.
//
// A message is owned by one queue at a time (the connection's or the component's); it is a value
// type with no locking of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/URL.h"
#include "platform/base/Value.h"

namespace kavlo {

class Deployment;

inline constexpr std::string_view kHTTPVersion1_0 = "HTTP/1.0";
inline constexpr std::string_view kHTTPVersion1_1 = "HTTP/1.1";

struct HTTPHeaderLimits {
    // One line, its CR LF included (KAVLO_MAX_HEADER_LINE).
    std::size_t maxLineLength = 65536;
    // Field lines before the empty line, repeats counted (KAVLO_MAX_HEADER_FIELDS).
    std::size_t maxFields = 256;
    // Bytes appended after the header (KAVLO_MAX_BODY).
    std::size_t maxBody = 16 * 1024 * 1024;

    static HTTPHeaderLimits fromDeployment(const Deployment& deployment);
};

struct HTTPHeaderField {
    std::string name;
    std::string value;
    bool operator==(const HTTPHeaderField&) const = default;
};

class HTTPMessage {
public:
    // How a request's target was written on its request line.
    enum class TargetForm { kNone, kOrigin, kAbsolute, kAuthority, kAsterisk };

    // A message with nothing in it that refuses every append: what a creator gives for
    // arguments it cannot use. Its accessors return empty results.
    HTTPMessage() = default;

    // Empty messages to be filled by appendData.
    static HTTPMessage initEmptyRequest(const HTTPHeaderLimits& limits = {});
    static HTTPMessage initEmptyResponse(const HTTPHeaderLimits& limits = {});
    // A complete request: the method in upper case, the URL's origin form as target, no fields
    // (no Host either: the caller sets what it means to send). An invalid method token or
    // version gives an invalid message.
    static HTTPMessage initRequestWithMethod(std::string_view method, const URL& url, std::string_view version);
    // A complete response. A status outside 100...599, a description with control bytes or
    // an invalid version gives an invalid message.
    static HTTPMessage initResponseWithStatusCode(int statusCode, std::string_view description,
                                                  std::string_view version);

    // False when the message was made without usable arguments.
    bool isValid() const { return valid_; }
    bool isRequest() const { return request_; }

    // Feeds received bytes; false when they cannot be parsed (and for every call after that).
    bool appendData(std::string_view bytes);
    bool appendData(const Data& bytes);
    // The empty line that ends the header has been appended (true from creation for a built
    // message).
    bool isHeaderComplete() const { return headerComplete_; }
    // Why the parser refused, in a few words (for the caller's log); empty while it has not.
    const std::string& failureReason() const { return failureReason_; }

    // "HTTP/1.1"; empty before the start line.
    const std::string& version() const { return version_; }
    // Upper case; empty for a response.
    const std::string& method() const { return method_; }
    // The target as received on the request line, or the origin form of a built request.
    const std::string& requestTarget() const { return target_; }
    TargetForm targetForm() const { return targetForm_; }
    // A request's absolute URL: the absolute target itself; for an origin-form target, scheme
    // "http" with the Host field's host and port and the target's path and query; for an
    // authority-form target (CONNECT), scheme "http" with that host and port. None without a
    // usable host, for "*" and for responses. A built request's URL is the one it was given.
    const std::optional<URL>& url() const { return url_; }
    // 0 for a request.
    int statusCode() const { return statusCode_; }
    const std::string& reasonPhrase() const { return reason_; }

    // In the order received or set, each name in its own letter case.
    const std::vector<HTTPHeaderField>& allHeaderFields() const { return fields_; }
    // Looked up without regard to letter case; none when absent.
    std::optional<std::string> headerField(std::string_view name) const;
    // Sets or replaces one field (a replaced field keeps its place and takes the new name's
    // case). Refused (false, nothing changed) for a name that is not a token or a value holding
    // CR, LF, NUL or other control bytes, so outside text can never add a line of its own.
    bool setHeaderField(std::string_view name, std::string_view value);
    // True when there was such a field.
    bool removeHeaderField(std::string_view name);

    // Start line, one "Name: value" line per field, an empty line, then the body; every line
    // ends in CR LF. Empty for an invalid message.
    Data messageData() const;
    const Data& body() const { return body_; }
    void setBody(Data body) { body_ = std::move(body); }

    // Per-connection facts of an intercepted request (not sent on the wire).
    std::int64_t uid() const { return uid_; }
    void setUid(std::int64_t uid) { uid_ = uid; }
    std::uint64_t pid() const { return pid_; }
    void setPid(std::uint64_t pid) { pid_ = pid; }
    // The IPv4 destination before redirection, first octet most significant; 0 when unknown
    // or IPv6.
    std::uint32_t destIP() const { return destIP_; }
    void setDestIP(std::uint32_t destIP) { destIP_ = destIP; }
    const std::optional<std::string>& processName() const { return processName_; }
    void setProcessName(std::optional<std::string> processName) { processName_ = std::move(processName); }
    bool sslRequest() const { return sslRequest_; }
    void setSslRequest(bool sslRequest) { sslRequest_ = sslRequest; }
    bool tunneledRequest() const { return tunneledRequest_; }
    void setTunneledRequest(bool tunneledRequest) { tunneledRequest_ = tunneledRequest; }

private:
    explicit HTTPMessage(bool request, const HTTPHeaderLimits& limits);

    bool takeLine(std::string_view line);
    bool takeStartLine(std::string_view line);
    bool takeRequestLine(std::string_view line);
    bool takeStatusLine(std::string_view line);
    bool takeFieldLine(std::string_view line);
    bool finishHeader();
    bool refuse(const char* reason);
    HTTPHeaderField* find(std::string_view name);
    const HTTPHeaderField* find(std::string_view name) const;

    bool valid_ = false;
    bool request_ = true;
    bool failed_ = false;
    bool startLineSeen_ = false;
    bool leadingEmptyLineSeen_ = false;
    bool headerComplete_ = false;
    HTTPHeaderLimits limits_;
    std::string pending_;  // a partial line waiting for its CR LF
    std::size_t fieldLines_ = 0;
    std::string failureReason_;

    std::string version_;
    std::string method_;
    std::string target_;
    TargetForm targetForm_ = TargetForm::kNone;
    std::optional<URL> url_;
    int statusCode_ = 0;
    std::string reason_;
    std::vector<HTTPHeaderField> fields_;
    Data body_;

    std::int64_t uid_ = 0;
    std::uint64_t pid_ = 0;
    std::uint32_t destIP_ = 0;
    std::optional<std::string> processName_;
    bool sslRequest_ = false;
    bool tunneledRequest_ = false;
};

}  // namespace kavlo
