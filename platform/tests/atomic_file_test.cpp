#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file/AtomicFile.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicFileTest : public ::testing::Test {
protected:
    void TearDown() override { AtomicFile::setFaultHookForTesting(nullptr); }
    test::TempRoot root;
    fs::path at(const std::string& name) const { return root.path() / name; }
};

TEST_F(AtomicFileTest, WritesExactlyTheModeWhateverTheUmask) {
    const mode_t oldMask = ::umask(077);
    for (mode_t mode : {0600, 0644, 0640, 0400, 0755}) {
        const fs::path p = at("store.plist");
        ASSERT_FALSE(AtomicFile::write(p, "content", mode)) << std::oct << mode;
        EXPECT_EQ(modeOf(p) & 07777, mode) << std::oct << mode;
        EXPECT_TRUE(S_ISREG(modeOf(p)));
    }
    ::umask(oldMask);
}

TEST_F(AtomicFileTest, ReplacesTheFileAndLeavesNoTemporaryBehind) {
    const fs::path p = at("kavlo_service.data");
    put(p, "old content");
    struct stat before {};
    ::stat(p.c_str(), &before);

    const std::string big(5 << 20, 'z');
    ASSERT_FALSE(AtomicFile::write(p, big, 0600));
    std::string got;
    ASSERT_FALSE(AtomicFile::read(p, 6 << 20, got));
    EXPECT_EQ(got, big);

    // A new file took the name (readers holding the old one keep reading old content).
    struct stat after {};
    ::stat(p.c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"kavlo_service.data"});

    ASSERT_FALSE(AtomicFile::write(p, "", 0600));
    ASSERT_FALSE(AtomicFile::read(p, 10, got));
    EXPECT_EQ(got, "");
}

TEST_F(AtomicFileTest, SymlinksAreNeverFollowedAtTheFileName) {
    const fs::path target = at("target");
    const fs::path link = at("link");
    put(target, "secret");
    fs::create_symlink(target, link);

    std::string got = "stale";
    auto err = AtomicFile::read(link, 100, got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, kPOSIXErrorDomain);
    EXPECT_EQ(err->code, ELOOP);
    EXPECT_EQ(got, "");

    // Writing replaces the link itself; the file it pointed at keeps its content.
    ASSERT_FALSE(AtomicFile::write(link, "mine", 0600));
    EXPECT_TRUE(S_ISREG(modeOf(link)));
    EXPECT_EQ(test::readFile(target), "secret");
    ASSERT_FALSE(AtomicFile::read(link, 100, got));
    EXPECT_EQ(got, "mine");
}

TEST_F(AtomicFileTest, FolderThatIsASymlinkIsRefused) {
    fs::create_directories(at("real"));
    fs::create_directory_symlink(at("real"), at("alias"));
    auto err = AtomicFile::write((at("alias") / "f").string(), "x", 0600);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->code == ELOOP || err->code == ENOTDIR) << err->localizedDescription();
    EXPECT_TRUE(fs::is_empty(at("real")));
}

TEST_F(AtomicFileTest, ReadRefusals) {
    put(at("ten"), "0123456789");
    fs::create_directories(at("dir"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::size_t cap;
        int code;  // 0 = reads
    };
    const std::vector<Case> cases = {
        {"ten", 10, 0},           {"ten", 9, EFBIG},    {"ten", 0, EFBIG},
        {"missing", 100, ENOENT}, {"dir", 100, EINVAL}, {"fifo", 100, EINVAL},  // refused without waiting for a writer
    };
    for (const auto& c : cases) {
        std::string got = "stale";
        auto err = AtomicFile::read(at(c.name), c.cap, got);
        if (c.code == 0) {
            EXPECT_FALSE(err) << c.name;
            EXPECT_EQ(got, "0123456789");
        } else {
            ASSERT_TRUE(err) << c.name << " cap " << c.cap;
            EXPECT_EQ(err->code, c.code) << c.name << ": " << err->localizedDescription();
            EXPECT_EQ(got, "") << c.name;
        }
    }
}

TEST_F(AtomicFileTest, WriteErrorsNameTheCause) {
    struct Case {
        std::string path;
        int code;
    };
    put(at("plain"), "x");
    fs::create_directories(at("folder"));
    const std::vector<Case> cases = {
        {(at("no/such/folder") / "f").string(), ENOENT},
        {(at("plain") / "f").string(), ENOTDIR},
        {at("folder").string(), EISDIR},  // a folder at the name is not replaced
        {(root.path() / "x" / "").string(), EISDIR},
    };
    for (const auto& c : cases) {
        auto err = AtomicFile::write(c.path, "data", 0600);
        ASSERT_TRUE(err) << c.path;
        EXPECT_EQ(err->code, c.code) << c.path << ": " << err->localizedDescription();
    }
    EXPECT_TRUE(fs::is_empty(at("folder")));
    // Nothing left over from the failed rename onto the folder.
    EXPECT_EQ(namesIn(root.path()), (std::vector<std::string>{"folder", "plain"}));
}

TEST_F(AtomicFileTest, CrashBeforeRenameKeepsTheOldContent) {
    const fs::path p = at("secure.keychain");
    ASSERT_FALSE(AtomicFile::write(p, "version 1", 0600));

    std::string seenTemp;
    AtomicFile::setFaultHookForTesting([&](const std::string& path, const std::string& temp) {
        EXPECT_EQ(path, p.string());
        seenTemp = temp;
        // The new content is complete and on disk by now.
        EXPECT_EQ(test::readFile(temp), "version 2");
        return false;
    });
    auto err = AtomicFile::write(p, "version 2", 0600);
    ASSERT_TRUE(err);
    std::string got;
    ASSERT_FALSE(AtomicFile::read(p, 100, got));
    EXPECT_EQ(got, "version 1");
    EXPECT_EQ(fs::path(seenTemp).parent_path(), p.parent_path()) << "the temporary file sits beside the file";
    EXPECT_TRUE(fs::exists(seenTemp)) << "as after a crash";

    AtomicFile::setFaultHookForTesting(nullptr);
    ASSERT_FALSE(AtomicFile::write(p, "version 3", 0600));
    ASSERT_FALSE(AtomicFile::read(p, 100, got));
    EXPECT_EQ(got, "version 3");
}

// Readers only ever see a whole version, never a mix or a short file.
TEST_F(AtomicFileTest, ReadersNeverSeeAPartialWrite) {
    const fs::path p = at("state");
    const std::size_t size = 256 * 1024;
    ASSERT_FALSE(AtomicFile::write(p, std::string(size, 'A'), 0644));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        std::string got;
        while (!stop) {
            if (AtomicFile::read(p, size, got)) continue;
            ++reads;
            if (got.size() != size || got.find_first_not_of(got[0]) != std::string::npos) ++torn;
        }
    });
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(AtomicFile::write(p, std::string(size, i % 2 ? 'B' : 'A'), 0644));
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
