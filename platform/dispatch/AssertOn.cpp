#include "platform/dispatch/AssertOn.h"

#include <cstdlib>

#include "platform/log/Log.h"

namespace kavlo {

void affinityViolated(const char* function, const char* expected) noexcept {
    log::error("Thread affinity: ", function, " must run on ", expected);
    log::flush();
    std::abort();
}

}  // namespace kavlo
