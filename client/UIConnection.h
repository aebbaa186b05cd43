#pragma once

// The client of the service's local control port. One TCP connection per object: every
// connection starts with "initialize", commands wait in a queue and go out one at a time, a
// timer queues "keepalive" every 30 s, the login token of the login replies is held and added to
// later commands, and when the connection ends every queued command fails with code 8. A closed
// object never connects again: its owner makes a new one.
//
// All state lives on the private serial queue "UIConnectionQueue"; the calls hand their work to it
// and return at once, so the caller's thread (a GUI thread) never waits for it. Completions run
// on the main queue (Options::mainQueue), the delegate's call on the delegate queue.
//
// Before anything is sent, the listening end must be a socket of the expected owner (root): on
// an unprivileged port any user could otherwise listen in the service's place and collect the
// parent's e-mail and password hash.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "client/UICommandTable.h"
#include "client/UIConnectionContext.h"
#include "client/UIErrors.h"
#include "common/HTTPMessage.h"
#include "platform/base/Mutex.h"
#include "platform/deployment/Deployment.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"
#include "platform/net/AsyncSocket.h"

namespace kavlo::ui {

class UIConnection;

class UIConnectionDelegate {
public:
    virtual ~UIConnectionDelegate() = default;
    // The connection failed to open or has ended.
    virtual void didCloseUIConnection(const std::shared_ptr<UIConnection>& connection) = 0;
};

// The setting that holds the "hash" field's placeholder; it has no default.
inline constexpr const char* kUIHashPlaceholderSetting = Deployment::kUIHashPlaceholder;

// Where the service's control port is.
inline constexpr const char* kDefaultControlHost = "localhost";
inline constexpr std::int64_t kDefaultControlPort = 60440;

// How a UIConnection is made.
struct UIConnectionOptions {
    // The application's command table.
    const UICommandTable* commands = &UICommandTable::kavloForMac();
    // The "hash" field's value; none: every command that carries it fails with code 5.
    std::optional<std::string> hashPlaceholder;
    // Where completions run (and delegate calls when no delegate queue is given); null:
    // the process's main queue.
    ExecutorPtr mainQueue;
    // Time-outs and the keep-alive timer; null: the system clock.
    ClockPtr clock;
    // Null: the shared socket pool.
    IoContextPtr ioContext;
    // The uid whose socket must serve the port; none: not checked (tests of fake services
    // pass their own uid instead).
    std::optional<uid_t> expectedServiceOwner = 0;

    // The placeholder from the deployment settings (KAVLO_UI_HASH_PLACEHOLDER; a value starting
    // with REPLACE-ME counts as none).
    static UIConnectionOptions fromDeployment(const Deployment& deployment);
};

class UIConnection : public AsyncSocketDelegate, public std::enable_shared_from_this<UIConnection> {
public:
    static constexpr double kTimeout = 60;
    static constexpr double kKeepAliveInterval = 30;
    static constexpr std::size_t kMaxHeader = 4096;
    static constexpr std::uint64_t kMaxBody = 1048576;
    static constexpr long kWriteTag = 0;
    static constexpr long kHeaderTag = 100;
    static constexpr long kBodyTag = 200;

    using Options = UIConnectionOptions;

    // Starts connecting on "UIConnectionQueue" and returns at once. `delegateQueue` null: the main queue.
    static std::shared_ptr<UIConnection> initWithHostName(std::string host, std::int64_t port,
                                                          std::weak_ptr<UIConnectionDelegate> delegate,
                                                          ExecutorPtr delegateQueue, Options options = {});
    // Commands still queued fail with code 8.
    ~UIConnection() override;
    UIConnection(const UIConnection&) = delete;
    UIConnection& operator=(const UIConnection&) = delete;

    // Queues a command (index in the application's table) and returns at once. The completion
    // runs once, on the main queue: with the reply, or with a client error (a local check
    // failed, no request could be built, code 2 when the port is not the service's, or code 8
    // when the connection ended first).
    void sendCommand(int command, std::optional<Dictionary> params, UICompletion completion);

    // The request for a command, or none (index outside the table, no "hash" value).
    // "UIConnectionQueue" only (it reads the held token).
    std::optional<HTTPMessage> requestWithUICommand(int command, const std::optional<Dictionary>& params) const;
    // The "hash" field's value: the placeholder, the same for every address.
    std::optional<std::string> computeHashForURL(const URL& url) const;

    const std::string& server() const { return server_; }
    std::int64_t serverPort() const { return serverPort_; }
    const UICommandTable& commands() const { return *options_.commands; }
    // -1 until an "initialize" reply gave a code; then that code.
    std::int64_t hashCount() const;
    // The token of the last login reply that carried one; never cleared.
    std::optional<std::string> loginToken() const;
    bool isClosed() const;

    // Socket events (on "UIConnectionQueue").
    void socketDidConnectToHost(AsyncSocket& socket, const std::string& host, std::uint16_t port) override;
    void socketDidWriteDataWithTag(AsyncSocket& socket, long tag) override;
    void socketDidReadData(AsyncSocket& socket, Data data, long tag) override;
    void socketDidDisconnect(AsyncSocket& socket, const OptError& error) override;

private:
    UIConnection(std::string host, std::int64_t port, std::weak_ptr<UIConnectionDelegate> delegate,
                 ExecutorPtr delegateQueue, Options options);

    void startConnection();
    void queueCommand(int command, std::optional<Dictionary> params, UICompletion completion);
    void dequeueNextCommand();
    void incomingHeaderData(const Data& data);
    void incomingBodyData(const Data& data);
    void handleReply();
    void scheduleKeepAliveCommand();
    void keepAliveFired();
    // Whether the listening end of the connected socket belongs to the expected owner.
    bool servedByExpectedOwner() const;
    // Every queued command fails with `code`.
    void disconnectAndCleanup(std::int64_t code = uierror::kConnectionClosed);
    void complete(UICompletion completion, std::optional<Dictionary> response, OptError error) const;

    const std::string server_;
    const std::int64_t serverPort_;
    const std::weak_ptr<UIConnectionDelegate> delegate_;
    Options options_;
    DispatchQueuePtr uiConnectionQueue_;
    ExecutorPtr uiDelegateQueue_;

    // "UIConnectionQueue" only.
    AsyncSocketPtr socket_;
    std::unique_ptr<DispatchTimer> keepAliveTimer_;
    std::deque<std::shared_ptr<UIConnectionContext>> reqests_;
    std::optional<HTTPMessage> responseHeader_;
    std::size_t responseHeaderRead_ = 0;
    std::uint64_t responseDataSize_ = 0;
    std::uint64_t responseDataRead_ = 0;
    std::optional<Data> responseData_;
    bool commandInProgress_ = false;
    bool closed_ = false;

    // Read from any thread.
    mutable Mutex stateMutex_;
    std::int64_t hashCount_ GUARDED_BY(stateMutex_) = -1;
    std::optional<std::string> loginToken_ GUARDED_BY(stateMutex_);
    bool closedForGood_ GUARDED_BY(stateMutex_) = false;
};

}  // namespace kavlo::ui
