// Asio's fences trip GCC's ThreadSanitizer warning; its atomics are instrumented all the same.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "platform/net/IoContext.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ssl/error.hpp>
#include <cstdlib>
#include <exception>
#include <future>

#include "platform/log/Log.h"
#include "platform/net/IoContextInternal.h"

namespace kavlo {

namespace netdetail {

namespace {
void runTurn(const Task& task) {
    Turn turn;
    runTaskGuarded(task, "IoContext strand");
}
}  // namespace

void Turn::runAtEnd(IoStrand& strand, Task task) {
    if (depth() > 0) pending().push_back(Entry{&strand, std::move(task)});
    else strand.postChained(std::move(task));
}

bool Turn::runLast(IoStrand& strand, Task task) {
    if (depth() == 0) return false;
    last().push_back(Entry{&strand, std::move(task)});
    return true;
}

void Turn::drain() noexcept {
    // Calls made meanwhile queue behind, and this loop makes them too; the last ones wait until
    // nothing else is queued.
    ++depth();
    auto& queue = pending();
    auto& finals = last();
    while (!queue.empty() || !finals.empty()) {
        auto& from = queue.empty() ? finals : queue;
        Entry entry = std::move(from.front());
        from.pop_front();
        // A nested turn of another strand left it: the task goes to its own strand.
        if (entry.strand->isCurrent()) runTaskGuarded(entry.task, "IoContext strand");
        else entry.strand->postChained(std::move(entry.task));
    }
    --depth();
}

void IoStrand::post(Task task) {
    if (!task) return;
    core_->post(strand_, [task = std::move(task)] { runTurn(task); });
}

void IoStrand::postChained(Task task) {
    if (!task) return;
    core_->postChained(strand_, [task = std::move(task)] { runTurn(task); });
}

void IoStrand::postAfter(std::chrono::nanoseconds delay, Task task) {
    if (!task) return;
    auto timer = std::make_shared<asio::steady_timer>(*loop_, delay);
    Strand strand = strand_;
    core_->post(strand_, [timer, strand, task = std::move(task)]() mutable {
        timer->async_wait(asio::bind_executor(strand, [timer, task = std::move(task)](std::error_code ec) {
            if (!ec) runTurn(task);
        }));
    });
}

}  // namespace netdetail

struct IoContext::Threads {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;  // one per loop
    std::vector<std::thread> threads;
};

namespace {

std::size_t defaultThreadCount() {
    unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(hw == 0 ? 2 : hw, 2, 8);
}

void runLoop(netdetail::OwnedIoContext& loop, const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    // A relay's splice into a socket the peer closed fails with EPIPE; the signal that comes with
    // it stays blocked on these threads instead of ending the process.
    sigset_t pipeSet;
    ::sigemptyset(&pipeSet);
    ::sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    for (;;) {
        try {
            loop.run();
            return;  // stopped
        } catch (const std::exception& e) {
            log::error("IoContext ", name, ": a handler threw: ", e.what());
        } catch (...) {
            log::error("IoContext ", name, ": a handler threw a non-standard exception");
        }
    }
}

}  // namespace

IoContext::IoContext(std::size_t threads, std::string name)
    : core_(std::make_shared<netdetail::IoCore>(threads == 0 ? defaultThreadCount() : threads)), threads_(new Threads) {
    threads = core_->loops.size();
    threads_->threads.reserve(threads);
    for (auto& loop : core_->loops) threads_->guards.push_back(asio::make_work_guard(*loop));
    // The ids are known before any thread can look at them: each waits for this gate.
    auto ready = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = ready->get_future().share();
    for (std::size_t i = 0; i < threads; ++i) {
        std::string threadName = name + "-" + std::to_string(i);
        threads_->threads.emplace_back([core = core_, i, threadName, go] {
            go.wait();
            runLoop(*core->loops[i], threadName);
        });
        core_->threadIds.push_back(threads_->threads.back().get_id());
    }
    ready->set_value();
}

IoContext::~IoContext() {
    if (!stopThreads()) {
        log::error("IoContext: released from one of its own threads; its threads end by themselves");
        return;
    }
    // Nothing runs any more: drop what is pending, which releases the sockets its handlers hold.
    for (auto& loop : core_->loops) loop->dropPending();
}

bool IoContext::stopThreads() {
    core_->markStopped();
    threads_->guards.clear();
    for (auto& loop : core_->loops) loop->stop();
    if (isPoolThread()) {
        for (auto& th : threads_->threads) {
            if (th.joinable()) th.detach();
        }
        return false;
    }
    for (auto& th : threads_->threads) {
        if (th.joinable()) th.join();
    }
    return true;
}

std::shared_ptr<IoContext> IoContext::create(std::size_t threads, std::string name) {
    return std::shared_ptr<IoContext>(new IoContext(threads, std::move(name)));
}

namespace {

// What the pool's handlers use that exit tears down: asio's error categories (function-local
// statics) and OpenSSL's state. Set up before the exit hook is registered, they go after it runs.
void setUpWhatHandlersUse() {
    (void)asio::error::get_system_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_ssl_category();
    (void)asio::ssl::error::get_stream_category();
    OPENSSL_init_ssl(0, nullptr);
}

}  // namespace

std::shared_ptr<IoContext> IoContext::shared() {
    // Never destroyed: sockets may be closed during exit. Its threads are stopped at exit, though,
    // so no handler still runs during static destruction; nothing runs on the sockets after that.
    static std::shared_ptr<IoContext>* instance = [] {
        static auto* pool = new std::shared_ptr<IoContext>(new IoContext(0, "KavloIO"));
        static const pid_t owner = ::getpid();
        setUpWhatHandlersUse();
        // A forked child that exits has none of the threads.
        std::atexit([] {
            if (::getpid() == owner) (*pool)->stopThreads();
        });
        return pool;
    }();
    return *instance;
}

ExecutorPtr IoContext::makeStrand() { return std::make_shared<netdetail::IoStrand>(core_); }

std::size_t IoContext::threadCount() const { return core_->threadIds.size(); }

bool IoContext::isPoolThread() const {
    auto self = std::this_thread::get_id();
    return std::find(core_->threadIds.begin(), core_->threadIds.end(), self) != core_->threadIds.end();
}

}  // namespace kavlo
