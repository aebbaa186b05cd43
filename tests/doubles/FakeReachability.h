#pragma once

// A reachability monitor the test drives: setStatus() reports a change the way the system's
// monitor does (on the start executor, only when the status differs).

#include <mutex>
#include <string>

#include "platform/reachability/Reachability.h"

namespace kavlo {

class FakeReachability : public Reachability {
public:
    explicit FakeReachability(std::string host = "fake.invalid") : host_(std::move(host)) {}

    void start(ExecutorPtr executor, ChangeHandler handler) override;
    void stop() override;
    int status() const override;
    std::string host() const override { return host_; }

    void setStatus(int status);
    bool started() const;

private:
    const std::string host_;
    mutable std::mutex mutex_;
    int status_ = kUnknown;
    bool started_ = false;
    bool stopped_ = false;
    ExecutorPtr executor_;
    ChangeHandler handler_;
};

}  // namespace kavlo
