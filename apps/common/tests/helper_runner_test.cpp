// The helper runner against real child processes: a stand-in helper (a small shell script)
// prints its steps, reads what the application says on its standard input and ends as told.
// Steps arrive in order and before the one completion, on the caller's executor; a refused
// prompt (pkexec's 126 and 127) and every other non-zero end are failures; stray lines are not
// steps.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "apps/common/core/ProcessHelperRunner.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
using namespace kavlo::apps;
namespace fs = std::filesystem;

namespace {

class HelperRunnerTest : public ::testing::Test {
protected:
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path file = root_.path() / name;
        std::ofstream(file) << "#!/bin/sh\n" << body;
        fs::permissions(file, fs::perms::owner_all);
        return file;
    }
    struct Outcome {
        std::vector<int> steps;
        std::vector<int> stepsAtEnd;
        int completions = 0;
        OptError error;
        bool onQueue = true;
    };
    // Runs and waits for the end; `afterStart` gets the run's handle at once.
    Outcome run(ProcessHelperRunner& runner, HelperAction action, std::string argument,
                std::function<void(HelperRun&)> afterStart = {}) {
        auto outcome = std::make_shared<Outcome>();
        auto mutex = std::make_shared<std::mutex>();
        auto queue = queue_;
        auto handle = runner.run(
            action, std::move(argument), queue_,
            [outcome, mutex, queue](int step) {
                std::lock_guard lock(*mutex);
                outcome->onQueue = outcome->onQueue && queue->isCurrent();
                outcome->steps.push_back(step);
            },
            [outcome, mutex, queue](OptError error) {
                std::lock_guard lock(*mutex);
                outcome->onQueue = outcome->onQueue && queue->isCurrent();
                outcome->stepsAtEnd = outcome->steps;
                outcome->error = std::move(error);
                ++outcome->completions;
            });
        if (afterStart) afterStart(*handle);
        EXPECT_TRUE(test::eventually(
            [&] {
                std::lock_guard lock(*mutex);
                return outcome->completions > 0;
            },
            std::chrono::seconds(30)));
        // Nothing more comes after the end.
        queue_->sync([] {});
        std::lock_guard lock(*mutex);
        return *outcome;
    }

    test::TempRoot root_;
    DispatchQueuePtr queue_ = DispatchQueue::create("helperResults");
};

