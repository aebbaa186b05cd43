#pragma once

// A scripted control port for the older application's screens: every command is recorded with
// its completion, which the test answers when it wants to (or at once, with `autoAnswer`).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/control-sorvel/core/SorvelCommands.h"
#include "client/UIErrors.h"

namespace kavlo::sorvel::test {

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
