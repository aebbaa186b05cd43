#include "ZoltManager/Shared/ZoltOperation.h"

#include <cstdlib>

#include "ZoltManager/Shared/ZoltOperations.h"

namespace zolt {

bool matches(const kavlo::Value& value, BodyValueType type) {
    switch (type) {
        case BodyValueType::string: return value.isString();
        case BodyValueType::integer: return value.isInteger();
        case BodyValueType::dictionary: return value.isDictionary();
        case BodyValueType::arrayOfDictionaries: {
            const kavlo::Array* a = value.asArray();
            if (!a) return false;
            for (const kavlo::Value& v : *a) {
                if (!v.isDictionary()) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace zolt

namespace zolt::detail {
void unknownOperation() { std::abort(); }
}  // namespace zolt::detail
