#pragma once

// The REST stand-in's table of the paths it serves: method, authentication kind and the
// members a request may carry. Written from the server's side, apart from the client's own
// table, so the two check each other.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Value.h"

namespace kavlo::standin {

enum class RestAuth {
    login,        // the login placeholder token, with "Client", "api" and "Session"
    sessionless,  // a one-time token in a full "Session" block, "api", no "Client"
    session,      // a live session's token, with "Client", "api" and "Session"
};

struct RestPathRow {
    std::string_view path;
    std::string_view method;  // upper case, as on the wire
    RestAuth auth;
    std::string_view members;  // "name:type name:type!" (see RestStandinPaths.cpp)
};

std::span<const RestPathRow> restPathRows();
// None for a path the server does not serve.
const RestPathRow* restPathRow(std::string_view path);
// The members a request on the row must carry, in the row's order.
std::vector<std::string> requiredMembers(const RestPathRow& row);
// Empty when every member of `request` other than the blocks is one of the row's with its
// type and every required one is there; otherwise why not.
std::string checkMembers(const RestPathRow& row, const Dictionary& request);

}  // namespace kavlo::standin
