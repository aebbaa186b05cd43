#include "apps/common/qt/QtMainExecutor.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>

namespace kavlo::apps {

QtMainExecutor::QtMainExecutor(QObject* context) : context_(context ? context : QCoreApplication::instance()) {}

void QtMainExecutor::post(Task task) {
    QObject* context = context_.data();
    if (!context) return;
    QMetaObject::invokeMethod(
        context, [task = std::move(task)] { runTaskGuarded(task, "QtMainExecutor"); }, Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(std::chrono::nanoseconds delay, Task task) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    // The timer is made on the GUI thread, which owns it and runs it.
    post([context = context_, ms, task = std::move(task)]() mutable {
        if (!context) return;
        QTimer::singleShot(static_cast<int>(ms), context.data(),
                           [task = std::move(task)] { runTaskGuarded(task, "QtMainExecutor"); });
    });
}

bool QtMainExecutor::isCurrent() const {
    QObject* context = context_.data();
    return context && QThread::currentThread() == context->thread();
}

}  // namespace kavlo::apps
