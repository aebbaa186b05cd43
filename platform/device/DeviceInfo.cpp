#include "platform/device/DeviceInfo.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/AsciiText.h"
#include "platform/crypto/Crypto.h"
#include "platform/log/Log.h"

namespace kavlo {

namespace {

namespace fs = std::filesystem;

// sysfs attributes are a line; the /etc files are small too. Anything longer is not ours.
constexpr std::streamsize kMaxFileBytes = 64 * 1024;

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(kMaxFileBytes) + 1, '\0');
    in.read(text.data(), kMaxFileBytes + 1);
    if (in.bad()) return std::nullopt;
    const auto got = in.gcount();
    if (got > kMaxFileBytes) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    return text;
}

// Firmware files end in a line break, some in NUL bytes.
std::string trim(std::string_view s) { return std::string(ascii::trim(s, std::string_view(" \t\n\r\0", 5))); }

std::optional<std::string> readTrimmed(const fs::path& path) {
    auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    std::string t = trim(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// Texts firmware writes where the maker filled in nothing; every such machine would share them.
bool isFirmwarePlaceholder(const std::string& value) {
    static const char* const kPlaceholders[] = {
        "to be filled by o.e.m.",
        "to be filled by oem",
        "default string",
        "not specified",
        "not applicable",
        "none",
        "n/a",
        "na",
        "system serial number",
        "system product name",
        "0",
        "0123456789",
        "123456789",
        "xxxxxxxxxxxx",
    };
    const std::string l = ascii::lowercased(value);
    for (const char* p : kPlaceholders) {
        if (l == p) return true;
    }
    return false;
}

std::optional<std::string> dmiText(const DeviceInfoSources& s, const char* name) {
    auto v = readTrimmed(fs::path(s.dmiDirectory) / name);
    if (!v || isFirmwarePlaceholder(*v)) return std::nullopt;
    return v;
}

// The value of KEY in a file of shell-style KEY=VALUE lines (os-release(5), machine-info(5)):
// the value may be in double or single quotes; backslash escapes in double quotes.
std::optional<std::string> shellStyleValue(const std::string& text, std::string_view key) {
    std::size_t at = 0;
    std::optional<std::string> found;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(std::string_view(text).substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || std::string_view(line).substr(0, eq) != key) continue;
        std::string_view raw = std::string_view(line).substr(eq + 1);
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            bool closed = false;
            for (std::size_t i = 1; i < raw.size(); ++i) {
                const char c = raw[i];
                if (c == quote) {
                    closed = true;
                    break;
                }
                if (quote == '"' && c == '\\' && i + 1 < raw.size()) value += raw[++i];
                else value += c;
            }
            if (!closed) continue;
        } else {
            value = std::string(raw);
        }
        found = value;  // the last assignment wins, as in a shell
    }
    return found;
}

// "12" -> "12.0.0", "22.04" -> "22.4.0", "12.5.1~rc" -> "12.5.1"; none without a leading number.
std::optional<std::string> threeNumbers(const std::string& text) {
    std::vector<long> parts;
    std::size_t i = 0;
    while (parts.size() < 3) {
        std::size_t start = i;
        long n = 0;
        while (i < text.size() && ascii::isDigit(text[i])) {
            if (n > (LONG_MAX - 9) / 10) return std::nullopt;
            n = n * 10 + (text[i] - '0');
            ++i;
        }
        if (i == start) break;
        parts.push_back(n);
        if (i < text.size() && text[i] == '.') ++i;
        else break;
    }
    if (parts.empty()) return std::nullopt;
    while (parts.size() < 3) parts.push_back(0);
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// A link name as the kernel allows it, so it can be joined to the sysfs path safely.
bool isInterfaceName(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0' || ascii::isSpace(c)) return false;
    }
    return true;
}

// "aa:bb:cc:dd:ee:ff" -> upper case; none for another form or the all-zero address.
std::optional<std::string> parseHardwareAddress(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    bool allZero = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else {
            if (!ascii::isHexDigit(c)) return std::nullopt;
            if (c != '0') allZero = false;
        }
    }
    if (allZero) return std::nullopt;
    return ascii::uppercased(text);
}

