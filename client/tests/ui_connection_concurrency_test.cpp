// The control connection's state under calls from several threads, against a scripted control
// server on a loopback port that ends connections on its own: commands queued side by side while
// the connection ends, and the interface making new connections while its operations keep coming.
// Also built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "client/UIConnection.h"
#include "client/UIErrors.h"
#include "client/UIInterface.h"
#include "client/tests/UITestSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/doubles/ManualClock.h"

using namespace kavlo;
using namespace kavlo::ui;
using namespace kavlo::ui::test;

namespace {

constexpr const char* kHash = "HASH123456";
constexpr int kThreads = 4;

// Answers "initialize" and every command; the `closeAt`th command (counting all connections) is
// answered and then the connection ends, and so is every `closeAt`th after it.
class ClosingScript {
public:
    explicit ClosingScript(int closeAt) : closeAt_(closeAt) {}
    ScriptedControlServer::Answer operator()(const ScriptedRequest& r) {
        if (r.command == "initialize") return {initializeReply()};
        std::string reply = r.command == "login"
                                ? okReply(Dictionary{{"user", Value(Dictionary{{"token", Value("TOKEN-1")}})}})
                                : okReply(Dictionary{{"command", Value(r.command)}});
        if (++answered_ % closeAt_ == 0) return ScriptedControlServer::Answer::closing(std::move(reply));
        return {std::move(reply)};
    }
    int answered() const { return answered_; }

private:
    const int closeAt_;
    std::atomic<int> answered_{0};
};

// How many times each label completed, and with which codes (0: no error).
std::map<std::string, std::vector<std::int64_t>> byLabel(const Recorder& recorder) {
    std::map<std::string, std::vector<std::int64_t>> out;
    for (const auto& o : recorder.outcomes()) out[o.label].push_back(codeOf(o.error));
    return out;
}

class UIConnectionConcurrencyTest : public ::testing::Test {
protected:
    UIConnectionOptions options() {
        UIConnectionOptions o;
        o.hashPlaceholder = kHash;
        o.mainQueue = main_;
        o.clock = clock_;
        return o;
    }

    std::shared_ptr<DispatchQueue> main_ = DispatchQueue::create("TestMain");
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// Commands from several threads, the connection's state read meanwhile; the server ends the
// connection after its tenth answer. Each completion runs once: the answered ones with their
// reply, the ones queued behind the end with code 8, later ones refused at once.
TEST_F(UIConnectionConcurrencyTest, CommandsFromSeveralThreadsWhileTheConnectionEndsCompleteOnce) {
    constexpr int kPerThread = 10;
    ClosingScript script(10);
    ScriptedControlServer server([&](const ScriptedRequest& r) { return script(r); });
    auto closes = std::make_shared<Recorder>();
    Recorder recorder;
    auto c = UIConnection::initWithHostName("127.0.0.1", server.port(), closes, main_, options());

    std::atomic<bool> callersDone{false};
    std::thread reader([&] {
        while (!callersDone) {
            (void)c->loginToken();
            (void)c->hashCount();
            (void)c->isClosed();
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string label = std::to_string(t) + "/" + std::to_string(i);
                if (i % 2) {
                    c->sendCommand(kSyncNowCommand, std::nullopt, recorder.completion(label));
                } else {
                    c->sendCommand(kLoginCommand, Dictionary{{"user", Value(Dictionary{{"email", Value("a@b.c")}})}},
                                   recorder.completion(label));
                }
            }
        });
    }
    for (auto& th : callers) th.join();
    callersDone = true;
    reader.join();

    ASSERT_TRUE(recorder.waitFor(kThreads * kPerThread));
    ASSERT_TRUE(closes->waitFor(1));
    Recorder::drain(main_);
    const auto outcomes = byLabel(recorder);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kThreads * kPerThread));
    int answered = 0;
    for (const auto& [label, codes] : outcomes) {
        ASSERT_EQ(codes.size(), 1u) << label;
        const std::int64_t code = codes.front();
        EXPECT_TRUE(code == 0 || code == uierror::kConnectionClosed || code == uierror::kNotConnected)
            << label << " " << code;
        if (code == 0) ++answered;
    }
    EXPECT_EQ(answered, script.answered());
    EXPECT_EQ(answered, 10);
    EXPECT_TRUE(c->isClosed());
    EXPECT_EQ(c->loginToken(), "TOKEN-1");
    EXPECT_EQ(closes->outcomes().size(), 1u);
    EXPECT_EQ(server.connections(), 1u) << "a closed connection never connects again";
}

// Operations from several threads while the service keeps ending the connection: the
// operations that may connect make a new connection, the others answer code 8 without one,
// and each completion runs once.
TEST_F(UIConnectionConcurrencyTest, OperationsFromSeveralThreadsAcrossReconnectsCompleteOnce) {
    constexpr int kPerThread = 8;
    ClosingScript script(3);
    ScriptedControlServer server([&](const ScriptedRequest& r) { return script(r); });
    UIInterfaceOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.connection = options();
    auto ui = UIInterface::create(o);
    Recorder recorder;

    std::atomic<bool> callersDone{false};
    std::thread reader([&] {
        while (!callersDone) {
            if (auto c = ui->connection()) {
                (void)c->loginToken();
                (void)c->isClosed();
            }
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string label = std::to_string(t) + "/" + std::to_string(i);
                if (i % 2) {
                    ui->setNotifierState(true, [&, label](OptError e) { recorder.add({label, {}, std::move(e)}); });
                } else {
                    ui->loginWithEmail("a@b.c", "0123456789abcdef0123456789abcdef",
                                       [&, label](std::vector<KavloProfilePtr>, KavloMapping,
                                                  std::optional<ParentModeRecord>, OptError e) {
                                           recorder.add({label, {}, std::move(e)});
                                       });
                }
                // Wait for this one, so the service's closes fall between the calls.
                EXPECT_TRUE(waitUntil([&] { return byLabel(recorder).count(label) > 0; })) << label;
            }
        });
    }
    for (auto& th : callers) th.join();
    callersDone = true;
    reader.join();

    ASSERT_TRUE(recorder.waitFor(kThreads * kPerThread));
    Recorder::drain(main_);
    const auto outcomes = byLabel(recorder);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kThreads * kPerThread));
    int answered = 0;
    for (const auto& [label, codes] : outcomes) {
        ASSERT_EQ(codes.size(), 1u) << label;
        const std::int64_t code = codes.front();
        EXPECT_TRUE(code == 0 || code == uierror::kConnectionClosed || code == uierror::kNotConnected)
            << label << " " << code;
        if (code == 0) ++answered;
    }
    EXPECT_EQ(answered, script.answered());
    // Every third answer ended a connection; the logins after it made new ones.
    EXPECT_GT(server.connections(), 1u);
}

}  // namespace
