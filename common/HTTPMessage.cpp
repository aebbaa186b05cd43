#include "common/HTTPMessage.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/base/AsciiText.h"
#include "platform/deployment/Deployment.h"

namespace kavlo {

namespace {

using ascii::isDigit;

// Byte classes, looked up in one table: the parser checks every byte of every line.
enum : std::uint8_t { kTokenByte = 1, kFieldTextByte = 2 };

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t bits = 0;
        constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
        if (ascii::isAlnum(static_cast<char>(c)) ||
            kTokenPunctuation.find(static_cast<char>(c)) != std::string_view::npos)
            bits |= kTokenByte;
        // Field values and reason phrases: tab, space, visible characters, bytes of 0x80 and up.
        if (c == '\t' || (c >= 0x20 && c != 0x7F)) bits |= kFieldTextByte;
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

bool allOf(std::string_view text, std::uint8_t byteClass) {
    for (char c : text) {
        if ((kByteClasses[static_cast<unsigned char>(c)] & byteClass) == 0) return false;
    }
    return true;
}

bool isToken(std::string_view text) { return !text.empty() && allOf(text, kTokenByte); }
bool isFieldText(std::string_view text) { return allOf(text, kFieldTextByte); }

bool isVersion(std::string_view text) { return text.size() == 8 && text.substr(0, 7) == "HTTP/1." && isDigit(text[7]); }

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOws(std::string_view text) { return ascii::trim(text, ascii::kSpacesAndTabs); }

// "Content-Length: 42" or the list form "42, 42" (also what repeated fields join into): one
// length, or none when the items are not all the same decimal number.
std::optional<std::string> singleContentLength(std::string_view value) {
    std::optional<std::uint64_t> length;
    std::string_view first;
    while (true) {
        const auto comma = value.find(',');
        const std::string_view item = trimOws(value.substr(0, comma));
        const auto parsed = ascii::parseDecimal<std::uint64_t>(item);
        if (!parsed || (length && *length != *parsed)) return std::nullopt;
        if (!length) first = item;
        length = parsed;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return std::string(first);
}

void append(Data& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

HTTPHeaderLimits HTTPHeaderLimits::fromDeployment(const Deployment& deployment) {
    HTTPHeaderLimits limits;
    constexpr auto kMaxSize = std::numeric_limits<std::size_t>::max();
    limits.maxLineLength = static_cast<std::size_t>(std::min<std::uint64_t>(deployment.maxHeaderLine(), kMaxSize));
    const std::int64_t fields = deployment.maxHeaderFields();
    if (fields > 0) limits.maxFields = static_cast<std::size_t>(fields);
    limits.maxBody = static_cast<std::size_t>(std::min<std::uint64_t>(deployment.maxBody(), kMaxSize));
    return limits;
}

HTTPMessage::HTTPMessage(bool request, const HTTPHeaderLimits& limits)
    : valid_(true), request_(request), limits_(limits) {}

HTTPMessage HTTPMessage::initEmptyRequest(const HTTPHeaderLimits& limits) { return HTTPMessage(true, limits); }

HTTPMessage HTTPMessage::initEmptyResponse(const HTTPHeaderLimits& limits) { return HTTPMessage(false, limits); }

HTTPMessage HTTPMessage::initRequestWithMethod(std::string_view method, const URL& url, std::string_view version) {
    if (!isToken(method) || !isVersion(version)) return HTTPMessage();
    HTTPMessage message(true, HTTPHeaderLimits{});
    message.method_.reserve(method.size());
    for (char c : method) message.method_.push_back(ascii::toUpper(c));
    message.target_ = url.originForm();
    message.targetForm_ = TargetForm::kOrigin;
    message.version_ = std::string(version);
    message.url_ = url;
    message.startLineSeen_ = true;
    message.headerComplete_ = true;
    return message;
}

HTTPMessage HTTPMessage::initResponseWithStatusCode(int statusCode, std::string_view description,
                                                    std::string_view version) {
    if (statusCode < 100 || statusCode > 599 || !isFieldText(description) || !isVersion(version)) {
        return HTTPMessage();
    }
    HTTPMessage message(false, HTTPHeaderLimits{});
    message.statusCode_ = statusCode;
    message.reason_ = std::string(description);
    message.version_ = std::string(version);
    message.startLineSeen_ = true;
    message.headerComplete_ = true;
    return message;
}

bool HTTPMessage::refuse(const char* reason) {
    failed_ = true;
    failureReason_ = reason;
    pending_.clear();
    return false;
}

bool HTTPMessage::appendData(const Data& bytes) {
    return appendData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool HTTPMessage::appendData(std::string_view bytes) {
    if (!valid_ || failed_) return false;
    while (!bytes.empty() && !headerComplete_) {
        const auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            if (pending_.size() + bytes.size() + 1 > limits_.maxLineLength) return refuse("line too long");
            pending_.append(bytes);
            return true;
        }
        const std::string_view piece = bytes.substr(0, lf + 1);
        bytes.remove_prefix(lf + 1);
        bool taken;
        if (pending_.empty()) {
            taken = takeLine(piece);
        } else {
            if (pending_.size() + piece.size() > limits_.maxLineLength) return refuse("line too long");
            std::string line = std::move(pending_);
            pending_.clear();
            line.append(piece);
            taken = takeLine(line);
        }
        if (!taken) return false;
    }
    if (bytes.empty()) return true;
    // The bytes that fit are kept before the refusal, so what a refused message holds is the same
    // however the stream was cut.
    const std::size_t room = limits_.maxBody - std::min(body_.size(), limits_.maxBody);
    if (bytes.size() > room) {
        append(body_, bytes.substr(0, room));
        return refuse("body too long");
    }
    append(body_, bytes);
    return true;
}

bool HTTPMessage::takeLine(std::string_view line) {
    if (line.size() > limits_.maxLineLength) return refuse("line too long");
    if (line.size() < 2 || line[line.size() - 2] != '\r') return refuse("line not ended by CR LF");
    line.remove_suffix(2);
    if (line.find('\r') != std::string_view::npos) return refuse("bare CR in line");
    if (!startLineSeen_) {
        if (line.empty()) {
            // One empty line before the start line is tolerated (left over after a body).
            if (leadingEmptyLineSeen_) return refuse("empty lines before start line");
            leadingEmptyLineSeen_ = true;
            return true;
        }
        return takeStartLine(line);
    }
    if (line.empty()) return finishHeader();
    return takeFieldLine(line);
}

bool HTTPMessage::takeStartLine(std::string_view line) {
    if (!(request_ ? takeRequestLine(line) : takeStatusLine(line))) return false;
    startLineSeen_ = true;
    return true;
}

bool HTTPMessage::takeRequestLine(std::string_view line) {
    const auto firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) return refuse("malformed request line");
    const auto secondSpace = line.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos) return refuse("malformed request line");
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string_view version = line.substr(secondSpace + 1);
    if (!isToken(method)) return refuse("malformed method");
    if (!isVersion(version)) return refuse("not an HTTP/1.x request line");
    if (target.empty()) return refuse("malformed request line");

    std::string upperMethod;
    upperMethod.reserve(method.size());
    for (char c : method) upperMethod.push_back(ascii::toUpper(c));

    if (target[0] == '/') {
        if (!URL::isOriginForm(target)) return refuse("malformed request target");
        targetForm_ = TargetForm::kOrigin;
    } else if (target == "*") {
        if (upperMethod != "OPTIONS") return refuse("asterisk target without OPTIONS");
        targetForm_ = TargetForm::kAsterisk;
    } else if (upperMethod == "CONNECT") {
        const auto hostPort = URL::parseHostPort(target);
        if (!hostPort || !hostPort->port) return refuse("malformed CONNECT target");
        url_ = URL::parse("http://" + std::string(target));
        if (!url_) return refuse("malformed CONNECT target");
        targetForm_ = TargetForm::kAuthority;
    } else {
        url_ = URL::parse(target);
        if (!url_ || url_->fragment()) {
            url_.reset();
            return refuse("malformed request target");
        }
        targetForm_ = TargetForm::kAbsolute;
    }
    method_ = std::move(upperMethod);
    target_ = std::string(target);
    version_ = std::string(version);
    return true;
}

bool HTTPMessage::takeStatusLine(std::string_view line) {
    if (line.size() < 12 || !isVersion(line.substr(0, 8)) || line[8] != ' ')
        return refuse("not an HTTP/1.x status line");
    const std::string_view code = line.substr(9, 3);
    if (!isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) return refuse("malformed status code");
    const int status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (status < 100 || status > 599) return refuse("status code out of range");
    std::string_view reason;
    if (line.size() > 12) {
        if (line[12] != ' ') return refuse("malformed status code");
        reason = line.substr(13);
        if (!isFieldText(reason)) return refuse("control byte in reason phrase");
    }
    version_ = std::string(line.substr(0, 8));
    statusCode_ = status;
    reason_ = std::string(reason);
    return true;
}

bool HTTPMessage::takeFieldLine(std::string_view line) {
    if (++fieldLines_ > limits_.maxFields) return refuse("too many header fields");
    if (isOws(line.front())) return refuse("folded header line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return refuse("header line without colon");
    const std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return refuse("malformed field name");
    const std::string_view value = trimOws(line.substr(colon + 1));
    if (!isFieldText(value)) return refuse("control byte in field value");

    if (HTTPHeaderField* existing = find(name)) {
        if (request_ && ascii::iequals(name, "Host")) return refuse("repeated Host field");
        // An empty line adds no list member; joining it would leave a stray ", " whose
        // trailing space the next reader trims, so the value would not survive a round trip.
        if (value.empty()) return true;
        if (!existing->value.empty()) existing->value.append(", ");
        existing->value.append(value);
        return true;
    }
    if (fields_.empty()) fields_.reserve(16);
    fields_.push_back(HTTPHeaderField{std::string(name), std::string(value)});
    return true;
}

bool HTTPMessage::finishHeader() {
    HTTPHeaderField* length = find("Content-Length");
    if (length) {
        auto single = singleContentLength(length->value);
        if (!single) return refuse("malformed Content-Length");
        length->value = std::move(*single);
    }
    if (request_) {
        if (const HTTPHeaderField* coding = find("Transfer-Encoding")) {
            // A request framed two ways, or by a coding the reader cannot end, is how a
            // request is smuggled past the proxy.
            if (length) return refuse("both Transfer-Encoding and Content-Length");
            if (!ascii::iequals(trimOws(coding->value), "chunked")) return refuse("unsupported Transfer-Encoding");
        }
        if (const HTTPHeaderField* host = find("Host")) {
            std::optional<HostPort> hostPort;
            if (!host->value.empty()) {
                hostPort = URL::parseHostPort(host->value);
                if (!hostPort) return refuse("malformed Host field");
            }
            if (targetForm_ == TargetForm::kOrigin && hostPort) {
                url_ = URL::fromOriginForm("http", host->value, target_);
                if (!url_) return refuse("malformed Host field");
            }
        }
    }
    headerComplete_ = true;
    return true;
}

HTTPHeaderField* HTTPMessage::find(std::string_view name) {
    for (auto& field : fields_) {
        if (ascii::iequals(field.name, name)) return &field;
    }
    return nullptr;
}

const HTTPHeaderField* HTTPMessage::find(std::string_view name) const {
    for (const auto& field : fields_) {
        if (ascii::iequals(field.name, name)) return &field;
    }
    return nullptr;
}

std::optional<std::string> HTTPMessage::headerField(std::string_view name) const {
    if (const HTTPHeaderField* field = find(name)) return field->value;
    return std::nullopt;
}

bool HTTPMessage::setHeaderField(std::string_view name, std::string_view value) {
    if (!valid_ || !isToken(name) || !isFieldText(value)) return false;
    if (HTTPHeaderField* existing = find(name)) {
        existing->name = std::string(name);
        existing->value = std::string(value);
    } else {
        fields_.push_back(HTTPHeaderField{std::string(name), std::string(value)});
    }
    return true;
}

bool HTTPMessage::removeHeaderField(std::string_view name) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (ascii::iequals(it->name, name)) {
            fields_.erase(it);
            return true;
        }
    }
    return false;
}

Data HTTPMessage::messageData() const {
    Data out;
    if (!valid_ || !startLineSeen_) return out;
    std::size_t size = 64 + body_.size() + method_.size() + target_.size() + reason_.size();
    for (const auto& field : fields_) size += field.name.size() + field.value.size() + 4;
    out.reserve(size);
    if (request_) {
        append(out, method_);
        append(out, " ");
        append(out, target_);
        append(out, " ");
        append(out, version_);
    } else {
        append(out, version_);
        const char code[] = {' ', static_cast<char>('0' + statusCode_ / 100),
                             static_cast<char>('0' + statusCode_ / 10 % 10), static_cast<char>('0' + statusCode_ % 10),
                             ' '};
        append(out, std::string_view(code, sizeof code));
        append(out, reason_);
    }
    append(out, "\r\n");
    for (const auto& field : fields_) {
        append(out, field.name);
        append(out, ": ");
        append(out, field.value);
        append(out, "\r\n");
    }
    append(out, "\r\n");
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

}  // namespace kavlo
