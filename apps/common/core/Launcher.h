#pragma once

// Opening things outside the application: a web page in the user's browser, another of the
// product's programs. The Qt side implements it; screens and tests use this interface.

#include <string>
#include <vector>

namespace kavlo::apps {

class Launcher {
public:
    virtual ~Launcher() = default;
    // An http or https address; anything else is refused (false).
    virtual bool openURL(const std::string& url) = 0;
    // One of the product's programs by its installed path, with an argv (no shell), and what
    // it reads on standard input (a credential never goes on the command line).
    virtual bool startProgram(const std::string& path, const std::vector<std::string>& arguments,
                              const std::string& standardInput) = 0;
};

}  // namespace kavlo::apps
