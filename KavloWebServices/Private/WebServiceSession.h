#pragma once

// The XML client's login state: the server's session record, the records of the last login, how
// fresh the session is, whether a login is on its way, and the automatic re-login (three
// attempts, one after the other) when a call finds the session lapsed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KavloWebServices/Private/WebServiceContext.h"
#include "KavloWebServices/Shared/WSObject.h"
#include "KavloWebServices/Shared/WebServiceSessionDelegate.h"
#include "platform/net/URLSession.h"

namespace kws {

class KavloWebServices;
class WSRequest;

class WebServiceSession : public std::enable_shared_from_this<WebServiceSession> {
public:
    // A session is valid for this long after the last answer that refreshed it.
    static constexpr double kValiditySeconds = 900;
    static constexpr long kRefreshAttempts = 3;

    // The fields the one lock (WebServiceContext::lock) guards.
    struct State {
        WSObject wsSession;
        WSObject wsUser;
        WSObject wsClient;
        WSObject wsApi;
        bool isLoggedIn = false;
        bool isCurrentlyLoggingIn = false;
        std::optional<double> updatedAt;  // monotonic seconds of the clock
        bool autoLogin = false;
        bool isBeingRefreshed = false;
        long refreshSessionAttempts = 0;
        // Counts the callers' logins; calls held behind one carry its number.
        std::uint64_t loginGeneration = 0;
    };

    // Starts logged out, with one new empty record of each kind.
    static std::shared_ptr<WebServiceSession> sessionForWebservice(std::weak_ptr<WebServiceSessionDelegate> delegate,
                                                                   std::string clientKey,
                                                                   std::shared_ptr<WebServiceContext> context);
    WebServiceSession(std::weak_ptr<WebServiceSessionDelegate> delegate, std::string clientKey,
                      std::shared_ptr<WebServiceContext> context);
    ~WebServiceSession();

    // Valid: logged in, and refreshed at most 900 s ago (no refresh time counts as now).
    bool isValid() const;
    // Logout: forgets the records, the login and auto-login.
    void clear();
    // Starts a re-login unless one, or a login, is on its way; resets the attempts left to 3
    // either way.
    void refreshWithWebService(const std::shared_ptr<KavloWebServices>& webService);
    // After a caller's successful "login": no login is on its way any more; tells the delegate.
    void processPendingOperations();
    // Tells the delegate a caller's "login" has ended (the exchange), and, when it did not log
    // in, that the calls held behind it will not go out.
    void loginEnded(int status, const WSObjectDictionary& results, const kavlo::OptError& error, bool succeeded,
                    std::uint64_t generation);

    // Copies of the fields, each read under the lock.
    State state() const;
    WSObject wsSession() const { return state().wsSession; }
    bool isLoggedIn() const { return state().isLoggedIn; }
    bool isCurrentlyLoggingIn() const { return state().isCurrentlyLoggingIn; }
    bool isBeingRefreshed() const { return state().isBeingRefreshed; }
    bool autoLogin() const { return state().autoLogin; }
    void setAutoLogin(bool on);
    const std::string& clientKey() const { return clientKey_; }

    // The context's lock, named so the analysis sees it guards the fields.
    kavlo::Mutex& stateMutex() const RETURN_CAPABILITY(context_->lock) { return context_->lock; }
    // Under the context's lock only.
    State& stateLocked() REQUIRES(context_->lock) { return state_; }
    bool isValidLocked() const REQUIRES(context_->lock);
    void clearLocked() REQUIRES(context_->lock);

    const std::shared_ptr<WebServiceContext>& context() const { return context_; }

    // An error's full description: "Error Domain=D Code=C \"text\"".
    static std::string fullDescription(const kavlo::Error& error);

private:
    void startAttempt();
    void attemptEnded(std::optional<kavlo::URLResponse> response, kavlo::OptError error);
    void fail(const std::string& description);
    std::shared_ptr<WebServiceSessionDelegate> delegate() const { return delegate_.lock(); }

    std::weak_ptr<WebServiceSessionDelegate> delegate_;
    std::string clientKey_;
    std::shared_ptr<WebServiceContext> context_;
    State state_ GUARDED_BY(context_->lock);
    // Worker thread only.
    std::shared_ptr<WSRequest> refreshRequest_;
    std::shared_ptr<const kavlo::URLRequest> refreshHttpRequest_;
};

}  // namespace kws
