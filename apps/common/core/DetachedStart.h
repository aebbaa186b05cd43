#pragma once

// Starts one of the product's programs so that it outlives this application at once: an argv (no
// shell), a few bytes on its standard input written and closed before this returns (a credential
// never goes on the command line), its output on this process's own, and only the desktop
// session's variables and the product's settings in its environment.

#include <string>
#include <vector>

namespace kavlo::apps {

// False when it could not be started (the reason is logged).
bool startDetached(const std::string& path, const std::vector<std::string>& arguments, const std::string& input);

}  // namespace kavlo::apps
