#include "service/KavloService/Proxy/Caches/KavloDirectAccessCache.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "common/HTTPMessage.h"
#include "common/URL.h"
#include "platform/base/AsciiText.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

constexpr std::string_view kBlanksAndTabs = " \t";
constexpr std::string_view kBlanksAndLineBreaks = " \t\r\n\v\f";

using ascii::lowercased;
using ascii::trim;

// Letters, digits, "-", "_" and "." only: what a listed server name normally is.
bool isPlainHostName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) { return ascii::isAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

std::string shown(std::string_view pattern) {
    return pattern.size() > 200 ? std::string(pattern.substr(0, 200)) + "..." : std::string(pattern);
}

}  // namespace

KavloDirectAccessCache::KavloDirectAccessCache(ClockPtr clock, Regex::Limits limits)
    : clock_(clock ? std::move(clock) : Clock::system()), limits_(limits) {}

std::optional<std::string> KavloDirectAccessCache::baseDomain(std::string_view host) {
    std::size_t last = host.rfind('.');
    if (last == std::string_view::npos || last == 0 || last + 1 == host.size()) return std::nullopt;
    std::size_t before = host.rfind('.', last - 1);
    std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    if (start == last) return std::nullopt;  // an empty label ("a..b")
    return lowercased(host.substr(start));
}

bool KavloDirectAccessCache::search(const Regex& regex, std::string_view text) const {
    RegexStatus status = RegexStatus::kOk;
    bool found = regex.search(text, &status);
    if (status == RegexStatus::kTimedOut || status == RegexStatus::kStackOverflow) limitHits_.fetch_add(1);
    return found;
}

