// kavlo-admin run directly as root under a temporary KAVLO_ROOT, with recording stand-ins for
// systemctl, nft, update-ca-certificates, the package tool and systemd-run: each action's commands
// in order, its "step N" lines, the files it removes (and those it must leave), and what it
// refuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto/Crypto.h"
#include "platform/value/PropertyList.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Strict.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c != '\n') {
            line += c;
            continue;
        }
        out.push_back(line);
        line.clear();
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

void writeFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, mode);
}

class AdminHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) KAVLO_SKIP_MISSING() << "needs root (the helper runs as root only)";
        for (const char* tool : {"systemctl", "nft", "update-ca-certificates", "dpkg", "systemd-run"}) {
            // "nft list" fails once the table is gone, as the real one does.
            writeFile(tools() / tool,
                      "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + record().string() +
                          "'\n"
                          "if [ \"$1\" = list ] && [ -e '" +
                          noTable().string() +
                          "' ]; then exit 1; fi\n"
                          "if [ \"$1\" = delete ]; then touch '" +
                          noTable().string() + "'; fi\nexit 0\n",
                      fs::perms(0755));
        }
        writeFile(data() / "autostart/kavlo-notifier.desktop", "[Desktop Entry]\nName=newer\n");
        writeFile(data() / "autostart/kavlo-sorvel-notifier.desktop", "[Desktop Entry]\nName=older\n");
    }

    void TearDown() override {
        if (notifier_.pid() > 0) notifier_.sendSignal(SIGKILL);
    }

    fs::path tools() const { return work_.path() / "tools"; }
    fs::path data() const { return work_.path() / "data"; }
    fs::path record() const { return work_.path() / "record"; }
    fs::path noTable() const { return work_.path() / "no-table"; }
    fs::path fakeNotifier() const { return work_.path() / "bin/KavloNotifier"; }

    test::ChildResult admin(std::vector<std::string> arguments, const std::string& input = "",
                            std::map<std::string, std::string> extra = {}) {
        std::filesystem::remove(record());
        std::vector<std::string> argv{KAVLO_ADMIN_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test::ChildOptions options;
        options.input = input;
        options.env = {{"KAVLO_ROOT", root_.path().string()},
                       {"KAVLO_SYSTEMCTL", (tools() / "systemctl").string()},
                       {"KAVLO_NFT", (tools() / "nft").string()},
                       {"KAVLO_UPDATE_CA_CERTIFICATES", (tools() / "update-ca-certificates").string()},
                       {"KAVLO_PACKAGE_TOOL", (tools() / "dpkg").string()},
                       {"KAVLO_SYSTEMD_RUN", (tools() / "systemd-run").string()},
                       {"KAVLO_RESOURCE_DIR", data().string()},
                       {"KAVLO_NOTIFIER_APPLICATION", fakeNotifier().string()}};
        for (auto& [k, v] : extra) options.env[k] = v;
        return test::ChildProcess::run(argv, options, std::chrono::seconds(60));
    }
    std::vector<std::string> commands() const {
        return fs::exists(record()) ? lines(test::readFile(record())) : std::vector<std::string>{};
    }
    fs::path under(const std::string& path) const { return root_.under(path); }

    // The product as an installed, running system leaves it.
    void installedProduct() {
        writeFile(under("/Library/Kavlo/Keychains/kavlo.keychain"), "secret");
        writeFile(under("/Library/Kavlo/Service/kavlo_service.data"), "store");
        writeFile(under("/Library/Kavlo/Thumbnails/user.png"), "png");
        writeFile(under("/var/log/Kavlo/KavloService.log"), "log");
        writeFile(under("/var/log/kavlo.log"), "log");
        writeFile(under("/usr/local/share/ca-certificates/com.kavlo.service.crt"),
                  test::readFile(test::pkiFile("ca.pem")));
        writeFile(under("/etc/xdg/autostart/kavlo-notifier.desktop"), "[Desktop Entry]\n");
        writeFile(under("/etc/xdg/autostart/other-program.desktop"), "[Desktop Entry]\n");
        writeFile(under("/etc/ca-certificates.conf"), "");
    }

    test::TempRoot root_;
    test::TempRoot work_;
    test::ChildProcess notifier_;
};

const std::string kUnitsDown = "systemctl disable --now kavlo-service.socket kavlo-service.service";
const std::string kOlderDown = "systemctl disable --now kavlo-sorvel-service.socket kavlo-sorvel-service.service";

