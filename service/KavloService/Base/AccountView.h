#pragma once

// What the proxy needs of the account, as plain values copied at the moment of each read. The
// account (Accounts/) fills it; the proxy reads it from any thread, on every connection, so
// every call is a short lock-guarded copy and never waits on the account's queue. Proxy/
// includes this and none of Accounts/.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace kavlo {

class KavloDevice;

// The account-wide state the filter decision reads.
struct AccountStatus {
    std::optional<std::int64_t> syncErrorCode;  // the last sync's failure, none when it succeeded
    AbsoluteTime failingSince = 0;              // when the sync started failing
    std::int32_t deviceStatus = 0;
    bool authenticationInProgress = false;
};

// One child profile as the proxy sees it.
struct ProfileFacts {
    std::optional<std::string> identifier;
    std::optional<std::string> token;  // the filter token
};

class AccountView {
public:
    virtual ~AccountView() = default;

    virtual AccountStatus accountStatus() const = 0;
    // The profile mapped to the local user id; none when unmapped or the profile is gone.
    virtual std::optional<ProfileFacts> profileFactsForUID(std::int64_t uid) const = 0;
    // The mapped profile of `uid` exempts the network whose public address is `address`; false
    // when the user has no profile.
    virtual bool profileExemptsNetwork(std::int64_t uid, const std::optional<std::string>& address) const = 0;
    // Every profile (order unspecified).
    virtual std::vector<ProfileFacts> allProfileFacts() const = 0;
    // User id (decimal text) to profile identifier.
    virtual std::map<std::string, std::string> profileUIDMapping() const = 0;
    // The device the account runs on (identifier and OS version for the filter server); may be null.
    virtual std::shared_ptr<KavloDevice> accountDevice() const = 0;
};

// The one thing the proxy asks of the account besides reading it.
class AccountSession {
public:
    virtual ~AccountSession() = default;
    // The filter server refused the session: sign in again, queued, never waited for.
    virtual void renewSession() = 0;
};

}  // namespace kavlo
