#pragma once

// The responder of the local control port (60440): one per TCP connection, for the connection's
// whole life. Each request names one control command (the last path component of its target,
// lower-cased) and carries its parameters as a property list {"request": params}; each gets one
// reply, a property list {"response": ...} with status 200, or {"response": {"error": E}} with
// status 500. Requests that cannot be answered safely are closed without a reply. Each refused
// request is logged once, with the peer's user and the reason.
//
// A connection begins with "initialize". Per connection the responder keeps a request counter and
// the login token issued on it: a token is valid only on the connection that issued it.
//
// A web page in a child's browser must never drive this port, so a request that carries an
// Origin, Referer or Sec-Fetch-* field, or names a host other than localhost, 127.0.0.1 or [::1]
// (Host field or absolute target), is closed without a reply.
//
// All work runs on the response queue (the connection's strand). Handlers that wait on another
// component hand the work to that component's queue and reply from its completion, which hops
// back onto the response queue before anything is written.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/HTTPMessage.h"
#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "service/KavloService/Host/ControlCommandSet.h"
#include "service/KavloService/Host/HTTPUIResponseContext.h"
#include "service/KavloService/Proxy/Connections/HTTPResponse.h"

namespace kavlo {

class KavloUser;

class HTTPUIResponse : public HTTPResponse {
public:
    // The completion of a command: a reply dictionary or an error. Called once, on any queue.
    using Completion = std::function<void(std::optional<Dictionary> reply, OptError error)>;
    using Command = ControlCommandSet::Command;

    // The interface's own errors, in the plain domain "Kavlo" and without user info.
    static constexpr const char* kInterfaceErrorDomain = "Kavlo";
    static constexpr const char* kInterfaceErrorMessage = "UI Interface Error";
    static constexpr std::int64_t kMalformedRequest = 200;
    static constexpr std::int64_t kTokenRefused = 202;
    // Seconds a login token's lapse lies ahead of its issue or its last renewal.
    static constexpr double kLoginTokenLapse = 900;

    using Context = HTTPUIResponseContext;

    // Without a context (a listener configured with one of another class gives none) every
    // component counts as absent.
    HTTPUIResponse(const HTTPMessage& request, HTTPResponseDelegateRef delegate, ExecutorPtr responseQueue,
                   HTTPUIResponseContextPtr responseContext);
    ~HTTPUIResponse() override;

    // Serves the connection's first request (on the response queue).
    void start() override;
    void resetWithNewRequest(const HTTPMessage& request) override;
    void appendRequestData(const Data& bytes) override;
    void cleanup() override;

    // The newer edition's commands, in the order names are compared.
    static ControlCommandSetPtr newerCommandSet();
    // The handler of a command both editions share (the newer set's), for another edition's set.
    static ControlCommandSet::Handler sharedHandler(std::string_view name);
    // The newer set's index for a name (already lower-cased), or -1.
    static int commandIndexForName(std::string_view name);
    // The set this responder serves (its context's, else the newer one).
    const ControlCommandSet& commandSet() const { return *commandSet_; }
    // The name a request gives: its target's last path component, without query, lower-cased.
    static std::string commandNameForRequest(const HTTPMessage& request);
    // Whether the request may come from a web page (see above): such a request is closed.
    static bool isRequestFromOutside(const HTTPMessage& request);

    // A switch parameter's truth value: a boolean as it is; a number when not 0; a text when,
    // after leading white space, a sign and leading zeros, it starts with Y, y, T, t or 1 to 9;
    // anything else (and absent) false.
    static bool switchValue(const Value* value);
    // Decimal text as a signed 64-bit integer: leading white space and a sign allowed, reading
    // stops at the first other character; none without digits or outside the range.
    static std::optional<std::int64_t> decimalIntegerFromText(std::string_view text);
    // Trims spaces and tabs (the Unicode space separators and U+0009) from both ends.
    static std::string_view trimSpacesAndTabs(std::string_view text);

    // The failure reply's body and header.
    static Data responseBodyForError(const Error& error);
    static Data responseHeaderForError(const Error& error, const Data& body);
    static Error interfaceError(std::int64_t code);
    // The newer edition's status reply, from the redirector's status (lastError, 0 without one).
    static Dictionary statusReply(const HTTPUIResponseContext& context, const Dictionary* params,
                                  std::int64_t driverLastError);
    // The newer edition's reply of a successful sign-in.
    static Dictionary signInReply(const KavloUser& user, const std::string& token, bool firstLogin);
    // A new login token: 128 random bits as 32 upper-case hexadecimal digits.
    static std::string newLoginToken();

