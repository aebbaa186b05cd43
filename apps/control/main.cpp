// Kavlo-For-Mac: the parent's setup and control application.

#include <QtWidgets/QApplication>

#include <iostream>
#include <string>
#include <vector>

#include "apps/common/qt/Fonts.h"
#include "apps/control/ControlShell.h"
#include "client/LoginArguments.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    kavlo::log::addConsoleSink();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kavlo For Mac"));
    QApplication::setDesktopFileName(QStringLiteral("com.kavlo.KavloForMac"));
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::setFont(kavlo::apps::kavloRegularFontForSize14());

    // apps.env and the user's own KAVLO_* variables; never the service's root-only settings.
    const kavlo::Deployment deployment = kavlo::Deployment::forApplications();
    // A hand-over's password hash comes on standard input ("-p -"), never on the command line.
    kavlo::ui::LoginArguments launch = kavlo::ui::parseArguments(arguments, &std::cin);
    if (launch.passwordOnCommandLine) kavlo::log::error(kavlo::ui::kPasswordOnCommandLineMessage);
    kavlo::control::ControlShell shell(deployment, std::move(launch));
    shell.start();
    return QApplication::exec();
}
