#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/process/Process.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcessState.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

using test::procState;

ProcessOptions sh(const std::string& script, std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script, "sh"};
    o.arguments.insert(o.arguments.end(), args.begin(), args.end());
    return o;
}

// Runs through the asynchronous entry and checks the completion's contract on the way.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { queue = DispatchQueue::create("process-test"); }
    void TearDown() override { queue->shutdown(); }

    std::shared_ptr<Process> startAsync(ProcessOptions o) {
        auto promise = std::make_shared<std::promise<ProcessResult>>();
        future = promise->get_future();
        calls_ = std::make_shared<std::atomic<int>>(0);
        auto calls = calls_;
        auto q = queue;
        return Process::start(std::move(o), queue, [promise, calls, q](ProcessResult r) {
            EXPECT_TRUE(q->isCurrent()) << "completion on the given executor";
            // A second call is counted (and fails wait()); it cannot set the promise twice.
            if (calls->fetch_add(1) == 0) promise->set_value(std::move(r));
        });
    }
    ProcessResult wait() {
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ProcessResult r = future.get();
        // Let anything wrongly queued after it run before counting.
        queue->sync([] {});
        EXPECT_EQ(calls_->load(), 1) << "exactly one completion";
        return r;
    }
    ProcessResult run(ProcessOptions o) {
        startAsync(std::move(o));
        return wait();
    }

    DispatchQueuePtr queue;
    std::future<ProcessResult> future;
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ProcessTest, ArgumentsReachTheChildAsTheyStand) {
    const std::vector<std::string> args = {
        "two words", "'single'", "\"double\"", "x; rm -rf /tmp/never", "$HOME",     "`id`",
        "$(id)",     "",         "*",          "back\\slash",          "new\nline", "ü €",
        "-n",        "a|b&c>d",
    };
    // sh prints each of its arguments NUL-terminated, so nothing can blur their bounds.
    ProcessResult r = run(sh("printf '%s\\0' \"$@\"", args));
    ASSERT_FALSE(r.error) << r.error->localizedDescription();
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    std::vector<std::string> got;
    std::string cur;
    for (char c : r.standardOutput) {
        if (c == '\0') {
            got.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    EXPECT_EQ(got, args);

    // And a second, independent reader of argv.
    ProcessOptions py;
    py.program = "python3";  // found through PATH
    py.arguments = {"-c", "import sys, json; sys.stdout.write(json.dumps(sys.argv[1:]))", "a b", "c;d", "\"e\""};
    ProcessResult p = run(py);
    ASSERT_TRUE(p.succeeded()) << p.standardError;
    EXPECT_EQ(p.standardOutput, R"(["a b", "c;d", "\"e\""])");
}

TEST_F(ProcessTest, ExitStatusOutputAndTerminatingSignal) {
    ProcessResult r = run(sh("echo out; echo err >&2; exit 3"));
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.terminationSignal, 0);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "out\n");
    EXPECT_EQ(r.standardError, "err\n");
    EXPECT_GT(r.pid, 0);

    ProcessResult k = run(sh("kill -TERM $$; sleep 5"));
    EXPECT_FALSE(k.exited);
    EXPECT_EQ(k.terminationSignal, SIGTERM);
    EXPECT_FALSE(k.timedOut);
}

TEST_F(ProcessTest, StandardInputIsFedAndClosed) {
    // More than a pipe holds in each direction, so feeding and reading must interleave.
    std::string input;
    for (int i = 0; input.size() < (3 << 20); ++i) input += "line " + std::to_string(i) + "\n";
    ProcessOptions o;
    o.program = "/bin/cat";
    o.input = input;
    ProcessResult r = run(o);
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    EXPECT_EQ(r.standardOutput.size(), input.size());
    EXPECT_TRUE(r.standardOutput == input);

    // A child that never reads its input does not take us down with SIGPIPE.
    ProcessOptions ignore = sh("exit 0");
    ignore.input = std::string(1 << 20, 'x');
    EXPECT_TRUE(run(ignore).succeeded());

    // Without input the child reads end of file at once.
    ProcessResult none = run(sh("cat; echo done"));
    EXPECT_EQ(none.standardOutput, "done\n");
}

TEST_F(ProcessTest, OutputBeyondTheCapIsDroppedWithoutBlockingTheChild) {
    ProcessOptions o = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo end >&2");
    o.outputLimit = 1000;
    ProcessResult r = run(o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, std::string(1000, '\0'));
    EXPECT_TRUE(r.outputTruncated);
    EXPECT_EQ(r.standardError.size(), 1000u);
    EXPECT_TRUE(r.errorTruncated);

    ProcessResult small = run(sh("echo hi"));
    EXPECT_FALSE(small.outputTruncated);
}

