#pragma once

// The hand-over arguments with which the older control application may start the newer one:
// "-u" e-mail, "-p -" (the password hash on standard input), then pairs of account UUID and
// child profile identifier.

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::ui {

struct LoginArguments {
    std::optional<std::string> userEmail;     // "-u"
    std::optional<std::string> userPassword;  // "-p -": the hash the login commands take
    // Every other argument in order, unpaired ones included.
    std::vector<std::string> userMappingArray;
    // "-p" was given the hash itself, which every local user can read in the process list: it
    // is not used (userPassword stays none), and the application says so.
    bool passwordOnCommandLine = false;
};

// What an application shows when passwordOnCommandLine is set.
inline constexpr const char* kPasswordOnCommandLineMessage =
    "The password hash was given on the command line and is not used: start with \"-p -\" and write it to "
    "standard input.";

// From an argument list whose first element is the program path. "-p -" reads the hash from the
// first line of `passwordInput` (once; none without a stream or when the line is empty).
LoginArguments parseArguments(const std::vector<std::string>& arguments, std::istream* passwordInput = nullptr);
// From this process's command line, the hash from standard input.
LoginArguments parseArguments();

}  // namespace kavlo::ui
