#pragma once

// What the screen-time evaluation asks of the lock application: one per user, started, kept up
// to date with the block, ended, and the running ones reconciled at the start of every pass.
// Every call is made on the screen-time queue.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kavlo {

// How the lock program takes its launch arguments.
enum class LockLaunchForm {
    named,       // "-u" user, "-i" uid, "-d" block end, "-t" token, "-k" kind (the newer lock application)
    positional,  // user name, uid text, length in seconds (the older edition's lock program)
};

struct LockRequest {
    std::string userName;
    uid_t uid = 0;
    // "nighttime", "daytime" or "familytime"; none for the dashboard window.
    std::optional<std::string> kind;
    // The minute of the local day (1 to 1440) at which the block ends; below 0 for none.
    std::int64_t blockEnd = -1;
    // The last path component of the child's dashboard address.
    std::optional<std::string> dashboardToken;
    // The positional form's length of the block in seconds.
    std::optional<double> lengthSeconds;
};

class LockControl {
public:
    virtual ~LockControl() = default;

    // Starts the user's lock application, or brings the running one up to date: with `force`
    // it is always told the block end, otherwise only what changed since it was last told.
    virtual void start(const LockRequest& request, bool force) = 0;
    // Tells the user's lock application a new block end ("updateduration").
    virtual void update(const std::string& userName, std::int64_t blockEnd) = 0;
    // Tells it a new block end and kind ("updateblocker").
    virtual void updateBlocker(const std::string& userName, std::int64_t blockEnd,
                               const std::optional<std::string>& kind) = 0;
    // Ends the user's lock application and continues the browsers it held.
    virtual void stop(const std::string& userName, uid_t uid) = 0;
    // Leaves at most one lock application running per user.
    virtual void reconcile() = 0;

    // Whether a lock application this service started runs for the user.
    virtual bool isRunning(const std::string& userName) const = 0;
    // The unlock branch forgets the kind and block end last sent.
    virtual void clearCurrentBlock() = 0;

    // Users (uid as decimal text) whose dashboard window was opened on request.
    virtual void setDashboardOpen(const std::string& uid) = 0;
    virtual bool isDashboardOpen(const std::string& uid) const = 0;
    virtual void closeDashboard(const std::string& uid) = 0;
    virtual void closeAllDashboards() = 0;
};

}  // namespace kavlo
