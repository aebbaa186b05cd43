#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/DeviceInfo.h"
#include "tests/support/TestEnv.h"

using namespace kavlo;
namespace fs = std::filesystem;

namespace {

// A /sys- and /etc-like tree under a temporary folder, with the sources pointing at it.
class DeviceFixture {
public:
    DeviceFixture() {
        sources.dmiDirectory = (root.path() / "sys/class/dmi/id").string();
        sources.netDirectory = (root.path() / "sys/class/net").string();
        sources.machineIdFile = (root.path() / "etc/machine-id").string();
        sources.osReleaseFile = (root.path() / "etc/os-release").string();
        sources.debianVersionFile = (root.path() / "etc/debian_version").string();
        sources.machineInfoFile = (root.path() / "etc/machine-info").string();
        sources.hostnameFile = (root.path() / "proc/hostname").string();
        fs::create_directories(sources.dmiDirectory);
        fs::create_directories(sources.netDirectory);
        fs::create_directories(root.path() / "etc");
        fs::create_directories(root.path() / "proc");
    }

    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    void writeIf(const std::string& path, const std::optional<std::string>& text) {
        if (text) write(path, *text);
    }

    struct Link {
        std::string name;
        int index;
        std::string address;
        int type = 1;        // ARPHRD_ETHER
        int assignType = 0;  // permanent
        bool device = true;  // backed by hardware
    };
    void addLink(const Link& l) {
        const fs::path dir = fs::path(sources.netDirectory) / l.name;
        write(dir / "ifindex", std::to_string(l.index) + "\n");
        write(dir / "address", l.address + "\n");
        write(dir / "type", std::to_string(l.type) + "\n");
        write(dir / "addr_assign_type", std::to_string(l.assignType) + "\n");
        if (l.device) fs::create_directories(dir / "device");
    }

    std::shared_ptr<DeviceInfo> info() const { return DeviceInfo::create(sources); }

    test::TempRoot root;
    DeviceInfoSources sources;
};

}  // namespace

TEST(DeviceInfo, PlatformUUIDFromDmiElseMachineId) {
    struct Case {
        const char* what;
        std::optional<std::string> productUuid;
        std::optional<std::string> machineId;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"DMI value, upper-cased", "4c4c4544-0051-3510-8057-b4c04f4a5331\n", "0123456789abcdef0123456789abcdef\n",
         "4C4C4544-0051-3510-8057-B4C04F4A5331"},
        {"no DMI: machine id as a UUID", std::nullopt, "0123456789abcdef0123456789abcdef\n",
         "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"nil DMI UUID is no identity", "00000000-0000-0000-0000-000000000000\n", "fedcba9876543210fedcba9876543210",
         "FEDCBA98-7654-3210-FEDC-BA9876543210"},
        {"all-ones DMI UUID is no identity", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n",
         "fedcba9876543210fedcba9876543210", "FEDCBA98-7654-3210-FEDC-BA9876543210"},
        {"unparsable DMI value", "Not Settable\n", "fedcba9876543210fedcba9876543210",
         "FEDCBA98-7654-3210-FEDC-BA9876543210"},
        {"empty DMI file", "\n", "fedcba9876543210fedcba9876543210", "FEDCBA98-7654-3210-FEDC-BA9876543210"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"machine id not yet written", std::nullopt, "uninitialized\n", std::nullopt},
        {"machine id too short", std::nullopt, "0123456789abcdef\n", std::nullopt},
        {"machine id not hex", std::nullopt, "0123456789abcdef0123456789abcdeg\n", std::nullopt},
    };
    for (const auto& c : cases) {
        DeviceFixture f;
        f.writeIf(f.sources.dmiDirectory + "/product_uuid", c.productUuid);
        f.writeIf(f.sources.machineIdFile, c.machineId);
        EXPECT_EQ(f.info()->platformUUID(), c.expected) << c.what;
    }
}

