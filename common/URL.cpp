#include "common/URL.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/base/AsciiText.h"

namespace kavlo {

namespace {

using ascii::isAlpha;
using ascii::isDigit;
using ascii::isHexDigit;
using ascii::toLower;

// Bytes a path, query or fragment may hold: anything visible, and bytes of 0x80 and above
// (some clients send UTF-8 unescaped); never white space, control bytes or "#".
constexpr std::array<bool, 256> makeComponentBytes() {
    std::array<bool, 256> table{};
    for (int c = 0x21; c < 256; ++c) table[static_cast<std::size_t>(c)] = c != 0x7F && c != '#';
    return table;
}
constexpr std::array<bool, 256> kComponentBytes = makeComponentBytes();
bool isComponentByte(unsigned char c) { return kComponentBytes[c]; }

std::optional<std::string> parseScheme(std::string_view text) {
    if (text.empty() || text.size() > 32 || !isAlpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    std::string scheme;
    scheme.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(toLower(ch));
    }
    return scheme;
}

// A registered name: letters, digits, "-", "_" and "." with no empty label (one trailing dot,
// the DNS root, is allowed).
bool isRegisteredName(std::string_view host) {
    if (host.empty() || host.size() > 255) return false;
    bool labelStart = true;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const auto c = static_cast<unsigned char>(host[i]);
        if (c == '.') {
            if (labelStart) return false;
            labelStart = true;
            continue;
        }
        if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '_') return false;
        labelStart = false;
    }
    return !(host.size() == 1 && host[0] == '.');
}

bool isIPv6Literal(std::string_view inner) {
    if (inner.empty() || inner.size() > 45) return false;
    for (char ch : inner) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isHexDigit(static_cast<char>(c)) && c != ':' && c != '.') return false;
    }
    const std::string text(inner);
    unsigned char out[16];
    return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char ch : text) {
        if (!isDigit(static_cast<unsigned char>(ch))) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool isComponent(std::string_view text, bool allowQuestionMark) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isComponentByte(c) || (!allowQuestionMark && c == '?')) return false;
    }
    return true;
}

bool isSingleDot(std::string_view s) { return s == "." || ascii::iequals(s, "%2e"); }
bool isDoubleDot(std::string_view s) {
    return s == ".." || ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.") || ascii::iequals(s, "%2e%2e");
}

