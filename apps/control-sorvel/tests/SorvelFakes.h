#pragma once

// For the older control application's presenters: a control port whose calls wait until the
// test answers them, a bus source the test delivers on, and the screens' scripted commands
// (each recorded with its completion, answered when the test wants to or at once with
// `autoAnswer`).

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/common/core/Notifications.h"
#include "apps/control-sorvel/core/SorvelCommands.h"
#include "apps/control-sorvel/core/SorvelPort.h"
#include "client/UIErrors.h"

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
    void map(const ui::KavloMapping& mapping, CommandDone done) override {
        mappings.push_back(mapping);
        if (done) done(std::nullopt);
    }
    void setNotifierState(bool, CommandDone done) override { done(std::nullopt); }
    void setAutoUpdateCheckState(bool, CommandDone done) override { done(std::nullopt); }
    void setAutoUpdateDownloadState(bool, CommandDone done) override { done(std::nullopt); }
    void setSendDiagnosticsState(bool, CommandDone done) override { done(std::nullopt); }
    void setStagingState(bool, CommandDone done) override { done(std::nullopt); }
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

struct SentCommand {
    std::string name;
    bool flag = false;
    ui::KavloMapping mapping;  // copied entries, as they were when sent
    CommandDone done;
};

class FakeCommands : public SorvelCommands {
public:
    void map(const ui::KavloMapping& mapping, CommandDone done) override {
        SentCommand c{"map", false, {}, std::move(done)};
        for (const auto& [uuid, entry] : mapping) c.mapping[uuid] = std::make_shared<ui::KavloProfileUID>(*entry);
        record(std::move(c));
    }
    void setNotifierState(bool on, CommandDone done) override { record({"notifierstate", on, {}, std::move(done)}); }
    void setAutoUpdateCheckState(bool on, CommandDone done) override {
        record({"autoupdatecheck", on, {}, std::move(done)});
    }
    void setAutoUpdateDownloadState(bool on, CommandDone done) override {
        record({"autoupdatedownload", on, {}, std::move(done)});
    }
    void setSendDiagnosticsState(bool on, CommandDone done) override {
        record({"senddiagnostics", on, {}, std::move(done)});
    }
    void setStagingState(bool on, CommandDone done) override { record({"usestaging", on, {}, std::move(done)}); }

    // Answers command `i` (once).
    void answer(std::size_t i, OptError error = std::nullopt) {
        auto done = std::move(sent.at(i).done);
        sent.at(i).done = nullptr;
        if (done) done(std::move(error));
    }

    std::optional<OptError> autoAnswer;  // answer every command at once with this
    std::vector<SentCommand> sent;

private:
    void record(SentCommand c) {
        sent.push_back(std::move(c));
        if (autoAnswer) answer(sent.size() - 1, *autoAnswer);
    }
};

inline Error serviceError(std::int64_t code, const char* domain = "Kavlo") { return Error(domain, code); }

}  // namespace kavlo::sorvel::test
