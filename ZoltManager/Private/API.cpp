#include "ZoltManager/Private/API.h"

#include <cstdlib>

namespace zolt::detail {

void unknownAPIConstant() { std::abort(); }

}  // namespace zolt::detail
