#pragma once

// The secure dictionary as the items of the secure store file hold it: each item a property list
// of one or more top-level entries. Read back with no file at hand, so a damaged or foreign
// item can be tried alone.

#include <optional>
#include <vector>

#include "platform/base/Value.h"
#include "platform/securestore/SecureItemFile.h"

namespace kavlo {

// Every item that reads as a dictionary, merged in order (a later item's entry wins); an item
// that does not is skipped and logged by its account. None when no item was read.
std::optional<Dictionary> dictionaryFromSecureItems(const std::vector<SecureItem>& items);

}  // namespace kavlo
