#pragma once

// A control port whose calls wait until the test answers them, and a bus source the test
// delivers on, for the older control application's presenters.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/common/core/Notifications.h"
#include "apps/control-sorvel/core/SorvelPort.h"

namespace kavlo::sorvel::test {

class FakeSorvelPort : public SorvelPort {
public:
    struct Login {
        std::string email, md5;
        LoginCompletion completion;
    };
    void status(std::int64_t uid, StatusCompletion completion) override {
        statusUids.push_back(uid);
        statusCalls.push_back(std::move(completion));
    }
    void login(const std::string& email, const std::string& md5, LoginCompletion completion) override {
        logins.push_back({email, md5, std::move(completion)});
    }
    void updateMapping(const ui::KavloMapping& mapping, ErrorCompletion completion) override {
        mappings.push_back(mapping);
        if (completion) completion(std::nullopt);
    }
    void setSwitch(SettingSwitch, bool, ErrorCompletion completion) override {
        if (completion) completion(std::nullopt);
    }
    void uninstall(ErrorCompletion completion) override {
        ++uninstalls;
        if (completion) completion(uninstallError);
    }

    // Answers the oldest waiting status request.
    void answerStatus(std::shared_ptr<ui::sorvel::KavloFilterStatus> s, OptError e = std::nullopt) {
        auto c = std::move(statusCalls.front());
        statusCalls.pop_front();
        c(std::move(s), std::move(e));
    }
    void answerLogin(OptError e = std::nullopt, std::vector<ui::KavloProfilePtr> profiles = {},
                     ui::KavloMapping mapping = {}) {
        auto c = std::move(logins.back().completion);
        c(std::move(profiles), std::move(mapping), std::move(e));
    }

    std::vector<std::int64_t> statusUids;
    std::deque<StatusCompletion> statusCalls;
    std::vector<Login> logins;
    std::vector<ui::KavloMapping> mappings;
    int uninstalls = 0;
    OptError uninstallError;
};

class FakeNotifications : public apps::NotificationSource {
public:
    apps::Subscription observeService(const std::string& name, Handler handler) override {
        const int id = next_++;
        service[id] = {name, std::move(handler)};
        return apps::Subscription([this, id] { service.erase(id); });
    }
    apps::Subscription observeOwnUser(const std::string&, Handler) override { return {}; }
    void deliver(const std::string& name) {
        auto copy = service;
        for (auto& [id, entry] : copy) {
            if (entry.first == name) entry.second(Notification{});
        }
    }
    std::map<int, std::pair<std::string, Handler>> service;

private:
    int next_ = 0;
};

// A status reply as the older service gives it.
inline std::shared_ptr<ui::sorvel::KavloFilterStatus> statusWith(std::optional<std::int64_t> progress,
                                                                 std::int64_t syncInProgress = 0,
                                                                 std::optional<std::string> migration = {},
                                                                 std::optional<std::int64_t> lastError = {}) {
    auto s = std::make_shared<ui::sorvel::KavloFilterStatus>();
    if (progress) s->loginProgress = Value(*progress);
    s->syncInProgress = syncInProgress;
    s->migrationStatus = std::move(migration);
    if (lastError) s->lastSyncErrorCode = Value(*lastError);
    return s;
}

}  // namespace kavlo::sorvel::test
