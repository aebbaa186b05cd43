// Kavlo-For-Mac: the parent's setup and control application.

#include <QtWidgets/QApplication>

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

    const kavlo::Deployment deployment = kavlo::Deployment::fromEnvironment();
    kavlo::control::ControlShell shell(deployment, kavlo::ui::parseArguments(arguments));
    shell.start();
    return QApplication::exec();
}
