#pragma once

// A set of named parameters: request header fields, query and body parameters, response header
// fields. A value type: every copy is independent.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/Value.h"

namespace zolt {

class RestEntity {
public:
    RestEntity() = default;

    // Stores the pair, replacing an earlier value under the same key.
    void add(kavlo::Value value, std::string key);
    // The stored value, or nullptr.
    const kavlo::Value* value(std::string_view key) const;
    const kavlo::Dictionary& allValues() const { return values_; }
    std::size_t totalItems() const { return values_.size(); }

private:
    kavlo::Dictionary values_;
};

}  // namespace zolt
