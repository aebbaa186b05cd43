// KavloSorvelNotifier: the older edition's filter state in the panel of every user's session.

#include <QtWidgets/QApplication>

#include <cstring>

#include "apps/common/qt/Fonts.h"
#include "apps/common/tray/TrayIcons.h"
#include "apps/notifier-sorvel/AppDelegate.h"
#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"

int main(int argc, char** argv) {
    kavlo::log::addConsoleSink();
    // "--popover": open the popover once the first reply is shown (as a click on the item would).
    bool openPopover = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--popover") == 0) openPopover = true;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kavlo Notifier"));
    QApplication::setDesktopFileName(QStringLiteral("kavlo-sorvel-notifier"));
    // Closing the popover never ends the agent.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(kavlo::apps::kavloRegularFontForSize14());
    kavlo::apps::loadTrayImages();

    kavlo::sorvel::AppDelegate delegate(kavlo::Deployment::forApplications(), openPopover);
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
