#pragma once

// How a REST request authenticates: the sign-in kind, no authentication, or the session's token.

namespace zolt {

enum class APIType { login, noauth, auth };

}  // namespace zolt
