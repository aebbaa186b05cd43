#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/dispatch/Clock.h"
#include "platform/file/AtomicFile.h"
#include "platform/securestore/SecureItemFile.h"
#include "tests/doubles/ManualClock.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "tqz5w8rhe";

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string slurp(const fs::path& p) { return test::readFile(p); }

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<SecureItem> sampleItems() {
    return {
        {"Entry0", toData("first-secret-value")},
        {"Entry1", toData(std::string("binary\0with\0nul", 15))},
        {"", {}},
        {"account-name-in-clear?", toData(std::string(100000, 'q'))},
    };
}

class SecureItemFileTest : public ::testing::Test {
protected:
    void TearDown() override { AtomicFile::setFaultHookForTesting(nullptr); }

    // Few key-derivation rounds, so the many opens here stay quick; one test keeps the default.
    SecureItemFileOptions fastOptions() const {
        SecureItemFileOptions options;
        options.clock = clock;
        options.iterations = 2000;
        return options;
    }

    std::unique_ptr<SecureItemFile> openFile(std::string_view password = kPassword) {
        OptError error;
        SecureItemFileOptions options = fastOptions();
        auto f = SecureItemFile::open(file.string(), password, &error, options);
        EXPECT_TRUE(f) << (error ? error->localizedDescription() : "");
        EXPECT_FALSE(error);
        return f;
    }

    std::vector<SecureItem> readAll(SecureItemFile& f) {
        std::vector<SecureItem> items;
        EXPECT_FALSE(f.unlock(kPassword));
        OptError error = f.readItems(items);
        EXPECT_FALSE(error) << error->localizedDescription();
        f.lock();
        return items;
    }

    void writeAll(SecureItemFile& f, const std::vector<SecureItem>& items) {
        ASSERT_FALSE(f.unlock(kPassword));
        OptError error = f.replaceAllItems(items);
        ASSERT_FALSE(error) << error->localizedDescription();
        f.lock();
    }

    test::TempRoot root;
    fs::path folder = root.under("/Library/Kavlo/Keychains");
    fs::path file = folder / "KavloService.sdata.keychain";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1700000000.0);
};

TEST_F(SecureItemFileTest, CreatesARootOnlyFileThatKeepsItsItemsAcrossOpens) {
    OptError error;
    auto created = SecureItemFile::open(file.string(), kPassword, &error);  // default rounds
    ASSERT_TRUE(created);
    EXPECT_EQ(created->openState(), SecureItemFile::OpenState::Created);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(readAll(*created).empty());
    writeAll(*created, sampleItems());
    created.reset();

    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root.under("/Library/Kavlo")), 0755u);

    auto reopened = openFile();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->openState(), SecureItemFile::OpenState::Existing);
    EXPECT_EQ(readAll(*reopened), sampleItems());
    // A rewrite replaces the set rather than adding to it.
    writeAll(*reopened, {{"only", toData("one")}});
    EXPECT_EQ(readAll(*openFile()), (std::vector<SecureItem>{{"only", toData("one")}}));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"KavloService.sdata.keychain"});
}

TEST_F(SecureItemFileTest, HoldsNeitherItemsNorPasswordInTheClear) {
    writeAll(*openFile(), sampleItems());
    const std::string bytes = slurp(file);
    for (const char* text : {"Entry0", "first-secret-value", "account-name-in-clear?", "qqqqqqqq", kPassword}) {
        EXPECT_EQ(bytes.find(text), std::string::npos) << text;
    }
    // Each write draws a new nonce: the same items never give the same bytes twice.
    writeAll(*openFile(), sampleItems());
    EXPECT_NE(slurp(file), bytes);
}

