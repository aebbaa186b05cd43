#pragma once

// The extension's stand-in peer as the tests start it: listening at FOLDER/kext.sock.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/standins/KextStandin.h"

namespace kavlo::standin {

inline std::string kextSocketPath(const std::filesystem::path& folder) { return (folder / "kext.sock").string(); }

// A started peer checking command blocks against `constant`; null with `error` set when it
// cannot listen.
inline std::unique_ptr<KextStandin> startKextPeer(const std::filesystem::path& folder, const std::string& constant,
                                                  std::string* error) {
    KextStandin::Options o;
    o.socketPath = kextSocketPath(folder);
    o.constant = constant;
    auto peer = std::make_unique<KextStandin>(o);
    if (!peer->start(error)) return nullptr;
    return peer;
}

}  // namespace kavlo::standin
