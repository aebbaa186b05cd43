#include "ZoltManager/Models/RestEntity.h"

namespace zolt {

void RestEntity::add(kavlo::Value value, std::string key) {
    values_.insert_or_assign(std::move(key), std::move(value));
}

const kavlo::Value* RestEntity::value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

}  // namespace zolt
