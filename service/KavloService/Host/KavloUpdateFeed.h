#pragma once

// The self-updater's pure reading of outside data: the update feed's one entry and the entries
// of the local download index. No I/O and no state, so it is fuzzed on its own (it needs only
// the platform's value types and property lists).
//
// An entry is refused (not an update at all) unless its build version is 1 to 18 ASCII digits:
// the version becomes part of the stored package's file name, so nothing else may reach the
// path. A feed entry must also name its package with an https address, and a given SHA-256 must
// be 64 hex digits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Value.h"
#include "platform/value/PropertyList.h"

namespace kavlo {

// One package as a feed or index entry describes it.
struct KavloUpdateEntry {
    std::string version;  // KavloUpdateVersion, digits only
    std::optional<std::string> shortVersion;
    std::string path;                       // KavloUpdatePath: https address, or the local file
    std::vector<std::string> releaseNotes;  // the string items of KavloUpdateReleaseNotes
    bool force = false;                     // KavloUpdateForce is "1"
    std::optional<std::string> sha256;      // KavloUpdateSHA256, lower-case hex
    Dictionary raw;                         // the entry as it came, unknown keys included
};

class KavloUpdateFeed {
public:
    static constexpr const char* kVersionKey = "KavloUpdateVersion";
    static constexpr const char* kShortVersionKey = "KavloUpdateShortVersion";
    static constexpr const char* kPathKey = "KavloUpdatePath";
    static constexpr const char* kReleaseNotesKey = "KavloUpdateReleaseNotes";
    static constexpr const char* kForceKey = "KavloUpdateForce";
    static constexpr const char* kSHA256Key = "KavloUpdateSHA256";
    static constexpr const char* kIndexKey = "KavloUpdateIndex";
    static constexpr std::size_t kMaxVersionDigits = 18;

    enum class Source { kFeed, kIndex };

    // The feed body as a dictionary; none for anything else (no body, not a property list, a
    // list at the top).
    static std::optional<Dictionary> parseFeed(std::string_view body, const PropertyListLimits& limits);
    // The index file's entry list; none when it is not a dictionary holding a list under
    // KavloUpdateIndex.
    static std::optional<Array> parseIndex(std::string_view bytes, const PropertyListLimits& limits);

    // The entry, or none with `reason` set when it cannot be an update.
    static std::optional<KavloUpdateEntry> readEntry(const Value& entry, Source source, std::string* reason = nullptr);

    // 1 to 18 ASCII digits.
    static bool isVersionText(std::string_view text);
    // The leading decimal number of the text after optional white space and a sign; 0 without
    // digits; saturating.
    static std::int64_t integerValue(std::string_view text);

    // The entry may replace the installed build: not the installed version itself, and above
    // it unless forced.
    static bool isValidUpdate(const KavloUpdateEntry& entry, std::string_view currentPackageVersion);

    // "KavloUpdate_VERSION.pkg"; the version must satisfy isVersionText.
    static std::string packageFileName(std::string_view version);
};

}  // namespace kavlo