TEST_F(SecureItemFileTest, TightensAnExistingFolderToOwnerOnly) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    ASSERT_TRUE(openFile());
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(SecureItemFileTest, ReadsAndWritesOnlyWhileUnlockedWithItsPassword) {
    auto f = openFile();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->isLocked());
    std::vector<SecureItem> items;
    auto expectCode = [](const OptError& e, int code) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain, kSecureItemFileErrorDomain);
        EXPECT_EQ(e->code, code);
    };
    expectCode(f->readItems(items), secureitemfile::kLocked);
    expectCode(f->replaceAllItems(sampleItems()), secureitemfile::kLocked);
    expectCode(f->unlock("tqz5w8rhE"), secureitemfile::kWrongPassword);
    expectCode(f->unlock(""), secureitemfile::kWrongPassword);
    EXPECT_TRUE(f->isLocked());

    ASSERT_FALSE(f->unlock(kPassword));
    EXPECT_FALSE(f->isLocked());
    EXPECT_FALSE(f->replaceAllItems(sampleItems()));
    f->lock();
    expectCode(f->readItems(items), secureitemfile::kLocked);
    EXPECT_TRUE(items.empty());
}

// Any change to the file, or another password, must fail authentication: the file is moved
// aside (kept for inspection), never read as items, and the next write starts a new file.
TEST_F(SecureItemFileTest, SetsAsideAFileThatFailsAuthentication) {
    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
        const char* password;
    };
    auto flipAt = [](std::size_t offset) {
        return [offset](std::string b) {
            b[offset] = static_cast<char>(b[offset] ^ 0x01);
            return b;
        };
    };
    const std::vector<Case> cases = {
        {"magic", flipAt(0), kPassword},
        {"version", flipAt(4), kPassword},
        {"iteration count", flipAt(9), kPassword},
        {"salt", flipAt(12), kPassword},
        {"nonce", flipAt(30), kPassword},
        {"tag", flipAt(45), kPassword},
        {"first ciphertext byte", flipAt(54), kPassword},
        {"last byte",
         [](std::string b) {
             b.back() = static_cast<char>(b.back() ^ 0x80);
             return b;
         },
         kPassword},
        {"truncated",
         [](std::string b) {
             b.resize(b.size() - 1);
             return b;
         },
         kPassword},
        {"cut to the header",
         [](std::string b) {
             b.resize(54);
             return b;
         },
         kPassword},
        {"byte appended", [](std::string b) { return b + "x"; }, kPassword},
        {"empty", [](std::string) { return std::string(); }, kPassword},
        {"plain text", [](std::string) { return std::string("<plist>not ours</plist>"); }, kPassword},
        {"other password", [](std::string b) { return b; }, "tqz5w8rhf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        writeAll(*openFile(), sampleItems());
        const std::string damaged = c.damage(slurp(file));
        put(file, damaged);
        clock->advance(1);
        const std::string aside =
            file.string() + ".corrupt-" + std::to_string(static_cast<long long>(clock->wallNow()));

        OptError error;
        SecureItemFileOptions options = fastOptions();
        auto f = SecureItemFile::open(file.string(), c.password, &error, options);
        ASSERT_TRUE(f);
        EXPECT_FALSE(error);
        EXPECT_EQ(f->openState(), SecureItemFile::OpenState::SetAside);
        EXPECT_EQ(f->setAsidePath(), aside);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(slurp(aside), damaged);

        std::vector<SecureItem> items;
        ASSERT_FALSE(f->unlock(c.password));
        EXPECT_FALSE(f->readItems(items));
        EXPECT_TRUE(items.empty());
        ASSERT_FALSE(f->replaceAllItems({{"fresh", toData("start")}}));
        f.reset();

        auto again = SecureItemFile::open(file.string(), c.password, &error, options);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->openState(), SecureItemFile::OpenState::Existing);
        ASSERT_FALSE(again->unlock(c.password));
        ASSERT_FALSE(again->readItems(items));
        EXPECT_EQ(items, (std::vector<SecureItem>{{"fresh", toData("start")}}));
    }
}

