#pragma once

// The one body of both editions' programs: checks the deployment and its secrets, takes the
// sockets systemd passed, builds and starts the service of `edition`, tells systemd it is ready,
// runs the main queue until SIGTERM or SIGINT, then writes the store and stops (removing the
// redirect rules unless systemd restarts the unit). Returns the exit status.

#include "service/KavloService/Host/Edition.h"

namespace kavlo {

int runService(int argc, const char* program, Edition edition);

}  // namespace kavlo
