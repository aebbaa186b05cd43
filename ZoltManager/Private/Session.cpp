#include "ZoltManager/Private/Session.h"

#include <algorithm>

namespace zolt::Session {

bool isSessionIndependent(std::string_view path) {
    return std::find(SESSION_INDEPENDENT_API.begin(), SESSION_INDEPENDENT_API.end(), path) !=
           SESSION_INDEPENDENT_API.end();
}

bool isSessionless(std::string_view path) {
    return std::find(SESSIONLESS_API.begin(), SESSIONLESS_API.end(), path) != SESSIONLESS_API.end();
}

}  // namespace zolt::Session
