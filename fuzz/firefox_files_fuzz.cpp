// A Firefox profiles.ini and a certutil listing as a child's home and certutil (run as the
// child) hand them to the installer: any bytes, split at the first NUL byte into the two texts.
// Every profile folder named stays below the profiles folder or the root and never climbs out
// with ".."; every nickname is one line's, without the blanks around it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/KavloService/Proxy/TLS/FirefoxProfileFiles.h"

namespace {

bool below(const std::filesystem::path& p, const std::filesystem::path& folder) {
    auto [mismatch, _] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return mismatch == folder.end();
}

bool climbs(const std::filesystem::path& p) {
    return std::any_of(p.begin(), p.end(), [](const std::filesystem::path& part) { return part == ".."; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kavlo::Deployment deployment{{"KAVLO_ROOT", "/fuzz/root"}};
    static const std::filesystem::path profiles = "/fuzz/root/home/child/.mozilla/firefox";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view ini = input.substr(0, nul);
    const std::string_view listing = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

    for (const auto& folder : kavlo::firefoxfiles::profilesInIni(ini, profiles, deployment)) {
        if (climbs(folder) || !below(folder, deployment.root())) std::abort();
    }
    for (const auto& nickname : kavlo::firefoxfiles::nicknamesInListing(listing)) {
        if (nickname.empty() || nickname.find('\n') != std::string::npos) std::abort();
        if (nickname.front() == ' ' || nickname.front() == '\t' || nickname.back() == ' ' || nickname.back() == '\t') {
            std::abort();
        }
    }
    return 0;
}
