// kavlo-admin ACTION [PACKAGE-PATH]: see AdminHelper.h.

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "apps/helper/AdminHelper.h"

extern char** environ;

int main(int argc, char** argv) {
    using namespace kavlo::admin;
    if (::geteuid() != 0) {
        std::cerr << "kavlo-admin: must run as root (through pkexec)" << std::endl;
        return kRefused;
    }
    std::map<std::string, std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) environment.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string refusal;
    auto options = AdminOptions::fromEnvironment(environment, self.parent_path(), refusal);
    if (!options) {
        std::cerr << "kavlo-admin: " << refusal << std::endl;
        return kRefused;
    }
    AdminHelper helper(std::move(*options), std::cout, std::cerr);
    return helper.run(std::vector<std::string>(argv + 1, argv + argc));
}