class LinuxDeviceInfo final : public DeviceInfo {
public:
    explicit LinuxDeviceInfo(DeviceInfoSources sources) : s_(std::move(sources)) {}

    std::optional<std::string> platformUUID() const override {
        if (auto dmi = readTrimmed(fs::path(s_.dmiDirectory) / "product_uuid")) {
            if (auto uuid = crypto::Uuid::parse(*dmi)) {
                crypto::Uuid::Bytes ones;
                ones.fill(0xFF);
                if (*uuid != crypto::Uuid() && *uuid != crypto::Uuid(ones))
                    return uuid->toString(crypto::HexCase::Upper);
            }
        }
        auto id = readTrimmed(s_.machineIdFile);
        if (!id || id->size() != 32) return std::nullopt;
        auto bytes = crypto::hexDecode(*id);
        if (!bytes) return std::nullopt;
        crypto::Uuid::Bytes b{};
        std::copy(bytes->begin(), bytes->end(), b.begin());
        if (crypto::Uuid(b) == crypto::Uuid()) return std::nullopt;
        return crypto::Uuid(b).toString(crypto::HexCase::Upper);
    }

    std::optional<std::string> serialNumber() const override { return dmiText(s_, "product_serial"); }

    std::optional<std::string> model() const override { return dmiText(s_, "product_name"); }

    std::optional<std::string> osVersion() const override {
        if (auto text = readSmallFile(s_.osReleaseFile)) {
            if (auto id = shellStyleValue(*text, "VERSION_ID")) {
                if (auto v = threeNumbers(*id)) return v;
            }
        }
        if (auto debian = readTrimmed(s_.debianVersionFile)) return threeNumbers(*debian);
        return std::nullopt;
    }

    std::string computerName() const override {
        if (auto text = readSmallFile(s_.machineInfoFile)) {
            if (auto pretty = shellStyleValue(*text, "PRETTY_HOSTNAME")) {
                std::string p = trim(*pretty);
                if (!p.empty()) return p;
            }
        }
        if (auto host = readTrimmed(s_.hostnameFile)) return *host;
        char buf[HOST_NAME_MAX + 1] = {};
        if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
        return "localhost";
    }

    std::optional<std::string> hardwareAddress(const std::optional<std::string>& interfaceName) const override {
        if (interfaceName) {
            std::error_code ec;
            if (!isInterfaceName(*interfaceName) || !fs::is_directory(fs::path(s_.netDirectory) / *interfaceName, ec)) {
                log::error("Error: if_nametoindex error");
                return std::nullopt;
            }
            auto text = readTrimmed(fs::path(s_.netDirectory) / *interfaceName / "address");
            auto address = text ? parseHardwareAddress(*text) : std::nullopt;
            if (!address) log::error("DeviceInfo: interface ", *interfaceName, " has no hardware address");
            return address;
        }

        std::optional<std::string> best;
        long bestIndex = LONG_MAX;
        std::error_code ec;
        for (fs::directory_iterator it(s_.netDirectory, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path link = it->path();
            if (!isInterfaceName(link.filename().string())) continue;
            if (readTrimmed(link / "type") != std::optional<std::string>("1")) continue;              // ARPHRD_ETHER
            if (readTrimmed(link / "addr_assign_type") != std::optional<std::string>("0")) continue;  // permanent
            std::error_code deviceError;
            if (!fs::exists(link / "device", deviceError)) continue;  // no hardware behind it
            auto indexText = readTrimmed(link / "ifindex");
            const auto parsedIndex = indexText ? ascii::parseDecimal<long>(*indexText) : std::nullopt;
            if (!parsedIndex) continue;
            const long index = *parsedIndex;
            auto addressText = readTrimmed(link / "address");
            auto address = addressText ? parseHardwareAddress(*addressText) : std::nullopt;
            if (!address || index >= bestIndex) continue;
            best = address;
            bestIndex = index;
        }
        if (!best) log::error("DeviceInfo: no Ethernet link with a permanent hardware address");
        return best;
    }

private:
    DeviceInfoSources s_;
};

}  // namespace

std::shared_ptr<DeviceInfo> DeviceInfo::create(DeviceInfoSources sources) {
    return std::make_shared<LinuxDeviceInfo>(std::move(sources));
}

}  // namespace kavlo
