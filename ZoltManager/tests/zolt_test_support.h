#pragma once

// Shared by the REST client's tests: test secrets, a recorder of completions that notices a
// second call, a log capture, and reading an answer's status code.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZoltManager/ZoltManager.h"
#include "platform/log/Log.h"
#include "platform/value/Json.h"

namespace zolt::test {

// Test values of the deployment secrets, in the forms the server expects.
inline BuiltInSecrets testSecrets() {
    BuiltInSecrets s;
    s.defaultClientKey = "qwmzkvb";
    s.sessionlessToken = "K7Q2M9X4V1B8N3C6Z5L0P2R7T9W4Y";
    s.fallbackSessionlessToken = "5f2b9c0e7a1d4e8f6b3c2a9d0e1f7a4b";
    s.loginToken = "Lg8#tQ2z";
    return s;
}

// "qorResponse" -> "status" -> "code" of the results' body.
inline std::optional<std::string> codeOf(const ZoltResults& r) {
    if (!r.data()) return std::nullopt;
    auto parsed = kavlo::Json::parse(*r.data());
    const kavlo::Value* qor = parsed ? parsed.value.find("qorResponse") : nullptr;
    const kavlo::Value* status = qor ? qor->find("status") : nullptr;
    const std::string* code = status ? status->stringFor("code") : nullptr;
    return code ? std::optional<std::string>(*code) : std::nullopt;
}

// Completions by call number. Every completion made by `completion(n)` is recorded; a second
// one for the same number is counted as a fault. The record is shared with the completions, so
// one that arrives after the test let go of the recorder (a late second call) touches nothing
// freed; the wake-up is sent under the lock, so a waiter that returns and drops the recorder
// never races a notification still in flight.
class Recorder {
public:
    ZoltCompletion completion(int id) {
        return [state = state_, id](ZoltResults r) {
            std::lock_guard lock(state->mutex);
            ++state->calls[id];
            state->results.emplace(id, std::move(r));
            state->changed.notify_all();
        };
    }
    bool waitFor(std::size_t distinct, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return state_->calls.size() >= distinct; });
    }
    int calls(int id) const {
        std::lock_guard lock(state_->mutex);
        auto it = state_->calls.find(id);
        return it == state_->calls.end() ? 0 : it->second;
    }
    // Ids called more than once.
    std::vector<int> repeated() const {
        std::lock_guard lock(state_->mutex);
        std::vector<int> out;
        for (const auto& [id, n] : state_->calls) {
            if (n > 1) out.push_back(id);
        }
        return out;
    }
    std::size_t distinct() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls.size();
    }
    // The first results of the call.
    ZoltResults result(int id) const {
        std::lock_guard lock(state_->mutex);
        return state_->results.find(id)->second;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::map<int, int> calls;
        std::multimap<int, ZoltResults> results;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every log line while it lives, at every level.
class LogCapture {
public:
    LogCapture() {
        previousMask_ = kavlo::log::mask();
        kavlo::log::setMask(kavlo::log::kAll);
        kavlo::log::addCallbackSink([this](kavlo::log::Level, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        kavlo::log::resetSinks();
        kavlo::log::setMask(previousMask_);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The first line holding `text`, or none.
    std::optional<std::string> find(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) return l;
        }
        return std::nullopt;
    }

private:
    unsigned previousMask_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace zolt::test