    // --- Per-connection state ---------------------------------------------------------------
    // Response queue only.
    const HTTPMessage& currentRequest() const { return currentRequest_; }
    std::int64_t hashCounter() const { return hashCounter_; }
    // Any thread. Setting the token is also how the sign-in commands will hand one out.
    std::optional<std::string> loginToken() const;
    void setLoginToken(std::optional<std::string> token);
    AbsoluteTime loginTokenExpiry() const;
    void setLoginTokenExpiry(AbsoluteTime expiry);
    // Issues a new token on this connection with its lapse from now; returns it.
    std::string issueLoginToken();

    const HTTPUIResponseContextPtr& context() const { return context_; }
    const ExecutorPtr& uiResponseQueue() const { return uiResponseQueue_; }

private:
    std::weak_ptr<HTTPUIResponse> weakSelf();

    void startResponse();
    void takeNewRequest(const HTTPMessage& request);
    void takeRequestData(const Data& bytes);
    int commandForCurrentRequest() const;
    void executeRequestAndSendResponse();
    bool validateHashForParams(const Dictionary& params);
    bool validateLoginTokenForParams(const Dictionary& params);
    Completion makeCompletion(int commandIndex);
    const Command* commandByIndex(int index) const { return commandSet_->commandForIndex(index); }
    void complete(std::uint64_t sequence, int commandIndex, std::optional<Dictionary> reply, OptError error);
    void sendResponseParams(const Dictionary& reply);
    void sendResponseForError(const Error& error);
    void closeConnection();
    // One log line per refused request: the peer's user and why, never the body or a token.
    void logRefusal(std::string_view reason) const;
    void refuseAndClose(std::string_view reason);

    // Handlers (UICommands*.cpp).
    void initializeCommandWithParams(const Dictionary* params, Completion completion);
    void loginCommandWithParams(const Dictionary* params, Completion completion);
    void firstLoginCommandWithParams(const Dictionary* params, Completion completion);
    void migrateLoginCommandWithParams(const Dictionary* params, Completion completion);
    void registerDeviceCommandWithParams(const Dictionary* params, Completion completion);
    void mapCommandWithParams(const Dictionary* params, Completion completion);
    void statusCommandWithParams(const Dictionary* params, Completion completion);
    void keepaliveCommandWithParams(const Dictionary* params, Completion completion);
    void syncCommandWithParams(const Dictionary* params, Completion completion);
    void updateCheckCommandWithParams(const Dictionary* params, Completion completion);
    void setNotifierIconCommandWithParams(const Dictionary* params, Completion completion);
    void setAutoCheckCommandWithParams(const Dictionary* params, Completion completion);
    void setAutoDownloadCommandWithParams(const Dictionary* params, Completion completion);
    void uninstallKavloCommandWithParams(const Dictionary* params, Completion completion);
    void sendDiagnosticsCommandWithParams(const Dictionary* params, Completion completion);
    void useStagingCommandWithParams(const Dictionary* params, Completion completion);
    void openDashboardCommandWithParams(const Dictionary* params, Completion completion);
    void setParentModeWithParams(const Dictionary* params, Completion completion);
    void forgotPasswordWithParams(const Dictionary* params, Completion completion);
    void addChildWithParams(const Dictionary* params, Completion completion);
    void requestGraceTimeWithParams(const Dictionary* params, Completion completion);
    void getDashboardURLWithParams(const Dictionary* params, Completion completion);
    // The three sign-in commands (UICommandsSignIn.cpp).
    void signInCommand(int kind, const Dictionary* params, Completion completion);
    // The uid a request names is the caller's own (its peer's), or the request carries this
    // connection's login token (UICommandsRequests.cpp).
    bool mayActForUid(const Dictionary& params, std::int64_t uid);
    // The uid check, then the dashboard address of the uid's child; `reply` shapes the answer
    // (none: 204 once the address is refreshed).
    void refreshDashboardURLForParams(const Dictionary& params, Completion completion,
                                      std::function<Dictionary(const std::optional<std::string>&)> reply);

    static void notAvailable(Completion& completion);

    const ExecutorPtr uiResponseQueue_;
    const HTTPUIResponseContextPtr context_;
    const ControlCommandSetPtr commandSet_;

    // Response queue only.
    HTTPMessage currentRequest_;
    std::optional<Data> requestData_;
    std::uint64_t requestDataSize_ = 0;
    std::int64_t hashCounter_ = 0;
    // Counts requests; a completion answers only the request it was made for.
    std::uint64_t requestSequence_ = 0;
    bool awaitingReply_ = false;
    bool closed_ = false;

    mutable Mutex tokenMutex_;
    std::optional<std::string> loginToken_ GUARDED_BY(tokenMutex_);
    AbsoluteTime loginTokenExpiry_ GUARDED_BY(tokenMutex_) = 0;
};

}  // namespace kavlo
