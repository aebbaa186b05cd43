#pragma once

// Regular expressions on ICU. A Regex is compiled once and may be used from many threads at the
// same time: every look-up makes its own matcher. Every look-up runs under a time and a stack
// limit, so a pattern from outside cannot hang a thread; hitting a limit counts as no match.
// An invalid pattern matches nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo {

namespace detail {
struct RegexCompiled;
}

enum class RegexStatus {
    kOk,              // the look-up ran to its answer (match or not)
    kInvalidPattern,  // the pattern did not compile
    kTimedOut,        // the time limit stopped it
    kStackOverflow,   // the backtracking stack limit stopped it
    kFailed,          // anything else ICU refused (a bad group reference in a replacement...)
};

struct RegexMatch {
    std::size_t start = 0;  // byte offsets of the whole match in the UTF-8 text
    std::size_t end = 0;
    // [0] is the whole match, then each capture group; a group that took no part is nullopt.
    std::vector<std::optional<std::string>> groups;

    // The group's text, "" when it took no part or does not exist.
    std::string group(std::size_t index) const;
};

class Regex {
public:
    enum Option : unsigned {
        kNone = 0,
        kCaseInsensitive = 1,
        kMultiline = 2,  // ^ and $ at line ends too
        kDotMatchesLineBreaks = 4,
        kLiteral = 8,  // the pattern is plain text
    };
    struct Limits {
        // ICU's steps of ten thousand engine operations (about half a millisecond each on
        // current hardware); a look-up over a URL or header never comes near this.
        std::int32_t timeLimitSteps = 200;
        std::int32_t stackLimitBytes = 8 << 20;
    };

    // An invalid Regex (no pattern).
    Regex();
    explicit Regex(std::string_view pattern, unsigned options = kNone);
    Regex(std::string_view pattern, unsigned options, Limits limits);

    bool isValid() const;
    // ICU's reason when the pattern did not compile ("U_REGEX_MISSING_CLOSE_BRACKET at offset 3").
    const std::string& errorText() const;
    const std::string& pattern() const;

    // Found anywhere in the text.
    bool search(std::string_view text, RegexStatus* status = nullptr) const;
    // The whole text matches.
    bool matchesWhole(std::string_view text, RegexStatus* status = nullptr) const;
    // The first match with its groups.
    std::optional<RegexMatch> firstMatch(std::string_view text, RegexStatus* status = nullptr) const;
    // Every match replaced by `replacement`, where "$1" names a group and "\$" is a dollar.
    // When the look-up fails (limit, invalid pattern, bad reference) the text comes back as it was.
    std::string replaceAll(std::string_view text, std::string_view replacement, RegexStatus* status = nullptr) const;

    // How many look-ups of this pattern (any copy) hit a limit.
    std::uint64_t limitHits() const;

    // A pattern matching `text` literally.
    static std::string escape(std::string_view text);

private:
    std::shared_ptr<detail::RegexCompiled> compiled_;
};

}  // namespace kavlo