// A damaged count in the header is used before the file authenticates: a count in the tens of
// millions held the start for many seconds only to fail. Past the ceiling no key is derived,
// so even a file sealed under such a count (the only way to tell) is set aside.
TEST_F(SecureItemFileTest, AnIterationCountPastTheCeilingIsSetAsideUnread) {
    writeAll(*openFile(), {});
    const std::string made = slurp(file);
    constexpr std::uint32_t kPastCeiling = 2100001;
    std::string header = made.substr(0, 6);
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((kPastCeiling >> shift) & 0xff));
    const std::string salt = made.substr(10, 16);
    header += salt;
    const Data nonce = crypto::randomBytes(12);
    header.append(nonce.begin(), nonce.end());
    auto key = crypto::pbkdf2(crypto::HashAlgorithm::SHA256, kPassword, crypto::bytesOf(salt), kPastCeiling, 32);
    ASSERT_TRUE(key);
    const std::string noItems(4, '\0');
    auto sealed = crypto::aeadSeal(*key, nonce, crypto::bytesOf(noItems), crypto::bytesOf(header));
    ASSERT_TRUE(sealed);
    std::string forged = header;
    forged.append(sealed->end() - 16, sealed->end());
    forged.append(sealed->begin(), sealed->end() - 16);
    put(file, forged);

    auto f = openFile();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->openState(), SecureItemFile::OpenState::SetAside);
    EXPECT_EQ(slurp(f->setAsidePath()), forged);
}

TEST_F(SecureItemFileTest, FilesSetAsideInTheSameSecondKeepDistinctNames) {
    for (int round = 0; round < 3; ++round) {
        writeAll(*openFile(), sampleItems());
        std::string bytes = slurp(file);
        bytes[60] = static_cast<char>(bytes[60] ^ 0x10);
        put(file, bytes);
        auto f = openFile();
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->wasSetAside());
    }
    const std::string base = "KavloService.sdata.keychain.corrupt-1700000000";
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{base, base + "-1", base + "-2"}));
}

TEST_F(SecureItemFileTest, AFileDamagedWhileOpenIsRefusedAndSetAside) {
    auto f = openFile();
    ASSERT_TRUE(f);
    writeAll(*f, sampleItems());
    std::string bytes = slurp(file);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x04);
    put(file, bytes);

    std::vector<SecureItem> items{{"stale", {}}};
    ASSERT_FALSE(f->unlock(kPassword));
    OptError error = f->readItems(items);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, secureitemfile::kAuthenticationFailed);
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(f->wasSetAside());
    EXPECT_EQ(slurp(f->setAsidePath()), bytes);

    // The next write still works with the key already derived.
    ASSERT_FALSE(f->replaceAllItems({{"after", toData("damage")}}));
    ASSERT_FALSE(f->readItems(items));
    EXPECT_EQ(items, (std::vector<SecureItem>{{"after", toData("damage")}}));
}

TEST_F(SecureItemFileTest, AWriteCutShortBeforeTheRenameKeepsTheOldItems) {
    auto f = openFile();
    ASSERT_TRUE(f);
    writeAll(*f, sampleItems());
    AtomicFile::setFaultHookForTesting([](const std::string&, const std::string&) { return false; });
    ASSERT_FALSE(f->unlock(kPassword));
    EXPECT_TRUE(f->replaceAllItems({{"lost", toData("write")}}));
    f.reset();
    AtomicFile::setFaultHookForTesting(nullptr);
    EXPECT_EQ(namesIn(folder).size(), 2u);  // the file and the temporary a crash would leave

    auto reopened = openFile();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->openState(), SecureItemFile::OpenState::Existing);
    EXPECT_EQ(readAll(*reopened), sampleItems());
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"KavloService.sdata.keychain"});
}

// What cannot be read at all is an error, not a damaged file: nothing is moved or replaced.
TEST_F(SecureItemFileTest, RefusesWhatIsNotARegularFile) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<void()> check = [] {};
    };
    const fs::path target = root.path() / "elsewhere";
    const std::vector<Case> cases = {
        {"folder at the name", [&] { fs::create_directories(file); }},
        {"symbolic link at the name",
         [&] {
             fs::create_directories(folder);
             put(target, "someone else's file");
             fs::create_symlink(target, file);
         },
         [&] { EXPECT_EQ(slurp(target), "someone else's file"); }},
        {"folder is a symbolic link",
         [&] {
             fs::create_directories(target);
             fs::create_directories(folder.parent_path());
             fs::create_symlink(target, folder);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.under("/Library"));
        fs::remove_all(target);
        c.plant();
        OptError error;
        SecureItemFileOptions options = fastOptions();
        EXPECT_FALSE(SecureItemFile::open(file.string(), kPassword, &error, options));
        EXPECT_TRUE(error);
        EXPECT_FALSE(fs::exists(file.string() + ".corrupt-1700000000"));
        c.check();
    }
}

}  // namespace
