// KavloSorvel-For-Mac: the older edition's setup and control application.

#include <QtWidgets/QApplication>

#include <iostream>
#include <string>
#include <vector>

#include "apps/common/qt/Fonts.h"
#include "apps/control-sorvel/KavloUIViewController.h"
#include "client/LoginArguments.h"
#include "client/SorvelUIInterface.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    kavlo::log::addConsoleSink();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kavlo For Mac"));
    QApplication::setDesktopFileName(QStringLiteral("com.kavlo.KavloSorvelForMac"));
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::setFont(kavlo::apps::kavloRegularFontForSize14());

    const kavlo::Deployment deployment = kavlo::Deployment::forApplications();
    // The hash of an automatic sign-in comes on standard input ("-p -"), never on the command line.
    kavlo::ui::sorvel::LoginArguments launch = kavlo::ui::sorvel::parseArguments(arguments, &std::cin);
    if (launch.passwordOnCommandLine) kavlo::log::error(kavlo::ui::kPasswordOnCommandLineMessage);
    kavlo::sorvel::KavloUIViewController window(deployment, std::move(launch));
    window.start();
    return QApplication::exec();
}
