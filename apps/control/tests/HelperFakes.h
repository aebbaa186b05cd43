#pragma once

// A helper runner whose runs wait until the test plays their steps and their end, and an
// executor that runs what it is given at once (the presenters' GUI thread in these tests).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/core/HelperRunner.h"

namespace kavlo::control::test {

// Delayed tasks wait in `delayed` until the test runs them.
class InlineExecutor : public Executor {
public:
    void post(Task task) override { task(); }
    void postAfter(std::chrono::nanoseconds delay, Task task) override { delayed.push_back({delay, std::move(task)}); }
    bool isCurrent() const override { return true; }
    void runDelayed() {
        auto tasks = std::move(delayed);
        delayed.clear();
        for (auto& [delay, task] : tasks) task();
    }
    std::vector<std::pair<std::chrono::nanoseconds, Task>> delayed;
};

class FakeHelperRunner : public apps::HelperRunner {
public:
    struct Run : apps::HelperRun {
        apps::HelperAction action{};
        std::string argument;
        Progress progress;
        Completion completion;
        std::vector<std::string> input;  // what the caller wrote to it
        bool ended = false;
        void send(const std::string& text) override { input.push_back(text); }
        void step(int n) {
            if (!ended && progress) progress(n);
        }
        void end(OptError error = std::nullopt) {
            if (ended) return;
            ended = true;
            if (completion) completion(std::move(error));
        }
    };

    std::shared_ptr<apps::HelperRun> run(apps::HelperAction action, std::string argument, ExecutorPtr,
                                         Progress progress, Completion completion) override {
        auto r = std::make_shared<Run>();
        r->action = action;
        r->argument = std::move(argument);
        r->progress = std::move(progress);
        r->completion = std::move(completion);
        runs.push_back(r);
        return r;
    }
    std::shared_ptr<Run> last() const { return runs.empty() ? nullptr : runs.back(); }

    std::vector<std::shared_ptr<Run>> runs;
};

inline Error helperRefused() {
    return Error::make(apps::kHelperErrorDomain, apps::kPromptDismissedExit,
                       "The administrator's password was not given: nothing was changed.");
}

}  // namespace kavlo::control::test
