#pragma once

// The Qt GUI thread as an Executor: what the control client, the bus bridge and the workers post
// runs on the event loop of `context`'s thread (the application object's by default). Tasks
// posted after the context is gone are dropped.

#include <QtCore/QPointer>

#include "platform/dispatch/Executor.h"

class QObject;

namespace kavlo::apps {

class QtMainExecutor : public Executor {
public:
    // Null: the application object.
    explicit QtMainExecutor(QObject* context = nullptr);

    void post(Task task) override;
    void postAfter(std::chrono::nanoseconds delay, Task task) override;
    bool isCurrent() const override;

private:
    QPointer<QObject> context_;
};

}  // namespace kavlo::apps