TEST(DeviceInfo, SerialAndModelSkipFirmwarePlaceholders) {
    struct Case {
        std::optional<std::string> fileText;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"C02XK1ABJGH5\n", "C02XK1ABJGH5"},
        {"  PF2ABCDE \n", "PF2ABCDE"},
        {"To be filled by O.E.M.\n", std::nullopt},
        {"Default string\n", std::nullopt},
        {"Not Specified\n", std::nullopt},
        {"System Serial Number\n", std::nullopt},
        {"\n", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        DeviceFixture f;
        f.writeIf(f.sources.dmiDirectory + "/product_serial", c.fileText);
        f.writeIf(f.sources.dmiDirectory + "/product_name", c.fileText);
        EXPECT_EQ(f.info()->serialNumber(), c.expected) << c.fileText.value_or("(no file)");
        EXPECT_EQ(f.info()->model(), c.expected) << c.fileText.value_or("(no file)");
    }
}

TEST(DeviceInfo, OsVersionPaddedToThreeNumbers) {
    struct Case {
        std::optional<std::string> osRelease;
        std::optional<std::string> debianVersion;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "12.5\n", "12.0.0"},
        {"NAME=Ubuntu\nVERSION_ID=22.04\n", std::nullopt, "22.4.0"},
        {"VERSION_ID='3.18.4'\n", std::nullopt, "3.18.4"},
        {"VERSION_ID=\"1.2.3.4\"\n", std::nullopt, "1.2.3"},
        {"#VERSION_ID=\"9\"\nID=debian\n", "12.5\n", "12.5.0"},  // a comment is no value
        {"ID=debian\n", "bookworm/sid\n", std::nullopt},         // testing: no number anywhere
        {"VERSION_ID=rolling\n", "11.8\n", "11.8.0"},
        {std::nullopt, "10.13\n", "10.13.0"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"VERSION_ID=\"12\"\nVERSION_ID=\"13\"\n", std::nullopt, "13.0.0"},  // the last assignment wins
        {"VERSION_ID=\"99999999999999999999999\"\n", "12\n", "12.0.0"},      // overflow is no number
    };
    for (const auto& c : cases) {
        DeviceFixture f;
        f.writeIf(f.sources.osReleaseFile, c.osRelease);
        f.writeIf(f.sources.debianVersionFile, c.debianVersion);
        EXPECT_EQ(f.info()->osVersion(), c.expected)
            << c.osRelease.value_or("(no os-release)") << " / " << c.debianVersion.value_or("(no debian_version)");
    }
}

TEST(DeviceInfo, ComputerNamePrettyElseHostName) {
    struct Case {
        std::optional<std::string> machineInfo;
        std::optional<std::string> hostname;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "anna-laptop\n", "Anna's Laptop"},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "host\n", "Say \"hi\""},
        {"PRETTY_HOSTNAME='Küche'\n", "host\n",
         "K\xC3\xBC"
         "che"},
        {"CHASSIS=desktop\n", "family-pc\n", "family-pc"},
        {"PRETTY_HOSTNAME=\"\"\n", "family-pc\n", "family-pc"},
        {"PRETTY_HOSTNAME=\"unterminated\n", "family-pc\n", "family-pc"},
        {std::nullopt, "family-pc\n", "family-pc"},
    };
    for (const auto& c : cases) {
        DeviceFixture f;
        f.writeIf(f.sources.machineInfoFile, c.machineInfo);
        f.writeIf(f.sources.hostnameFile, c.hostname);
        EXPECT_EQ(f.info()->computerName(), c.expected) << c.machineInfo.value_or("(no machine-info)");
    }

    // Without either file the kernel's host name is used: never empty.
    DeviceFixture f;
    EXPECT_FALSE(f.info()->computerName().empty());
}

