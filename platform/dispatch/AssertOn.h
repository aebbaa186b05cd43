#pragma once

// KAVLO_ASSERT_ON(executor): a Debug-build check that the code runs on `executor` (a queue, a
// strand or the main loop, as an Executor, a pointer or a shared_ptr to one). It aborts, naming
// the function and the expected executor, when another thread got in. Release builds compile it
// to nothing (the argument is not evaluated), so it must have no effect of its own.

#include "platform/dispatch/Executor.h"

namespace kavlo {

// Logs "<function> must run on <expected>" and aborts.
[[noreturn]] void affinityViolated(const char* function, const char* expected) noexcept;

namespace detail {
inline const Executor* executorOf(const Executor& e) { return &e; }
inline const Executor* executorOf(const Executor* e) { return e; }
template <class P>
const Executor* executorOf(const P& p) {
    return p.get();
}
}  // namespace detail

}  // namespace kavlo

#ifdef NDEBUG
#define KAVLO_ASSERT_ON(executor) ((void)sizeof(::kavlo::detail::executorOf(executor)))
#else
#define KAVLO_ASSERT_ON(executor)                                                                \
    do {                                                                                         \
        const ::kavlo::Executor* kavloExpected_ = ::kavlo::detail::executorOf(executor);         \
        if (!kavloExpected_ || !kavloExpected_->isCurrent())                                     \
            ::kavlo::affinityViolated(static_cast<const char*>(__PRETTY_FUNCTION__), #executor); \
    } while (false)
#endif