TEST_F(ProcessTest, EnvironmentGivenOrBuiltNeverInherited) {
    ProcessOptions given;
    given.program = "/usr/bin/env";
    given.environment = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}, {"C", "x=y"}};
    ProcessResult r = run(given);
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    auto lines = split(r.standardOutput, '\n');
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"A=1", "B=two words", "C=x=y"}));

    // A name is looked up in the PATH of the child's environment, not ours.
    ProcessOptions viaPath;
    viaPath.program = "env";
    viaPath.environment = std::map<std::string, std::string>{{"PATH", "/nonexistent"}};
    ProcessResult missing = run(viaPath);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code, ENOENT);

    // Without one, the child gets the built environment and nothing of ours.
    setenv("KAVLO_PROCESS_TEST", "inherited value", 1);
    ProcessOptions plain;
    plain.program = "/usr/bin/env";
    ProcessResult built = run(plain);
    unsetenv("KAVLO_PROCESS_TEST");
    ASSERT_TRUE(built.succeeded()) << built.standardError;
    auto names = split(built.standardOutput, '\n');
    for (auto& line : names) line = line.substr(0, line.find('='));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LANG", "PATH"}));
    EXPECT_EQ(
        childEnvironment({{"LANG", "C"}, {"HOME", "/h"}}),
        (std::map<std::string, std::string>{{"HOME", "/h"}, {"LANG", "C"}, {"PATH", childEnvironment()["PATH"]}}));
}

TEST_F(ProcessTest, RunsInTheWorkingDirectory) {
    test::TempRoot root;
    ProcessOptions o;
    o.program = "/bin/pwd";
    o.arguments = {"-P"};
    o.workingDirectory = root.path().string();
    ProcessResult r = run(o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, fs::canonical(root.path()).string() + "\n");
}

TEST_F(ProcessTest, RunsAsAnotherUserWithoutOurGroups) {
    if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root";
    struct passwd* nobody = ::getpwnam("nobody");
    if (!nobody) KAVLO_SKIP_MISSING() << "no account nobody";
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);

    ProcessOptions o = sh("id -u; id -g; id -G");
    o.uid = nobody->pw_uid;  // group taken from the account
    ProcessResult r = run(o);
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    EXPECT_EQ(r.standardOutput, uid + "\n" + gid + "\n" + gid + "\n");

    ProcessOptions both = sh("id -u; id -g; id -G");
    both.uid = nobody->pw_uid;
    both.gid = 0;  // explicitly root's group, but still no supplementary ones
    ProcessResult b = run(both);
    ASSERT_TRUE(b.succeeded()) << b.standardError;
    EXPECT_EQ(b.standardOutput, uid + "\n0\n0\n");

    // The working directory is entered with the user's rights, not ours.
    test::TempRoot root;
    fs::path closed = root.path() / "closed";
    fs::create_directories(closed);
    ::chmod(root.path().c_str(), 0755);
    ::chmod(closed.c_str(), 0700);
    ProcessOptions in = sh("pwd");
    in.uid = nobody->pw_uid;
    in.workingDirectory = closed.string();
    ProcessResult denied = run(in);
    ASSERT_TRUE(denied.error);
    EXPECT_EQ(denied.error->code, EACCES) << denied.error->localizedDescription();
}

TEST_F(ProcessTest, StartFailuresCompleteOnceWithTheCause) {
    test::TempRoot root;
    fs::path plain = root.path() / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    ::chmod(plain.c_str(), 0644);
    uid_t unknownUid = 0;
    for (uid_t u = 54321; u < 64000; ++u)
        if (!::getpwuid(u)) {
            unknownUid = u;
            break;
        }
    struct Case {
        ProcessOptions options;
        int code;
        const char* what;
    };
    std::vector<Case> cases;
    {
        ProcessOptions o;
        o.program = "/nonexistent/program";
        cases.push_back({o, ENOENT, "missing path"});
    }
    {
        ProcessOptions o;
        o.program = plain.string();
        cases.push_back({o, EACCES, "not executable"});
    }
    {
        ProcessOptions o;
        o.program = "no-such-program-anywhere";
        cases.push_back({o, ENOENT, "name not in PATH"});
    }
    {
        ProcessOptions o = sh("true");
        o.workingDirectory = (root.path() / "missing").string();
        cases.push_back({o, ENOENT, "missing working directory"});
    }
    {
        ProcessOptions o = sh("true");
        o.uid = unknownUid;
        cases.push_back({o, EINVAL, "uid without account or gid"});
    }
    for (auto& c : cases) {
        ProcessResult r = run(c.options);
        ASSERT_TRUE(r.error) << c.what;
        EXPECT_EQ(r.error->domain, kPOSIXErrorDomain) << c.what;
        EXPECT_EQ(r.error->code, c.code) << c.what << ": " << r.error->localizedDescription();
        EXPECT_FALSE(r.succeeded()) << c.what;
    }
}

