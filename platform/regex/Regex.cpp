#include "platform/regex/Regex.h"

#include <atomic>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "platform/log/Log.h"

namespace kavlo {

namespace detail {
struct RegexCompiled {
    std::string source;
    std::string error;
    Regex::Limits limits;
    std::unique_ptr<icu::RegexPattern> pattern;  // immutable once built; matcher() is thread-safe
    std::atomic<std::uint64_t> limitHits{0};
    std::atomic<bool> loggedLimit{false};
};
}  // namespace detail

using Compiled = detail::RegexCompiled;

namespace {

const std::string& emptyString() {
    static const std::string s;
    return s;
}

// One look-up: its own matcher over a UTF-8 UText, so offsets are byte offsets of the input.
class Lookup {
public:
    Lookup(const icu::RegexPattern& pattern, const Regex::Limits& limits, std::string_view text) {
        static const char kEmpty[] = "";
        const char* data = text.empty() ? kEmpty : text.data();
        text_ = utext_openUTF8(nullptr, data, static_cast<int64_t>(text.size()), &status_);
        if (U_FAILURE(status_)) return;
        matcher_.reset(pattern.matcher(status_));
        if (U_FAILURE(status_)) return;
        matcher_->reset(text_);
        matcher_->setTimeLimit(limits.timeLimitSteps, status_);
        matcher_->setStackLimit(limits.stackLimitBytes, status_);
    }
    ~Lookup() {
        matcher_.reset();
        if (text_) utext_close(text_);
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    bool ready() const { return U_SUCCESS(status_); }
    icu::RegexMatcher& matcher() { return *matcher_; }
    UErrorCode& status() { return status_; }

private:
    UErrorCode status_ = U_ZERO_ERROR;
    UText* text_ = nullptr;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

}  // namespace

std::string RegexMatch::group(std::size_t index) const {
    return index < groups.size() && groups[index] ? *groups[index] : std::string();
}

Regex::Regex() : compiled_(std::make_shared<Compiled>()) { compiled_->error = "no pattern"; }

Regex::Regex(std::string_view pattern, unsigned options) : Regex(pattern, options, Limits{}) {}

Regex::Regex(std::string_view pattern, unsigned options, Limits limits) : compiled_(std::make_shared<Compiled>()) {
    compiled_->source = std::string(pattern);
    compiled_->limits = limits;
    uint32_t flags = 0;
    if (options & kCaseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options & kMultiline) flags |= UREGEX_MULTILINE;
    if (options & kDotMatchesLineBreaks) flags |= UREGEX_DOTALL;
    if (options & kLiteral) flags |= UREGEX_LITERAL;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, flags, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        compiled_->error = std::string(u_errorName(status)) + " at offset " + std::to_string(parseError.offset);
        return;
    }
    compiled_->pattern = std::move(compiled);
}

bool Regex::isValid() const { return compiled_->pattern != nullptr; }
const std::string& Regex::errorText() const { return isValid() ? emptyString() : compiled_->error; }
const std::string& Regex::pattern() const { return compiled_->source; }
std::uint64_t Regex::limitHits() const { return compiled_->limitHits.load(); }

namespace {

RegexStatus classify(UErrorCode status) {
    if (U_SUCCESS(status)) return RegexStatus::kOk;
    if (status == U_REGEX_TIME_OUT) return RegexStatus::kTimedOut;
    if (status == U_REGEX_STACK_OVERFLOW) return RegexStatus::kStackOverflow;
    return RegexStatus::kFailed;
}

}  // namespace

// Runs `body` on a fresh look-up and reports how it ended; a limit hit is counted, and logged
// the first time for this pattern.
template <class Body>
static RegexStatus runLookup(const std::shared_ptr<Compiled>& c, std::string_view text, Body body) {
    if (!c->pattern) return RegexStatus::kInvalidPattern;
    Lookup lookup(*c->pattern, c->limits, text);
    if (lookup.ready()) body(lookup);
    RegexStatus result = classify(lookup.status());
    if (result == RegexStatus::kTimedOut || result == RegexStatus::kStackOverflow) {
        c->limitHits.fetch_add(1);
        if (!c->loggedLimit.exchange(true)) {
            std::string shown = c->source.size() > 200 ? c->source.substr(0, 200) + "..." : c->source;
            log::warn("Regex: \"", shown, "\" hit its ", result == RegexStatus::kTimedOut ? "time" : "stack",
                      " limit; counted as no match");
        }
    }
    return result;
}

bool Regex::search(std::string_view text, RegexStatus* status) const {
    bool found = false;
    RegexStatus s = runLookup(compiled_, text, [&](Lookup& l) { found = l.matcher().find(l.status()); });
    if (status) *status = s;
    return s == RegexStatus::kOk && found;
}

bool Regex::matchesWhole(std::string_view text, RegexStatus* status) const {
    bool found = false;
    RegexStatus s = runLookup(compiled_, text, [&](Lookup& l) { found = l.matcher().matches(l.status()); });
    if (status) *status = s;
    return s == RegexStatus::kOk && found;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text, RegexStatus* status) const {
    std::optional<RegexMatch> match;
    RegexStatus s = runLookup(compiled_, text, [&](Lookup& l) {
        icu::RegexMatcher& m = l.matcher();
        if (!m.find(l.status()) || U_FAILURE(l.status())) return;
        RegexMatch found;
        int32_t groups = m.groupCount();
        for (int32_t g = 0; g <= groups; ++g) {
            int64_t from = m.start64(g, l.status());
            int64_t to = m.end64(g, l.status());
            if (U_FAILURE(l.status())) return;
            if (from < 0 || to < from || static_cast<std::size_t>(to) > text.size()) {
                found.groups.emplace_back(std::nullopt);
                continue;
            }
            if (g == 0) {
                found.start = static_cast<std::size_t>(from);
                found.end = static_cast<std::size_t>(to);
            }
            found.groups.emplace_back(
                std::string(text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))));
        }
        match = std::move(found);
    });
    if (status) *status = s;
    if (s != RegexStatus::kOk) return std::nullopt;
    return match;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement, RegexStatus* status) const {
    std::string out;
    RegexStatus s = runLookup(compiled_, text, [&](Lookup& l) {
        icu::UnicodeString with = icu::UnicodeString::fromUTF8(
            icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
        // Not RegexMatcher::replaceAll: it looks up with the find() that drops the status, so
        // a time-out there reads as "no more matches" and half-replaced text comes back.
        icu::RegexMatcher& m = l.matcher();
        icu::UnicodeString result;
        while (m.find(l.status()) && U_SUCCESS(l.status())) {
            m.appendReplacement(result, with, l.status());
            if (U_FAILURE(l.status())) return;
        }
        if (U_FAILURE(l.status())) return;
        m.appendTail(result);
        result.toUTF8String(out);
    });
    if (status) *status = s;
    return s == RegexStatus::kOk ? out : std::string(text);
}

std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        switch (c) {
            case '\\':
            case '^':
            case '$':
            case '.':
            case '|':
            case '?':
            case '*':
            case '+':
            case '(':
            case ')':
            case '[':
            case ']':
            case '{':
            case '}': out += '\\'; break;
            default: break;
        }
        out += c;
    }
    return out;
}

}  // namespace kavlo
