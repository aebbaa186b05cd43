#include "client/LoginArguments.h"

#include <fstream>
#include <iterator>

namespace kavlo::ui {

LoginArguments parseArguments(const std::vector<std::string>& arguments) {
    LoginArguments result;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "-u" || argument == "-p") {
            // The value is taken whatever it is; a flag at the end sets nothing.
            if (i + 1 < arguments.size()) (argument == "-u" ? result.userEmail : result.userPassword) = arguments[++i];
            continue;
        }
        result.userMappingArray.push_back(argument);
    }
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
    return parseArguments(arguments);
}

}  // namespace kavlo::ui
