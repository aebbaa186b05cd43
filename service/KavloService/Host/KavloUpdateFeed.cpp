#include "service/KavloService/Host/KavloUpdateFeed.h"

#include <algorithm>
#include <limits>

#include "common/URL.h"
#include "platform/base/AsciiText.h"

namespace kavlo {

namespace {

void setReason(std::string* reason, const char* text) {
    if (reason) *reason = text;
}

}  // namespace

std::optional<Dictionary> KavloUpdateFeed::parseFeed(std::string_view body, const PropertyListLimits& limits) {
    if (body.empty()) return std::nullopt;
    auto parsed = PropertyList::parse(body, limits);
    if (!parsed) return std::nullopt;
    const Dictionary* d = parsed.value.asDictionary();
    if (!d) return std::nullopt;
    return *d;
}

std::optional<Array> KavloUpdateFeed::parseIndex(std::string_view bytes, const PropertyListLimits& limits) {
    auto d = parseFeed(bytes, limits);
    if (!d) return std::nullopt;
    auto it = d->find(kIndexKey);
    if (it == d->end() || !it->second.asArray()) return std::nullopt;
    return *it->second.asArray();
}

bool KavloUpdateFeed::isVersionText(std::string_view text) {
    if (text.empty() || text.size() > kMaxVersionDigits) return false;
    return std::all_of(text.begin(), text.end(), ascii::isDigit);
}

std::int64_t KavloUpdateFeed::integerValue(std::string_view text) { return ascii::leadingInteger(text); }

std::optional<KavloUpdateEntry> KavloUpdateFeed::readEntry(const Value& value, Source source, std::string* reason) {
    const Dictionary* d = value.asDictionary();
    if (!d) {
        setReason(reason, "not a dictionary");
        return std::nullopt;
    }
    KavloUpdateEntry entry;
    entry.raw = *d;

    const std::string* version = value.stringFor(kVersionKey);
    if (!version || !isVersionText(*version)) {
        setReason(reason, "build version is not 1 to 18 digits");
        return std::nullopt;
    }
    entry.version = *version;

    const std::string* path = value.stringFor(kPathKey);
    if (!path || path->empty()) {
        setReason(reason, "no package path");
        return std::nullopt;
    }
    if (source == Source::kFeed) {
        const auto url = URL::parse(*path);
        if (!url || url->scheme() != "https") {
            setReason(reason, "package address is not https");
            return std::nullopt;
        }
    }
    entry.path = *path;

    if (const Value* digest = value.find(kSHA256Key)) {
        const std::string* text = digest->asString();
        if (!text || text->size() != 64) {
            setReason(reason, "malformed SHA-256");
            return std::nullopt;
        }
        if (!std::all_of(text->begin(), text->end(), ascii::isHexDigit)) {
            setReason(reason, "malformed SHA-256");
            return std::nullopt;
        }
        entry.sha256 = ascii::lowercased(*text);
    }

    if (const std::string* s = value.stringFor(kShortVersionKey)) entry.shortVersion = *s;
    if (const Array* notes = value.arrayFor(kReleaseNotesKey)) {
        for (const Value& note : *notes) {
            if (const std::string* s = note.asString()) entry.releaseNotes.push_back(*s);
        }
    }
    if (const std::string* force = value.stringFor(kForceKey)) entry.force = *force == "1";
    return entry;
}

bool KavloUpdateFeed::isValidUpdate(const KavloUpdateEntry& entry, std::string_view currentPackageVersion) {
    if (entry.version == currentPackageVersion) return false;
    if (integerValue(entry.version) > integerValue(currentPackageVersion)) return true;
    return entry.force;
}

std::string KavloUpdateFeed::packageFileName(std::string_view version) {
    return "KavloUpdate_" + std::string(version) + ".pkg";
}

}  // namespace kavlo