TEST_F(HelperRunnerTest, StepsInOrderThenTheEndAndTheCallersWordReachesTheHelper) {
    const fs::path said = root_.path() / "said";
    const fs::path args = root_.path() / "args";
    const fs::path helper = script("kavlo-admin", "printf '%s\\n' \"$@\" > " + args.string() +
                                                      "\n"
                                                      "echo \"root=$KAVLO_ROOT\" >> " +
                                                      args.string() +
                                                      "\n"
                                                      "echo 'step 1'\n"
                                                      "read word; echo \"$word\" > " +
                                                      said.string() +
                                                      "\n"
                                                      "echo 'step 2'; echo 'step 3'; echo 'step 4'\n");
    HelperRunnerOptions options;
    options.helper = helper.string();
    options.direct = true;
    options.environment = {{"KAVLO_ROOT", "/tmp/kavlo-root"}};
    ProcessHelperRunner runner(options);
    const Outcome o = run(runner, HelperAction::uninstall, {}, [](HelperRun& r) { r.send("sent\n"); });
    EXPECT_FALSE(o.error) << o.error->localizedDescription();
    EXPECT_EQ(o.completions, 1);
    EXPECT_EQ(o.stepsAtEnd, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(o.steps, o.stepsAtEnd);
    EXPECT_TRUE(o.onQueue);
    EXPECT_EQ(test::readFile(said), "sent\n");
    EXPECT_EQ(test::readFile(args), "uninstall\nroot=/tmp/kavlo-root\n");

    const Outcome install =
        run(runner, HelperAction::installUpdate, "/Library/Kavlo/Updates/k.deb", [](HelperRun& r) { r.send("\n"); });
    EXPECT_FALSE(install.error);
    EXPECT_EQ(test::readFile(args), "install-update\n/Library/Kavlo/Updates/k.deb\nroot=/tmp/kavlo-root\n");
}

TEST_F(HelperRunnerTest, EveryNonZeroEndIsAFailureAndARefusedPromptSaysSo) {
    struct Case {
        const char* name;
        const char* body;
        std::optional<std::string> message;  // none: success
    };
    const Case cases[] = {
        {"success", "exit 0\n", std::nullopt},
        {"dismissed prompt", "exit 126\n", "The administrator's password was not given: nothing was changed."},
        {"not authorised", "exit 127\n", "The administrator's password was not given: nothing was changed."},
        {"a step failed",
         "echo 'step 1'; echo 'kavlo-admin: warming up' >&2; "
         "echo 'kavlo-admin: the services did not stop' >&2; exit 1\n",
         "kavlo-admin: the services did not stop"},
        {"silent failure", "exit 3\n", "The administrator's task failed."},
        {"killed", "kill -9 $$\n", "The administrator's task was stopped before it ended."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRunnerOptions options;
        options.helper = script(std::string("helper-") + std::to_string(&c - cases), c.body).string();
        options.direct = true;
        ProcessHelperRunner runner(options);
        const Outcome o = run(runner, HelperAction::toOlder, {});
        EXPECT_EQ(o.completions, 1);
        if (!c.message) {
            EXPECT_FALSE(o.error);
            continue;
        }
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->localizedDescription(), *c.message);
        EXPECT_EQ(o.error->domain, kHelperErrorDomain);
    }
}

TEST_F(HelperRunnerTest, ThroughPkexecTheHelperIsItsArgumentAndARefusalIsAFailure) {
    const fs::path args = root_.path() / "pkexec-args";
    HelperRunnerOptions options;
    options.helper = "/usr/local/libexec/kavlo/kavlo-admin";
    options.pkexec = script("pkexec", "printf '%s\\n' \"$@\" > " + args.string() + "\nexit 126\n").string();
    ProcessHelperRunner runner(options);
    const Outcome o = run(runner, HelperAction::reloadService, {});
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, kPromptDismissedExit);
    EXPECT_EQ(test::readFile(args), "/usr/local/libexec/kavlo/kavlo-admin\nreload-service\n");
}

TEST_F(HelperRunnerTest, NoHelperOrOneThatCannotRunEndsOnceWithAnError) {
    for (const std::string& path : {std::string(), std::string("kavlo-admin"), (root_.path() / "missing").string()}) {
        SCOPED_TRACE(path);
        HelperRunnerOptions options;
        options.helper = path;
        options.direct = true;
        ProcessHelperRunner runner(options);
        const Outcome o = run(runner, HelperAction::trustRoot, {});
        EXPECT_EQ(o.completions, 1);
        EXPECT_TRUE(o.error);
        EXPECT_TRUE(o.steps.empty());
    }
}

TEST_F(HelperRunnerTest, OnlyWholeStepLinesAreSteps) {
    const std::pair<const char*, int> rows[] = {
        {"step 1", 1},   {"step 12", 12}, {"step 0", 0},   {"step ", -1},     {"step x", -1}, {"step 1 ", -1},
        {" step 1", -1}, {"steps 1", -1}, {"step -1", -1}, {"step 1234", -1}, {"STEP 1", -1},
    };
    for (auto [line, step] : rows) EXPECT_EQ(ProcessHelperRunner::stepOfLine(line), step) << line;

    // Through a real pipe: an overlong line that ends like a step is not one.
    HelperRunnerOptions options;
    options.helper = script("noisy",
                            "echo 'step 1'; printf '%0300d' 0; echo 'step 2'; echo 'hello'; "
                            "printf 'step 3'\n")
                         .string();
    options.direct = true;
    ProcessHelperRunner runner(options);
    const Outcome o = run(runner, HelperAction::uninstall, {});
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.steps, (std::vector<int>{1}));
}

}  // namespace
