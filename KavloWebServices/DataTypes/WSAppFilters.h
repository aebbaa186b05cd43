#pragma once

// The filters of an app search.

#include "KavloWebServices/Shared/WSDataType.h"

namespace kws {

class WSAppFilters : public WSDataType {
public:
    static constexpr const char* kClassName = "WSAppFilters";

    const char* className() const override { return kClassName; }
    const std::vector<std::string>& propertyNames() const override;

    WSObject category() const { return get("category"); }
    void setCategory(WSObject value) { set("category", std::move(value)); }
    WSObject price() const { return get("price"); }
    void setPrice(WSObject value) { set("price", std::move(value)); }
    WSObject rating() const { return get("rating"); }
    void setRating(WSObject value) { set("rating", std::move(value)); }
};

}  // namespace kws
