#pragma once

// What the program knows about its own build: the versions fixed when it was configured, and an
// identity of the running executable.

#include <string>

namespace kavlo {

class BuildInfo {
public:
    // The user-visible version ("1.0.0").
    static std::string shortVersion();
    // The monotonic package version the updater compares ("100").
    static std::string packageVersion();
};

class BuildIdentity {
public:
    // Upper-case hex SHA-256 of the running executable (/proc/self/exe), computed once per
    // process. Empty when the executable cannot be read (logged).
    static const std::string& uniqueId();
};

}  // namespace kavlo
