#pragma once

// A real `sleep 120` child started through `program` (a link to sleep gives it another command
// name); killed and reaped when the object goes, so its pid is no longer listed afterwards.

#include <signal.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/Process.h"

namespace kavlo::test {

inline constexpr const char* kSleepProgram = "/usr/bin/sleep";

class SleepingChild {
public:
    explicit SleepingChild(const std::string& program, std::optional<uid_t> uid = std::nullopt) {
        ProcessOptions options;
        options.program = program;
        options.arguments = {"120"};
        options.uid = uid;
        auto done = std::make_shared<std::promise<ProcessResult>>();
        result_ = done->get_future();
        process_ = Process::start(options, nullptr, [done](ProcessResult r) { done->set_value(std::move(r)); });
    }
    ~SleepingChild() { end(); }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t pid() const { return process_->pid(); }
    // Kills it and waits until it has been reaped.
    void end() {
        if (ended_) return;
        ended_ = true;
        if (process_->pid() > 0) process_->signal(SIGKILL);
        result_.wait();
    }

private:
    std::shared_ptr<Process> process_;
    std::future<ProcessResult> result_;
    bool ended_ = false;
};

}  // namespace kavlo::test
