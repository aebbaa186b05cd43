#pragma once

// The hand-over arguments with which the older control application may start the newer one:
// "-u" e-mail, "-p" password hash, then pairs of account UUID and child profile identifier.

#include <optional>
#include <string>
#include <vector>

namespace kavlo::ui {

struct LoginArguments {
    std::optional<std::string> userEmail;     // "-u"
    std::optional<std::string> userPassword;  // "-p": the hash the login commands take
    // Every other argument in order, unpaired ones included.
    std::vector<std::string> userMappingArray;
};

// From an argument list whose first element is the program path.
LoginArguments parseArguments(const std::vector<std::string>& arguments);
// From this process's command line.
LoginArguments parseArguments();

}  // namespace kavlo::ui