TEST_F(ProcessTest, TimeOutKillsTheChildAndItsGroup) {
    // sh starts a grandchild in its own group and waits; both must go.
    ProcessOptions o = sh("sleep 30 & echo $!; wait");
    o.timeoutSeconds = 0.5;
    ProcessResult r = run(o);
    ASSERT_FALSE(r.error);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.terminationSignal, SIGKILL);
    pid_t grandchild = std::stoi(r.standardOutput);
    // Killed: gone, or a zombie waiting for whoever adopted it (a busy machine may take a moment
    // to finish the kill).
    char st = 0;
    EXPECT_TRUE(test::eventually([&] {
        st = procState(grandchild);
        return st == 0 || st == 'Z';
    })) << "grandchild state "
        << st;

    ProcessOptions quick = sh("exit 0");
    quick.timeoutSeconds = 30;
    ProcessResult q = run(quick);
    EXPECT_TRUE(q.succeeded());
    EXPECT_FALSE(q.timedOut);
}

TEST_F(ProcessTest, TimeOutOnAnInjectedClock) {
    auto clock = std::make_shared<ManualClock>();
    ProcessOptions o;
    o.program = "/bin/sleep";
    o.arguments = {"30"};
    o.timeoutSeconds = 120;
    o.clock = clock;
    auto handle = startAsync(o);
    EXPECT_EQ(clock->pendingCount(), 1u);
    clock->advance(119);
    EXPECT_NE(procState(handle->pid()), 0) << "still running before its time";
    clock->advance(1);
    ProcessResult r = wait();
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.terminationSignal, SIGKILL);

    // A child that ends first leaves no timer behind.
    ProcessOptions quick = sh("exit 0");
    quick.timeoutSeconds = 120;
    quick.clock = clock;
    ProcessResult q = run(quick);
    EXPECT_TRUE(q.succeeded());
    EXPECT_FALSE(q.timedOut);
    EXPECT_EQ(clock->pendingCount(), 0u);
    clock->advance(500);
}

TEST_F(ProcessTest, SignalsGoThroughThePidfd) {
    ProcessOptions o;
    o.program = "/bin/sleep";
    o.arguments = {"30"};
    auto child = startAsync(o);
    const pid_t pid = child->pid();
    ASSERT_GT(pid, 0);

    ASSERT_FALSE(child->signal(SIGSTOP));
    EXPECT_TRUE(test::eventually([&] { return procState(pid) == 'T'; }, std::chrono::seconds(10)));
    ASSERT_FALSE(child->signal(SIGCONT));
    EXPECT_TRUE(test::eventually([&] { return procState(pid) != 'T'; }, std::chrono::seconds(10)));

    // Not our child's start time: refused, and the child is untouched.
    auto started = Process::startTimeOf(pid);
    ASSERT_TRUE(started);
    auto wrong = Process::signalProcess(pid, SIGTERM, *started + 1);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->code, ESRCH);
    EXPECT_NE(procState(pid), 0);
    EXPECT_NE(procState(pid), 'Z');

    ASSERT_FALSE(Process::signalProcess(pid, SIGTERM, *started));
    ProcessResult r = wait();
    EXPECT_EQ(r.terminationSignal, SIGTERM);

    // Once reaped, the handle refuses rather than reaching whoever has the pid now.
    auto after = child->signal(SIGTERM);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->code, ESRCH);
    EXPECT_TRUE(child->signalGroup(SIGTERM));
    EXPECT_TRUE(Process::signalProcess(pid, 0, *started));
}

TEST_F(ProcessTest, ChildInheritsOnlyItsStandardStreams) {
    // A descriptor opened without close-on-exec must still not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ProcessResult r = run(sh("ls /proc/$$/fd"));
    ::close(leaked);
    ASSERT_TRUE(r.succeeded()) << r.standardError;
    std::set<std::string> fds;
    for (const auto& l : split(r.standardOutput, '\n')) fds.insert(l);
    EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));
    EXPECT_EQ(fds.count(std::to_string(leaked)), 0u) << r.standardOutput;
    for (const auto& fd : fds) EXPECT_LE(std::stoi(fd), 2) << "unexpected descriptor " << fd;
}

TEST_F(ProcessTest, RunSyncAndManyAtOnce) {
    ProcessResult r = Process::runSync(sh("echo sync"));
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.standardOutput, "sync\n");

    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &good] {
            ProcessOptions o = sh("echo $1", {std::to_string(i)});
            ProcessResult res = Process::runSync(o);
            if (res.succeeded() && res.standardOutput == std::to_string(i) + "\n") ++good;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
}

}  // namespace
