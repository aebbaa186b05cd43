#include "client/LoginArguments.h"

#include <fstream>
#include <iostream>
#include <iterator>

namespace kavlo::ui {

namespace {

std::optional<std::string> readPasswordLine(std::istream* input) {
    if (!input) return std::nullopt;
    std::string line;
    if (!std::getline(*input, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

LoginArguments parseArguments(const std::vector<std::string>& arguments, std::istream* passwordInput) {
    LoginArguments result;
    bool passwordRead = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The value is taken whatever it is; a flag at the end sets nothing.
        if (argument == "-u") {
            if (i + 1 < arguments.size()) result.userEmail = arguments[++i];
            continue;
        }
        if (argument == "-p") {
            if (i + 1 >= arguments.size()) continue;
            if (arguments[++i] != "-") {
                // The credential itself on the command line: refused, and an earlier one dropped.
                result.passwordOnCommandLine = true;
                result.userPassword.reset();
            } else if (!passwordRead) {
                passwordRead = true;
                result.userPassword = readPasswordLine(passwordInput);
            }
            continue;
        }
        result.userMappingArray.push_back(argument);
    }
    if (result.passwordOnCommandLine) result.userPassword.reset();
    return result;
}

LoginArguments parseArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parseArguments(arguments, &std::cin);
}

}  // namespace kavlo::ui
