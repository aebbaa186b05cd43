// The yardstick of the lock's start-up benchmark: the plainest full-screen Qt window, frameless
// and on top like the lock, on the primary screen only; started the same way as the lock.

#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window(nullptr,
                   Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint);
    window.setObjectName(QStringLiteral("MinimalFullScreenWindow"));
    window.setGeometry(QGuiApplication::primaryScreen()->geometry());
    window.show();
    return QApplication::exec();
}