TEST_F(AdminHelperTest, ReloadRestartsTheActiveEditionsService) {
    auto r = admin({"reload-service"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"step 1"}));
    EXPECT_EQ(commands(), (std::vector<std::string>{"systemctl restart kavlo-service.service"}));

    writeFile(under("/etc/systemd/system/sockets.target.wants/kavlo-sorvel-service.socket"), "");
    r = admin({"reload-service"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(commands(), (std::vector<std::string>{"systemctl restart kavlo-sorvel-service.service"}));
}

TEST_F(AdminHelperTest, TrustRootTakesOnlyTheServicesOwnRootFile) {
    // Nothing installed by the service: nothing is trusted.
    auto r = admin({"trust-root"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(commands().empty());

    // A file of another user's at the root's place is not taken either.
    const fs::path file = under("/usr/local/share/ca-certificates/com.kavlo.service.crt");
    writeFile(file, test::readFile(test::pkiFile("ca.pem")));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    r = admin({"trust-root"});
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_TRUE(commands().empty());

    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    r = admin({"trust-root"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"step 1", "step 2"}));
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0].rfind("update-ca-certificates --fresh", 0), 0u) << commands()[0];
}

TEST_F(AdminHelperTest, InstallUpdateTakesOnlyAStoredPackageWithItsRecordedDigest) {
    const fs::path updates = under("/Library/Kavlo/Updates");
    const fs::path package = updates / "KavloUpdate_200.pkg";
    writeFile(package, "package bytes");
    const std::string digest = crypto::hexEncode(crypto::sha256(std::string("package bytes")), crypto::HexCase::Lower);
    auto writeIndex = [&](const std::string& path, const std::string& sha) {
        Dictionary entry{{"KavloUpdatePath", Value(path)}, {"KavloUpdateVersion", Value("200")}};
        if (!sha.empty()) entry["KavloUpdateSHA256"] = Value(sha);
        writeFile(updates / "ProductionUpdateInfo.plist",
                  PropertyList::toXML(Value(Dictionary{{"KavloUpdateIndex", Value(Array{Value(entry)})}})));
    };
    writeIndex(package.string(), digest);
    fs::create_directories(work_.path() / "elsewhere");
    const fs::path outside = work_.path() / "elsewhere/KavloUpdate_200.pkg";
    writeFile(outside, "package bytes");
    const fs::path link = updates / "KavloUpdate_link.pkg";
    fs::create_symlink(package, link);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string path;
    };
    const Case refused[] = {
        {"a file outside the updates folder", [] {}, outside.string()},
        {"a relative path", [] {}, "KavloUpdate_200.pkg"},
        {"a path that climbs out", [] {}, (updates / "../Updates/KavloUpdate_200.pkg").string()},
        {"a symbolic link in the folder", [&] { writeIndex(link.string(), digest); }, link.string()},
        {"no digest recorded", [&] { writeIndex(package.string(), ""); }, package.string()},
        {"another digest recorded", [&] { writeIndex(package.string(), std::string(64, 'a')); }, package.string()},
        {"a package of another user's",
         [&] {
             writeIndex(package.string(), digest);
             ASSERT_EQ(::chown(package.c_str(), 65534, 65534), 0);
         },
         package.string()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto r = admin({"install-update", c.path});
        EXPECT_EQ(r.exitCode, 4) << r.describe();
        EXPECT_TRUE(commands().empty());
    }
    ASSERT_EQ(::chown(package.c_str(), 0, 0), 0);
    writeIndex(package.string(), digest);
    auto r = admin({"install-update", package.string()});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"step 1", "step 2"}));
    EXPECT_EQ(commands(), (std::vector<std::string>{"dpkg --install " + package.string()}));
}

TEST_F(AdminHelperTest, UninstallRemovesExactlyTheProductsFilesAndFollowsNoLink) {
    installedProduct();
    // A link planted in the product's folders, pointing at a folder of the machine's.
    const fs::path keep = work_.path() / "machine/important.txt";
    writeFile(keep, "keep me");
    fs::create_symlink(keep.parent_path(), under("/Library/Kavlo/Thumbnails/escape"));

    auto r = admin({"uninstall"}, "checked out\n");
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"step 1", "step 2", "step 3", "step 4"}));
    const auto ran = commands();
    ASSERT_GE(ran.size(), 5u);
    EXPECT_EQ(ran[0], kUnitsDown);
    EXPECT_EQ(ran[1], "nft list table inet kavlo");
    EXPECT_EQ(ran[2], "nft delete table inet kavlo");
    EXPECT_EQ(ran[3], kOlderDown);
    EXPECT_EQ(ran[4], "nft list table inet kavlo");  // gone already: not deleted twice
    EXPECT_EQ(ran.back().rfind("update-ca-certificates --fresh", 0), 0u);
    for (const auto& c : ran) EXPECT_EQ(c.find("flush"), std::string::npos) << c;

    for (const char* gone :
         {"/Library/Kavlo", "/var/log/Kavlo", "/var/log/kavlo.log",
          "/usr/local/share/ca-certificates/com.kavlo.service.crt", "/etc/xdg/autostart/kavlo-notifier.desktop"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(under(gone)))) << gone;
    }
    EXPECT_TRUE(fs::exists(under("/etc/xdg/autostart/other-program.desktop")));
    EXPECT_EQ(test::readFile(keep), "keep me");

    // Without the application's word the check-out is not waited for beyond its bound.
    r = admin({"uninstall"}, "");
    EXPECT_TRUE(r.succeeded()) << r.describe();
    EXPECT_NE(r.err.find("did not confirm"), std::string::npos) << r.err;
}