std::string removeDotSegments(const std::string& path) {
    if (path.empty()) return path;
    std::vector<std::string_view> out;
    std::string_view rest(path);
    rest.remove_prefix(1);  // the leading "/"
    while (true) {
        const auto slash = rest.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = last ? rest : rest.substr(0, slash);
        if (isSingleDot(segment)) {
            if (last) out.emplace_back();
        } else if (isDoubleDot(segment)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else {
            out.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string result;
    result.reserve(path.size());
    for (const auto& segment : out) {
        result.push_back('/');
        result.append(segment);
    }
    if (result.empty()) result.push_back('/');
    return result;
}

}  // namespace

std::optional<HostPort> URL::parseHostPort(std::string_view authority) {
    HostPort result;
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inner = authority.substr(1, close - 1);
        if (!isIPv6Literal(inner)) return std::nullopt;
        result.host = std::string(inner);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (!isRegisteredName(host)) return std::nullopt;
        result.host = std::string(host);
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (hasPort) {
        result.port = parsePort(portText);
        if (!result.port) return std::nullopt;
    }
    return result;
}

bool URL::isOriginForm(std::string_view target) {
    if (target.empty() || target[0] != '/') return false;
    const auto question = target.find('?');
    if (!isComponent(target.substr(0, question), false)) return false;
    return question == std::string_view::npos || isComponent(target.substr(question + 1), true);
}

std::optional<URL> URL::parse(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    auto scheme = parseScheme(text.substr(0, colon));
    if (!scheme) return std::nullopt;
    std::string_view rest = text.substr(colon + 3);

    const auto authorityEnd = rest.find_first_of("/?#");
    auto hostPort = parseHostPort(rest.substr(0, authorityEnd));
    if (!hostPort) return std::nullopt;
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    URL url;
    url.scheme_ = std::move(*scheme);
    url.host_ = std::move(hostPort->host);
    url.port_ = hostPort->port;

    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        const std::string_view fragment = rest.substr(hash + 1);
        if (!isComponent(fragment, true)) return std::nullopt;
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        if (!isComponent(query, true)) return std::nullopt;
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }
    if (!isComponent(rest, false)) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

std::optional<URL> URL::fromOriginForm(std::string_view scheme, std::string_view authority, std::string_view target) {
    auto parsedScheme = parseScheme(scheme);
    if (!parsedScheme || !isOriginForm(target)) return std::nullopt;
    auto hostPort = parseHostPort(authority);
    if (!hostPort) return std::nullopt;
    URL url;
    url.scheme_ = std::move(*parsedScheme);
    url.host_ = std::move(hostPort->host);
    url.port_ = hostPort->port;
    const auto question = target.find('?');
    url.path_ = std::string(target.substr(0, question));
    if (question != std::string_view::npos) url.query_ = std::string(target.substr(question + 1));
    return url;
}

std::uint16_t URL::portOrDefault() const {
    if (port_) return *port_;
    if (scheme_ == "http") return 80;
    if (scheme_ == "https") return 443;
    return 0;
}

std::string URL::authority() const {
    std::string text;
    if (isIPv6Host()) {
        text = "[" + host_ + "]";
    } else {
        text = host_;
    }
    if (port_) text.append(":").append(std::to_string(*port_));
    return text;
}

std::string URL::originForm() const {
    std::string text = path_.empty() ? std::string("/") : path_;
    if (query_) text += "?" + *query_;
    return text;
}

std::string URL::absoluteString() const {
    std::string text = scheme_ + "://" + authority() + path_;
    if (query_) text += "?" + *query_;
    if (fragment_) text += "#" + *fragment_;
    return text;
}

URL URL::standardized() const {
    URL copy = *this;
    copy.path_ = removeDotSegments(path_);
    return copy;
}

URL URL::withCanonicalHost() const {
    URL copy = *this;
    std::string_view host(host_);
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    copy.host_ = ascii::lowercased(host);
    return copy;
}

std::string URL::lastPathComponent() const {
    if (path_.empty()) return {};
    std::string_view path(path_);
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    return std::string(path.substr(path.rfind('/') + 1));
}

namespace {

std::string_view withoutTrailingDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

std::string_view withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

std::optional<std::uint32_t> parseDottedQuad(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && digits < 4 && isDigit(text[digits])) ++digits;
        if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
        const auto value = ascii::parseDecimal<std::uint32_t>(text.substr(0, digits));
        if (!value || *value > 255) return std::nullopt;
        address = (address << 8) | *value;
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return address;
}

std::optional<std::uint32_t> parseResolverIPv4(std::string_view text) {
    std::uint32_t parts[4] = {};
    std::size_t count = 0;
    while (true) {
        if (count == 4 || text.empty()) return std::nullopt;
        int base = 10;
        std::size_t at = 0;
        if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            at = 2;
        } else if (text[0] == '0') {
            base = 8;
        }
        std::uint64_t value = 0;
        const std::size_t start = at;
        for (; at < text.size() && text[at] != '.'; ++at) {
            const char c = text[at];
            int digit;
            if (isDigit(c)) digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return std::nullopt;
            if (digit >= base) return std::nullopt;
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
            if (value > 0xFFFFFFFFu) return std::nullopt;
        }
        // An empty part, "0x" alone included, is nothing.
        if (at == start) return std::nullopt;
        parts[count++] = static_cast<std::uint32_t>(value);
        if (at == text.size()) break;
        text.remove_prefix(at + 1);
    }
    // Each part but the last is one byte; the last fills what is left.
    std::uint32_t address = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xFF) return std::nullopt;
        address |= parts[i] << (8 * (3 - i));
    }
    const std::uint32_t last = parts[count - 1];
    const std::size_t lastBytes = 4 - (count - 1);
    if (lastBytes < 4 && last >> (8 * lastBytes) != 0) return std::nullopt;
    return address | last;
}

bool isAmbiguousIPv4Literal(std::string_view host) {
    return parseResolverIPv4(host).has_value() && !parseDottedQuad(host).has_value();
}

bool hostIsAddressLiteral(std::string_view host) {
    if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos) return true;
    host = withoutTrailingDot(host);
    if (parseResolverIPv4(host)) return true;
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    return !last.empty() && std::all_of(last.begin(), last.end(), isDigit);
}

bool hostIsInDomain(std::string_view host, std::string_view domain, DomainMatch match) {
    host = withoutTrailingDot(host);
    domain = withoutTrailingDot(domain);
    if (host.empty() || domain.empty()) return false;
    // An address is only ever itself.
    if (hostIsAddressLiteral(host) || hostIsAddressLiteral(domain)) {
        return match == DomainMatch::kSelfOrBelow && ascii::iequals(withoutBrackets(host), withoutBrackets(domain));
    }
    if (host.size() == domain.size()) return match == DomainMatch::kSelfOrBelow && ascii::iequals(host, domain);
    return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
           ascii::endsWithIgnoringCase(host, domain);
}

}  // namespace kavlo