TEST(DeviceInfo, DefaultLinkIsLowestIndexPermanentEthernetWithDevice) {
    DeviceFixture f;
    f.addLink({"lo", 1, "00:00:00:00:00:00", 772, 0, false});
    f.addLink({"eno2", 2, "00:00:00:00:00:00", 1, 0, true});      // no address
    f.addLink({"wwan0", 3, "aa:bb:cc:00:00:03", 519, 0, true});   // not Ethernet
    f.addLink({"docker0", 4, "02:42:ac:11:00:01", 1, 3, false});  // set by software, no device
    f.addLink({"veth1", 5, "aa:bb:cc:00:00:05", 1, 1, false});    // random
    f.addLink({"usb0", 6, "aa:bb:cc:00:00:06", 1, 1, true});      // random even with a device
    f.addLink({"bond0", 7, "aa:bb:cc:00:00:07", 1, 0, false});    // permanent but virtual
    f.addLink({"enp10", 10, "3c:7c:3f:1a:2b:10", 1, 0, true});
    f.addLink({"wlp9", 9, "3c:7c:3f:1a:2b:09", 1, 0, true});
    f.addLink({"enp100", 100, "3c:7c:3f:1a:2b:99", 1, 0, true});
    // Index 9 beats 10 and 100: the comparison is numeric, not by name or text.
    EXPECT_EQ(f.info()->hardwareAddress(std::nullopt), "3C:7C:3F:1A:2B:09");

    DeviceFixture virtualOnly;
    virtualOnly.addLink({"lo", 1, "00:00:00:00:00:00", 772, 0, false});
    virtualOnly.addLink({"eth0", 2, "52:54:00:12:34:56", 1, 3, false});
    EXPECT_EQ(virtualOnly.info()->hardwareAddress(std::nullopt), std::nullopt);

    DeviceFixture noNetFolder;
    fs::remove_all(noNetFolder.sources.netDirectory);
    EXPECT_EQ(noNetFolder.info()->hardwareAddress(std::nullopt), std::nullopt);
}

TEST(DeviceInfo, NamedLinkIsTakenAsItIs) {
    DeviceFixture f;
    f.addLink({"enp3", 3, "3c:7c:3f:1a:2b:03", 1, 0, true});
    f.addLink({"br0", 9, "52:54:00:ab:cd:ef", 1, 3, false});
    f.addLink({"lo", 1, "00:00:00:00:00:00", 772, 0, false});
    DeviceFixture::write(fs::path(f.sources.netDirectory) / "bad0/address", "not an address\n");

    struct Case {
        std::string name;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"br0", "52:54:00:AB:CD:EF"},                         // named: taken even though the default rule would skip it
        {"enp3", "3C:7C:3F:1A:2B:03"}, {"lo", std::nullopt},  // all zero is no address
        {"bad0", std::nullopt},        {"wlan0", std::nullopt},  // no such link
        {"../net/enp3", std::nullopt},                           // never a path
        {"..", std::nullopt},          {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(f.info()->hardwareAddress(c.name), c.expected) << c.name;
}

// "H" stands for an upper-case hexadecimal digit, any other character for itself.
bool hasShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (shape[i] == 'H' ? !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) : c != shape[i]) return false;
    }
    return true;
}

bool isThreeNumbers(const std::string& text) {
    int dots = 0;
    bool digitBefore = false;
    for (char c : text) {
        if (c == '.') {
            if (!digitBefore) return false;
            ++dots;
            digitBefore = false;
        } else if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else {
            return false;
        }
    }
    return dots == 2 && digitBefore;
}

// The real machine: whatever it offers comes in the promised forms (values vary by host).
TEST(DeviceInfo, RealSystemAnswersInTheirForms) {
    auto info = DeviceInfo::create();
    if (auto uuid = info->platformUUID()) {
        EXPECT_TRUE(hasShape(*uuid, "HHHHHHHH-HHHH-HHHH-HHHH-HHHHHHHHHHHH")) << *uuid;
    }
    if (auto v = info->osVersion()) {
        EXPECT_TRUE(isThreeNumbers(*v)) << *v;
    }
    if (auto mac = info->hardwareAddress(std::nullopt)) {
        EXPECT_TRUE(hasShape(*mac, "HH:HH:HH:HH:HH:HH")) << *mac;
    }
    EXPECT_FALSE(info->computerName().empty());
}
