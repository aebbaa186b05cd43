#pragma once

// A completion that runs on `executor`: at once when the caller already runs there, else posted
// there with its arguments. The control ports hand the client's answers to the GUI thread so.

#include <functional>
#include <tuple>
#include <utility>

#include "platform/dispatch/Executor.h"

namespace kavlo::apps {

template <class... Args>
std::function<void(Args...)> onExecutor(ExecutorPtr executor, std::function<void(Args...)> completion) {
    return [executor = std::move(executor), completion = std::move(completion)](Args... args) mutable {
        if (executor->isCurrent()) {
            completion(std::move(args)...);
            return;
        }
        executor->post([completion = std::move(completion), tuple = std::make_tuple(std::move(args)...)]() mutable {
            std::apply(completion, std::move(tuple));
        });
    };
}

}  // namespace kavlo::apps
