#pragma once

// Fakes of what the control application's presenters talk to: a control port whose calls wait
// until the test answers them, a navigator that records the screens asked for, and a bus source
// whose notifications the test delivers.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/common/core/Notifications.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/Screens.h"
#include "client/UIErrors.h"

namespace kavlo::control::test {

class FakeControlPort : public ControlPort {
public:
    struct Pending {
        std::string command;
        std::string email;
        std::string password;
        std::int64_t uid = 0;
        ui::KavloMapping mapping;
        StatusCompletion status;
        LoginCompletion login;
        ErrorCompletion error;
        AddChildRequest child = {};
        ReplyCompletion reply = {};
        ParentModeStart start = {};
    };

    void status(std::int64_t uid, StatusCompletion completion) override {
        pending.push_back({"status", {}, {}, uid, {}, std::move(completion), {}, {}, {}});
    }
    void firstLogin(const std::string& email, const std::string& md5, LoginCompletion completion) override {
        pending.push_back({"firstlogin", email, md5, 0, {}, {}, std::move(completion), {}, {}});
    }
    void migrateLogin(const std::string& email, const std::string& md5, LoginCompletion completion) override {
        pending.push_back({"migratelogin", email, md5, 0, {}, {}, std::move(completion), {}, {}});
    }
    void updateMapping(const ui::KavloMapping& mapping, ErrorCompletion completion) override {
        pending.push_back({"map", {}, {}, 0, mapping, {}, {}, std::move(completion), {}});
    }
    void resetPassword(const std::string& email, ErrorCompletion completion) override {
        pending.push_back({"resetpassword", email, {}, 0, {}, {}, {}, std::move(completion), {}});
    }

    void enableParentMode(const ParentModeStart& start, ErrorCompletion completion) override {
        Pending p{"enableparentmode", {}, {}, 0, {}, {}, {}, std::move(completion)};
        p.start = start;
        pending.push_back(std::move(p));
    }
    void stopParentMode(ErrorCompletion completion) override {
        pending.push_back({"stopparentmode", {}, {}, 0, {}, {}, {}, std::move(completion), {}});
    }
    void setSwitch(ServiceSwitch which, bool on, ErrorCompletion completion) override {
        static const char* const names[] = {"notifierstate", "autoupdatecheck", "autoupdatedownload",
                                            "senddiagnostics"};
        pending.push_back({names[static_cast<int>(which)], on ? "1" : "0", {}, 0, {}, {}, {}, std::move(completion)});
    }
    void uninstall(ErrorCompletion completion) override {
        pending.push_back({"uninstall", {}, {}, 0, {}, {}, {}, std::move(completion)});
    }
    void updateCheck(bool download, ErrorCompletion completion) override {
        pending.push_back({"updatecheck", download ? "download" : "", {}, 0, {}, {}, {}, std::move(completion)});
    }
    void login(const std::string& email, const std::string& md5, LoginCompletion completion) override {
        pending.push_back({"login", email, md5, 0, {}, {}, std::move(completion), {}});
    }
    void addChild(const AddChildRequest& child, ReplyCompletion completion) override {
        pending.push_back({"addchild", {}, {}, 0, {}, {}, {}, {}, child, std::move(completion)});
    }

    // The oldest call still unanswered, taken out; "" when there is none.
    Pending take() {
        if (pending.empty()) return {};
        Pending p = std::move(pending.front());
        pending.pop_front();
        return p;
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& p : pending) out.push_back(p.command);
        return out;
    }

    std::deque<Pending> pending;
};

class RecordingNavigator : public Navigator {
public:
    void show(const ScreenRequest& request) override { shown.push_back(request); }
    std::vector<ScreenRequest> shown;
};

class FakeNotifications : public apps::NotificationSource {
public:
    apps::Subscription observeService(const std::string& name, Handler handler) override {
        return add("service:" + name, std::move(handler));
    }
    apps::Subscription observeOwnUser(const std::string& name, Handler handler) override {
        return add("own:" + name, std::move(handler));
    }
    // Delivers to the observers of `key` ("service:NAME" or "own:NAME").
    void deliver(const std::string& key, const std::string& object = {}) {
        Notification note;
        note.name = key.substr(key.find(':') + 1);
        note.object = object;
        auto copy = handlers;
        for (auto& [id, entry] : copy)
            if (entry.first == key) entry.second(note);
    }
    std::size_t observers(const std::string& key) const {
        std::size_t n = 0;
        for (const auto& [id, entry] : handlers) n += entry.first == key;
        return n;
    }

    std::map<int, std::pair<std::string, Handler>> handlers;

private:
    apps::Subscription add(std::string key, Handler handler) {
        const int id = next_++;
        handlers[id] = {std::move(key), std::move(handler)};
        return apps::Subscription([this, id] { handlers.erase(id); });
    }
    int next_ = 1;
};

inline Error serviceError(std::int64_t code, const std::string& message) {
    return Error::make("KavloError", code, message);
}
inline Error clientError(std::int64_t code) { return ui::uiError(code); }

inline std::shared_ptr<ui::KavloFilterStatus> statusWith(std::int64_t syncInProgress, std::optional<Value> progress,
                                                         std::optional<Value> lastError = std::nullopt) {
    auto s = std::make_shared<ui::KavloFilterStatus>();
    s->syncInProgress = syncInProgress;
    s->loginProgress = std::move(progress);
    s->lastSyncErrorCode = std::move(lastError);
    return s;
}

}  // namespace kavlo::control::test
