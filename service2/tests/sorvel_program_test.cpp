// The older service program as built: its dynamic section names the XML client library and no
// REST library, while the newer program's names both (so the look is not at the wrong file).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "platform/process/Process.h"

namespace kavlo {
namespace {

namespace fs = std::filesystem;

// The NEEDED entries of `program`, from readelf -d, without their version suffix.
std::set<std::string> neededLibraries(const fs::path& program, std::string* failure) {
    ProcessOptions o;
    o.program = "/usr/bin/readelf";
    o.arguments = {"-d", program.string()};
    o.timeoutSeconds = 60;
    const ProcessResult result = Process::runSync(o);
    if (!result.succeeded()) {
        *failure = result.standardError;
        return {};
    }
    std::set<std::string> needed;
    std::istringstream lines(result.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const auto open = line.find('[');
        const auto close = line.find(']', open);
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = line.substr(open + 1, close - open - 1);
        if (auto so = name.find(".so"); so != std::string::npos) name.resize(so);
        needed.insert(name);
    }
    return needed;
}

TEST(SorvelProgram, LinksTheXMLClientAndNoRESTLibrary) {
    const char* binary = std::getenv("KAVLO_BINARY_DIR");
    ASSERT_TRUE(binary) << "KAVLO_BINARY_DIR is not set";
    std::string failure;
    const auto older = neededLibraries(fs::path(binary) / "service/KavloService", &failure);
    ASSERT_FALSE(older.empty()) << failure;
    EXPECT_TRUE(older.count("libKavloWebServices"));
    EXPECT_FALSE(older.count("libZoltManager"));
    const auto newer = neededLibraries(fs::path(binary) / "service/KavloDravikService", &failure);
    ASSERT_FALSE(newer.empty()) << failure;
    EXPECT_TRUE(newer.count("libZoltManager"));
    EXPECT_TRUE(newer.count("libKavloWebServices"));
}

}  // namespace
}  // namespace kavlo
