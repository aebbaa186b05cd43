#include "service/KavloService/Base/SecureItemsDictionary.h"

#include <string_view>

#include "platform/log/Log.h"
#include "platform/value/PropertyList.h"

namespace kavlo {

std::optional<Dictionary> dictionaryFromSecureItems(const std::vector<SecureItem>& items) {
    std::optional<Dictionary> result;
    for (const SecureItem& item : items) {
        PlistResult parsed =
            PropertyList::parse(std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size()));
        const Dictionary* entries = parsed ? parsed.value.asDictionary() : nullptr;
        if (!entries) {
            log::warn("PersistentData: skipping unreadable secure item ", item.account);
            continue;
        }
        if (!result) result.emplace();
        for (const auto& [key, value] : *entries) (*result)[key] = value;
    }
    return result;
}

}  // namespace kavlo
