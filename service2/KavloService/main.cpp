// KavloService: the older edition's filtering service. Runs as root in the foreground (systemd
// Type=notify), never forks, takes no arguments; its settings come from the environment.

#include "service/KavloService/ServiceMain.h"
#include "service2/KavloService/SorvelEdition.h"

int main(int argc, char** argv) {
    (void)argv;
    return kavlo::runService(argc, "KavloService", kavlo::SorvelEdition::edition());
}
