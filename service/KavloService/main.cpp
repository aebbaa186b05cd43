// KavloDravikService: the newer edition's filtering service. Runs as root in the foreground
// (systemd Type=notify), never forks, takes no arguments; its settings come from the environment.

#include "service/KavloService/KavloService.h"
#include "service/KavloService/ServiceMain.h"

int main(int argc, char** argv) {
    (void)argv;
    return kavlo::runService(argc, "KavloDravikService", kavlo::KavloService::dravikEdition());
}
