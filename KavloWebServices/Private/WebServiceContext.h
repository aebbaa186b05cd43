#pragma once

// What the parts of one client instance share: its worker thread, the caller's executor for the
// send timers, the clock, the HTTP session, the notification center, the formatter settings, and
// the one lock that guards the pending queue and the session's flags.

#include <memory>
#include <mutex>

#include "KavloWebServices/Private/WSDataFormatter.h"
#include "KavloWebServices/Shared/WSNotificationCenter.h"
#include "platform/base/Mutex.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSession.h"

namespace kws {

struct WebServiceContext {
    kavlo::DispatchQueuePtr worker;     // "WebServiceThread"
    kavlo::ExecutorPtr callerExecutor;  // where the 0.1 s send timers fire
    kavlo::ClockPtr clock;
    std::shared_ptr<kavlo::URLSession> urlSession;
    std::shared_ptr<WSNotificationCenter> notificationCenter;
    WSFormatSettings formatSettings;
    int dataFormat = 0;
    kavlo::Mutex lock;
};

}  // namespace kws
