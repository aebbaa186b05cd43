#include "ZoltManager/Models/WSClient.h"

namespace zolt {

WSClient::WSClient(std::optional<std::string> clientID, std::optional<std::string> sessionHash,
                   std::optional<std::string> version) {
    if (!clientID || !sessionHash || !version) return;
    clientID_ = std::move(clientID);
    sessionHash_ = std::move(sessionHash);
    version_ = std::move(version);
}

kavlo::Dictionary WSClient::dictionary() const {
    kavlo::Dictionary d;
    if (clientID_) d.emplace("identity", *clientID_);
    if (sessionHash_) d.emplace("session_hash", *sessionHash_);
    if (version_) d.emplace("version", *version_);
    return d;
}

}  // namespace zolt
