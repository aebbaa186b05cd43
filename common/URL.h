#pragma once

// An absolute network URL (scheme://host[:port]path[?query][#fragment]), small and strict.
//
// The parser refuses rather than guesses: no white space or control bytes anywhere, no user
// information ("a@b" in the authority is a classic way to make one host look like another), a
// host of letters, digits, "-", "_" and "." (no empty label) or a bracketed IPv6 literal, a port
// of 1 to 65535. Path, query and fragment keep their bytes exactly as given (percent escapes are
// not decoded, so the text a browser sent is the text the filter sees).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavlo {

// A host with an optional port, as in a Host field or a URL's authority.
struct HostPort {
    std::string host;  // IPv6 literals without their brackets
    std::optional<std::uint16_t> port;
    bool operator==(const HostPort&) const = default;
};

// Whether `host` is `domain` or a name under it, whole labels only and ignoring ASCII case
// ("a.b.c" is in "b.c", "xb.c" is not); one trailing dot on either side is ignored. An address
// literal is in a domain only when the two are the same text: "1.2.3.4" is never under "2.3.4".
// Empty texts are in nothing.
enum class DomainMatch { kSelfOrBelow, kBelowOnly };
bool hostIsInDomain(std::string_view host, std::string_view domain, DomainMatch match = DomainMatch::kSelfOrBelow);
// A dotted-quad IPv4 literal in its one plain spelling: four decimal parts of 0 to 255 without
// leading zeros (resolvers read "010" as octal 8). The address in host order; none otherwise.
std::optional<std::uint32_t> parseDottedQuad(std::string_view text);
// An IPv4 literal as the system resolver reads it (inet_aton's forms: one to four parts, the
// last filling the remaining bytes; "0x" parts hex, other leading zeros octal), so "010.1.2.3"
// is 8.1.2.3 and "0x7f.1" 127.0.0.1. The address in host order; none for anything else.
std::optional<std::uint32_t> parseResolverIPv4(std::string_view text);
// An IPv4 literal the resolver reads as an address but that is not in its one plain spelling:
// what the proxy refuses rather than decide on one reading and connect by another.
bool isAmbiguousIPv4Literal(std::string_view host);
// An IPv6 literal (bracketed or not), a dotted name whose last label is all digits (no
// top-level domain is), or anything the resolver reads as an IPv4 address.
bool hostIsAddressLiteral(std::string_view host);

class URL {
public:
    // An absolute URL; none when the text is not one.
    static std::optional<URL> parse(std::string_view text);
    // A URL from its parts: `target` is a request target in origin form ("/p?q"), `authority`
    // the text of a Host field ("h", "h:8080", "[::1]:80"). None when either is malformed.
    static std::optional<URL> fromOriginForm(std::string_view scheme, std::string_view authority,
                                             std::string_view target);
    // "host[:port]" as in a Host field; none when malformed (an empty port counts as malformed).
    static std::optional<HostPort> parseHostPort(std::string_view authority);
    // A request target in origin form: "/" then path bytes, an optional "?query", no fragment.
    static bool isOriginForm(std::string_view target);

    // Lower case.
    const std::string& scheme() const { return scheme_; }
    // As given, without brackets for IPv6 ("::1").
    const std::string& host() const { return host_; }
    std::optional<std::uint16_t> port() const { return port_; }
    // The port, else 80 for "http" and 443 for "https", else 0.
    std::uint16_t portOrDefault() const;
    bool isIPv6Host() const { return host_.find(':') != std::string::npos; }
    // Empty or starting with "/".
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // Host (bracketed when IPv6) and ":port" when the URL names one.
    std::string authority() const;
    // The request target in origin form: the path ("/" when empty) and "?query".
    std::string originForm() const;
    std::string absoluteString() const;
    // The same URL with "." and ".." path segments resolved (also their %2e spellings, which
    // servers and browsers resolve too).
    URL standardized() const;
    // The same URL with its host in the form names are decided on: one trailing dot removed,
    // ASCII lower case ("WWW.Example.COM." is "www.example.com"). A filter that compares names
    // exactly must not see another spelling of a name it blocks.
    URL withCanonicalHost() const;
    // The path's last segment, ignoring one trailing slash; "/" for the root, "" for no path.
    std::string lastPathComponent() const;

    bool operator==(const URL&) const = default;

private:
    URL() = default;

    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace kavlo