TEST_F(AdminHelperTest, ALinkOnTheWayToAProductFolderIsNotFollowed) {
    // /Library itself a link to a folder of the machine's: nothing below it is removed.
    const fs::path machine = work_.path() / "machine-library";
    writeFile(machine / "Kavlo/precious", "keep");
    fs::create_symlink(machine, under("/Library"));
    auto r = admin({"uninstall"}, "ok\n");
    EXPECT_EQ(r.exitCode, 1) << r.describe();
    EXPECT_EQ(test::readFile(machine / "Kavlo/precious"), "keep");
}

TEST_F(AdminHelperTest, HandOverToTheOlderEditionAndBack) {
    installedProduct();
    // A running notifier of the newer edition (a copy of sleep at the notifier's path).
    fs::create_directories(fakeNotifier().parent_path());
    fs::copy_file("/bin/sleep", fakeNotifier());
    ASSERT_TRUE(notifier_.start({fakeNotifier().string(), "300"})) << notifier_.error();

    auto r = admin({"to-older"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"step 1", "step 2", "step 3", "step 4", "step 5", "step 6"}));
    const auto ran = commands();
    ASSERT_GE(ran.size(), 5u);
    EXPECT_EQ(ran[0], kUnitsDown);
    EXPECT_EQ(ran[1], "nft list table inet kavlo");
    EXPECT_EQ(ran[2], "nft delete table inet kavlo");
    EXPECT_EQ(ran[3].rfind("update-ca-certificates", 0), 0u);
    EXPECT_EQ(ran[4], "systemctl enable --now kavlo-sorvel-service.socket");
    EXPECT_EQ(ran[5], "systemctl start kavlo-sorvel-service.service");
    EXPECT_FALSE(fs::exists(under("/Library/Kavlo/Keychains")));
    EXPECT_TRUE(fs::exists(under("/Library/Kavlo/Service/kavlo_service.data"))) << "the shared store stays";
    EXPECT_FALSE(fs::exists(under("/etc/xdg/autostart/kavlo-notifier.desktop")));
    EXPECT_EQ(test::readFile(under("/etc/xdg/autostart/kavlo-sorvel-notifier.desktop")),
              "[Desktop Entry]\nName=older\n");
    const auto ended = notifier_.wait(std::chrono::seconds(10));
    EXPECT_EQ(ended.signal, SIGTERM) << ended.describe();

    r = admin({"to-newer"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(commands().front(), kOlderDown);
    EXPECT_FALSE(fs::exists(under("/etc/xdg/autostart/kavlo-sorvel-notifier.desktop")));
    EXPECT_TRUE(fs::exists(under("/etc/xdg/autostart/kavlo-notifier.desktop")));
}

TEST_F(AdminHelperTest, TheServiceSwitchMovesOnlyTheServices) {
    installedProduct();
    auto r = admin({"use-older-service"});
    ASSERT_TRUE(r.succeeded()) << r.describe();
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"step 1", "step 2"}));
    EXPECT_EQ(commands(),
              (std::vector<std::string>{kUnitsDown, "nft list table inet kavlo", "nft delete table inet kavlo",
                                        "systemctl enable --now kavlo-sorvel-service.socket",
                                        "systemctl start kavlo-sorvel-service.service"}));
    EXPECT_TRUE(fs::exists(under("/Library/Kavlo/Keychains/kavlo.keychain")));
    EXPECT_TRUE(fs::exists(under("/etc/xdg/autostart/kavlo-notifier.desktop")));
}

TEST_F(AdminHelperTest, RefusedRunsDoNothing) {
    installedProduct();
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> env;
        int exitCode;
    };
    const Case cases[] = {
        {"no action", {}, {}, 2},
        {"an unknown action", {"flush-ruleset"}, {}, 2},
        {"an extra argument", {"uninstall", "--force"}, {}, 2},
        {"install-update without its path", {"install-update"}, {}, 2},
        {"install-update with two paths", {"install-update", "/a", "/b"}, {}, 2},
        {"settings under pkexec", {"uninstall"}, {{"PKEXEC_UID", "1000"}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = admin(c.arguments, "ok\n", c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.describe();
        EXPECT_TRUE(commands().empty());
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(fs::exists(under("/Library/Kavlo/Keychains/kavlo.keychain")));
    }
}

}  // namespace
