// The update feed and the download index as they come from outside: any bytes through the
// property-list reader and the entry reader. An accepted entry's version must be safe to put
// into a file name, and a feed entry must name an https package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/URL.h"
#include "service/KavloService/Host/KavloUpdateFeed.h"

using kavlo::KavloUpdateFeed;

namespace {

void checkEntry(const kavlo::Value& value, KavloUpdateFeed::Source source) {
    auto entry = KavloUpdateFeed::readEntry(value, source);
    if (!entry) return;
    if (!KavloUpdateFeed::isVersionText(entry->version)) std::abort();
    const auto name = KavloUpdateFeed::packageFileName(entry->version);
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) std::abort();
    if (source == KavloUpdateFeed::Source::kFeed) {
        auto url = kavlo::URL::parse(entry->path);
        if (!url || url->scheme() != "https") std::abort();
    }
    if (entry->sha256 && entry->sha256->size() != 64) std::abort();
    (void)KavloUpdateFeed::isValidUpdate(*entry, "100");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    kavlo::PropertyListLimits limits;
    limits.maxBytes = 1 << 20;
    limits.maxObjects = 100000;
    if (auto feed = KavloUpdateFeed::parseFeed(input, limits))
        checkEntry(kavlo::Value(*feed), KavloUpdateFeed::Source::kFeed);
    if (auto index = KavloUpdateFeed::parseIndex(input, limits)) {
        for (const auto& item : *index) checkEntry(item, KavloUpdateFeed::Source::kIndex);
    }
    (void)KavloUpdateFeed::integerValue(input.substr(0, 64));
    return 0;
}
