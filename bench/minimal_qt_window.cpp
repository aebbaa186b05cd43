// The yardstick of the start-up benchmark: the smallest Qt Widgets program with one window and
// the same test hook, started the same way as the control application.

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include "apps/common/qt/TestHook.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel window(QStringLiteral("Hello"));
    window.setObjectName(QStringLiteral("MinimalWindow"));
    window.resize(960, 620);
    auto hook = kavlo::apps::TestHook::fromEnvironment(&window, [] { return QStringLiteral("MinimalWindow"); });
    window.show();
    return QApplication::exec();
}
