#pragma once

// What lets traffic bypass filtering, grouped by the base domain of a host name (its last two
// labels, lower case), so a look-up only ever sees one base domain's entries:
//
// - Direct-access rules: when the filter server answers a forwarded request with
//   "Kavlo-Access-Redirect", the request and that answer make a rule (a URL pattern and an
//   expiry, default 600 s); while it lives, requests whose URL it matches go straight to the
//   web server. Without a "match" part the rule is the request's own URL taken literally (a URL
//   read as a pattern would let "." and "?" stand for other text, and "[" would not compile);
//   either way it is searched case-insensitively anywhere in the request's absolute URL.
// - Allowed server names per child profile (the SNI allow list): a TLS connection to a listed
//   name is tunnelled instead of intercepted. A plain listed name covers itself and the names
//   under it ("b.c" covers "a.b.c", not "xb.c"); "*.b.c" covers the names under b.c only; any
//   other text is a case-insensitive pattern searched in the server name.
//
// Patterns come from outside, so each is compiled once when stored and every look-up runs under
// the regex time limit; a pattern that does not compile, or whose look-up hits the limit,
// matches nothing.
//
// Look-ups (from many connections at once) take a shared lock only to copy the few candidates;
// the matching runs outside it. Changes take the lock exclusively and are seen by every look-up
// that starts after they return. Nothing is persisted.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/regex/Regex.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class HTTPMessage;

// One direct-access rule as stored.
struct CacheRule {
    std::string regex;        // the pattern text (also the rule's key within its base domain)
    AbsoluteTime expiry = 0;  // matches only while the current time is earlier
    bool literal = false;     // the request's own URL, matched as plain text
};

class KavloDirectAccessCache : public SyncProtocol {
public:
    static constexpr double kDefaultRuleLifetime = 600.0;
    static constexpr double kPurgeInterval = 30.0;
    static constexpr const char* kAccessRedirectField = "Kavlo-Access-Redirect";

    explicit KavloDirectAccessCache(ClockPtr clock = nullptr, Regex::Limits limits = {});

    // The last two labels of a host name, lower case ("a.B.c" -> "b.c"); none for a name with
    // fewer than two labels or an empty one among the last two.
    static std::optional<std::string> baseDomain(std::string_view host);

    // A rule from a direct-access answer; nothing when the request has no URL or base domain or
    // the answer has no access-redirect field.
    void cacheRequest(const HTTPMessage& request, const HTTPMessage& response);
    // True when a live rule of the request URL's base domain matches that URL.
    bool isCachedRequest(const HTTPMessage& request) const;
    // The same for an absolute URL text (what isCachedRequest tests).
    bool isCachedURL(std::string_view absoluteURL, std::string_view host) const;

    // Replaces the profile's allowed server names (under every base domain) with `names`;
    // entries are trimmed of blanks and line breaks, and names without a base domain dropped.
    void cacheAllowedSNIDomainList(const std::vector<std::string>& names, const std::string& profileID);
    void removeSNICacheForProfileID(const std::string& profileID);
    // True when one of the profile's names covers the server name.
    bool isDirectAccessSNI(std::string_view serverName, std::string_view profileID) const;

    // SyncProtocol: the purge of lapsed rules every 30 s.
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    // Copies of the contents (tests, diagnostics).
    std::vector<std::string> baseDomains() const;
    // Ordered by pattern text.
    std::vector<CacheRule> directAccessRules(std::string_view baseDomain) const;
    // In the order stored.
    std::vector<std::string> allowedSNINames(std::string_view baseDomain, std::string_view profileID) const;
    AbsoluteTime lastSyncTime() const { return lastSyncTime_.load(); }
    // Look-ups a pattern's time or stack limit stopped (each counted as no match).
    std::uint64_t patternLimitHits() const { return limitHits_.load(); }

private:
    struct StoredRule {
        CacheRule rule;
        Regex regex;
    };
    struct AllowedName {
        enum class Kind { kHost, kWildcard, kPattern };
        std::string text;  // as listed (trimmed)
        Kind kind = Kind::kHost;
        std::string suffix;  // kHost: the name, kWildcard: what follows "*."; lower case
        Regex regex;         // kPattern
    };
    // Everything known for one base domain; an entry with neither kind of content is removed.
    struct CacheList {
        std::map<std::string, std::vector<AllowedName>, std::less<>> tunnelList;  // by profile
        std::map<std::string, StoredRule, std::less<>> directAccessList;          // by pattern
        bool empty() const { return tunnelList.empty() && directAccessList.empty(); }
    };

    // Removes the profile's names everywhere and drops entries left empty; under the lock.
    void removeProfileLocked(std::string_view profileID) REQUIRES(mutex_);
    bool search(const Regex& regex, std::string_view text) const;

    const ClockPtr clock_;
    const Regex::Limits limits_;

    mutable SharedMutex mutex_;
    std::map<std::string, CacheList, std::less<>> directAccessCache_ GUARDED_BY(mutex_);

    std::atomic<AbsoluteTime> lastSyncTime_{0};
    mutable std::atomic<std::uint64_t> limitHits_{0};
    Mutex blockMutex_;
    RequestUpdateBlock syncUpdate_ GUARDED_BY(blockMutex_);  // kept, never called: the cadence is fixed
};

}  // namespace kavlo
