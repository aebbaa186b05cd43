#pragma once

// The launcher over Qt: web pages through the desktop's opener (xdg-open), the product's programs
// as child processes with an argv and their standard input written, never through a shell, and
// only the desktop session's variables (and the product's settings) in their environment.

#include "apps/common/core/Launcher.h"

namespace kavlo::apps {

class QtLauncher : public Launcher {
public:
    bool openURL(const std::string& url) override;
    bool startProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::string& standardInput, std::function<void(bool ok)> finished = {}) override;
};

}  // namespace kavlo::apps