void KavloDirectAccessCache::cacheRequest(const HTTPMessage& request, const HTTPMessage& response) {
    const std::optional<URL>& url = request.url();
    if (!url) return;
    const std::string address = url->absoluteString();
    if (trim(address, kBlanksAndTabs).empty()) return;
    std::optional<std::string> field = response.headerField(kAccessRedirectField);
    if (!field) return;

    const AbsoluteTime now = clock_->absoluteNow();
    CacheRule rule;
    rule.expiry = now + kDefaultRuleLifetime;
    rule.regex = address;
    rule.literal = true;
    std::string_view rest = *field;
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view part = trim(rest.substr(0, comma), kBlanksAndTabs);
        std::size_t equals = part.find('=');
        if (equals != std::string_view::npos && equals + 1 < part.size()) {
            std::string key = lowercased(trim(part.substr(0, equals), kBlanksAndTabs));
            std::string_view value = trim(part.substr(equals + 1), kBlanksAndTabs);
            if (key == "max-age") {
                rule.expiry = now + static_cast<double>(ascii::leadingInteger(value));
            } else if (key == "match") {
                rule.regex = std::string(value);
                rule.literal = false;
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    std::optional<std::string> base = baseDomain(url->host());
    if (!base) return;
    // Compiled here, once, outside the lock.
    Regex regex(rule.regex, Regex::kCaseInsensitive | (rule.literal ? Regex::kLiteral : Regex::kNone), limits_);
    if (!regex.isValid()) {
        // It could only ever match nothing.
        log::warn("DirectAccessCache: ignoring the invalid pattern \"", shown(rule.regex), "\" for ", *base, ": ",
                  regex.errorText());
        return;
    }
    log::debug("DirectAccessCache: rule under ", *base, " for ", rule.expiry - now, " s");
    WriterLock lock(mutex_);
    CacheList& entry = directAccessCache_[*base];
    std::string key = rule.regex;
    entry.directAccessList.insert_or_assign(std::move(key), StoredRule{std::move(rule), std::move(regex)});
}

bool KavloDirectAccessCache::isCachedRequest(const HTTPMessage& request) const {
    const std::optional<URL>& url = request.url();
    if (!url) return false;
    return isCachedURL(url->absoluteString(), url->host());
}

bool KavloDirectAccessCache::isCachedURL(std::string_view absoluteURL, std::string_view host) const {
    if (trim(absoluteURL, kBlanksAndTabs).empty()) return false;
    std::optional<std::string> base = baseDomain(host);
    if (!base) return false;
    const AbsoluteTime now = clock_->absoluteNow();
    std::vector<Regex> live;
    {
        ReaderLock lock(mutex_);
        auto it = directAccessCache_.find(*base);
        if (it == directAccessCache_.end()) return false;
        for (const auto& [pattern, stored] : it->second.directAccessList) {
            if (stored.rule.expiry > now) live.push_back(stored.regex);
        }
    }
    return std::any_of(live.begin(), live.end(), [&](const Regex& r) { return search(r, absoluteURL); });
}

void KavloDirectAccessCache::removeProfileLocked(std::string_view profileID) {
    for (auto it = directAccessCache_.begin(); it != directAccessCache_.end();) {
        if (auto found = it->second.tunnelList.find(profileID); found != it->second.tunnelList.end()) {
            it->second.tunnelList.erase(found);
        }
        it = it->second.empty() ? directAccessCache_.erase(it) : std::next(it);
    }
}

void KavloDirectAccessCache::cacheAllowedSNIDomainList(const std::vector<std::string>& names,
                                                       const std::string& profileID) {
    // Everything compiled before the lock is taken.
    std::vector<std::pair<std::string, AllowedName>> prepared;
    std::set<std::string, std::less<>> seen;
    for (const std::string& raw : names) {
        std::string_view name = trim(raw, kBlanksAndLineBreaks);
        std::optional<std::string> base = baseDomain(name);
        if (!base || !seen.emplace(name).second) continue;
        AllowedName allowed;
        allowed.text = std::string(name);
        if (name.size() > 2 && name.substr(0, 2) == "*.") {
            allowed.kind = AllowedName::Kind::kWildcard;
            allowed.suffix = lowercased(name.substr(2));
        } else if (isPlainHostName(name)) {
            allowed.kind = AllowedName::Kind::kHost;
            allowed.suffix = lowercased(name);
        } else {
            allowed.kind = AllowedName::Kind::kPattern;
            allowed.regex = Regex(name, Regex::kCaseInsensitive, limits_);
            if (!allowed.regex.isValid()) {
                log::warn("DirectAccessCache: the allowed name \"", shown(name), "\" of profile ", profileID,
                          " is not a valid pattern and matches nothing: ", allowed.regex.errorText());
            }
        }
        prepared.emplace_back(std::move(*base), std::move(allowed));
    }

    WriterLock lock(mutex_);
    removeProfileLocked(profileID);
    for (auto& [base, allowed] : prepared) {
        directAccessCache_[base].tunnelList[profileID].push_back(std::move(allowed));
    }
}

void KavloDirectAccessCache::removeSNICacheForProfileID(const std::string& profileID) {
    WriterLock lock(mutex_);
    removeProfileLocked(profileID);
}

bool KavloDirectAccessCache::isDirectAccessSNI(std::string_view serverName, std::string_view profileID) const {
    std::optional<std::string> base = baseDomain(serverName);
    if (!base) return false;
    std::vector<AllowedName> listed;
    {
        ReaderLock lock(mutex_);
        auto entry = directAccessCache_.find(*base);
        if (entry == directAccessCache_.end()) return false;
        auto names = entry->second.tunnelList.find(profileID);
        if (names == entry->second.tunnelList.end()) return false;
        listed = names->second;
    }
    for (const AllowedName& allowed : listed) {
        switch (allowed.kind) {
            case AllowedName::Kind::kHost:
                if (hostIsInDomain(serverName, allowed.suffix)) return true;
                break;
            case AllowedName::Kind::kWildcard:
                if (hostIsInDomain(serverName, allowed.suffix, DomainMatch::kBelowOnly)) return true;
                break;
            case AllowedName::Kind::kPattern:
                if (search(allowed.regex, serverName)) return true;
                break;
        }
    }
    return false;
}

void KavloDirectAccessCache::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(blockMutex_);
    syncUpdate_ = std::move(block);
}

double KavloDirectAccessCache::nextSyncInterval() {
    double elapsed = clock_->absoluteNow() - lastSyncTime_.load();
    // A clock set back leaves at most one interval to wait, not the time it was set back by.
    return std::clamp(kPurgeInterval - elapsed, 0.0, kPurgeInterval);
}

void KavloDirectAccessCache::sync() {
    lastSyncTime_.store(clock_->absoluteNow());
    const AbsoluteTime purgeTime = clock_->absoluteNow();
    WriterLock lock(mutex_);
    for (auto it = directAccessCache_.begin(); it != directAccessCache_.end();) {
        std::erase_if(it->second.directAccessList,
                      [&](const auto& item) { return item.second.rule.expiry <= purgeTime; });
        it = it->second.empty() ? directAccessCache_.erase(it) : std::next(it);
    }
}

std::vector<std::string> KavloDirectAccessCache::baseDomains() const {
    ReaderLock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [base, entry] : directAccessCache_) out.push_back(base);
    return out;
}

std::vector<CacheRule> KavloDirectAccessCache::directAccessRules(std::string_view baseDomain) const {
    ReaderLock lock(mutex_);
    std::vector<CacheRule> out;
    if (auto it = directAccessCache_.find(baseDomain); it != directAccessCache_.end()) {
        for (const auto& [pattern, stored] : it->second.directAccessList) out.push_back(stored.rule);
    }
    return out;
}

std::vector<std::string> KavloDirectAccessCache::allowedSNINames(std::string_view baseDomain,
                                                                 std::string_view profileID) const {
    ReaderLock lock(mutex_);
    std::vector<std::string> out;
    auto it = directAccessCache_.find(baseDomain);
    if (it == directAccessCache_.end()) return out;
    auto names = it->second.tunnelList.find(profileID);
    if (names == it->second.tunnelList.end()) return out;
    for (const AllowedName& allowed : names->second) out.push_back(allowed.text);
    return out;
}

}  // namespace kavlo
