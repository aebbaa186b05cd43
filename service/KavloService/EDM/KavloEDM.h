#pragma once

// The device-management client: enrolment from a profile URL, the client identity it carries,
// check-in (Authenticate, TokenUpdate), the Idle polling loop whose replies bring commands, the
// configuration profiles the server installs, and check-out. One exchange at a time over
// HTTPExchange, TLS with the client identity and the server fully verified.
//
// State lives on the serial "edmTaskQueue"; completions run on "edmCallbackQueue". The identity
// bundle and its password are kept in the secure store only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/URL.h"
#include "platform/base/Error.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/tls/Certificate.h"
#include "service/KavloService/Base/HTTPExchange.h"
#include "service/KavloService/Base/SyncProtocol.h"
#include "service/KavloService/EDM/EDMProfile.h"

namespace kavlo {

class KavloDevice;
class PersistentData;
class TlsSettings;

// The service's side of the device-management reports; all run on the client's task queue.
class EDMProtocol {
public:
    virtual ~EDMProtocol() = default;
    virtual void didReceiveScreenTimeConfiguration(const Value& configuration, const std::string& identifier) = 0;
    virtual void didReceiveScreenTimeOverridesConfiguration(const Dictionary& configuration,
                                                            const std::string& identifier) = 0;
    virtual void didRemoveScreenTimeConfiguration(const Value& configuration, const std::string& identifier) = 0;
    virtual void didRemoveScreenTimeOverridesConfiguration(const Dictionary& configuration,
                                                           const std::string& identifier) = 0;
    virtual void didReceiveForceSyncNotification() = 0;
};

// Imports a PKCS#12 identity under a name; none when it cannot be opened. The service wires the
// certificate store's import; without one the bundle is opened in memory.
using EDMIdentityImport = std::function<std::optional<tls::Pkcs12Contents>(const std::string& name, const Data& bundle,
                                                                           const std::string& password)>;

struct KavloEDMOptions {
    ClockPtr clock;          // null: the system clock
    IoContextPtr ioContext;  // null: the shared pool
    std::string caFile;      // extra trust anchors for the server's chain
    EDMIdentityImport importIdentity;
};

class KavloEDM : public SyncProtocol, public std::enable_shared_from_this<KavloEDM> {
public:
    using Completion = std::function<void(OptError error)>;
    using ReplyCompletion = std::function<void(std::optional<Value> reply, OptError error)>;

    enum Kind : int { kIdle = 1, kAuthenticate = 2, kTokenUpdate = 3, kCheckOut = 10 };

    static constexpr const char* kParamsKey = "EDM_PARAMS_KEY";
    static constexpr const char* kIdentityName = "MDMCERT";
    static constexpr std::uint64_t kMaxProfileBytes = 1024 * 1024;
    static constexpr std::uint64_t kMaxReplyBytes = 8 * 1024 * 1024;
    static constexpr std::size_t kFirstBodyRead = 524288;
    // The last step-down flag: a handshake failure there ends the exchange (never below TLS 1.2).
    static constexpr int kLastVersionFlag = 1;

    static std::shared_ptr<KavloEDM> create(std::shared_ptr<KavloDevice> device, std::shared_ptr<PersistentData> store,
                                            std::weak_ptr<EDMProtocol> delegate, KavloEDMOptions options = {});
    ~KavloEDM() override;
    KavloEDM(const KavloEDM&) = delete;
    KavloEDM& operator=(const KavloEDM&) = delete;

    bool isCheckinDone();
    bool hasClientIdentity();
    std::optional<URL> serverURL();
    int sslVersionFlag();

    // Enrolment: reset, fetch the profile, take the identity and the server URL, import.
    void setupWithProfileURLString(const std::string& url, Completion completion);
    void checkinWithCompletionHandler(Completion completion);
    void checkOut();
    void resetKavloEDM();
    void persistData();

    void sendCommand(int kind, std::optional<Dictionary> params, ReplyCompletion completion);
    void sendAuthenticateCommand(ReplyCompletion completion);
    void sendTokenUpdateCommand(ReplyCompletion completion);
    void sendIdleCommand(ReplyCompletion completion);
    void sendCheckoutCommand(ReplyCompletion completion);

    void startWaitingForCommands();
    void stopWaitingForCommands();
    void waitForCommandsFromEDM();

    void replayProfiles();
    // The "ProfileList" entries.
    Array arrayFromEDMProfiles();
    Array arrayOfDictionaryFromEDMProfiles();

    // SyncProtocol
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

    // The request bytes of one message: HTTP/1.0 PUT to "/", the bare host, the XML body.
    static std::optional<Data> dataWithParams(const std::string& host, const std::optional<Dictionary>& params);

    // The step of the disconnect table an ended exchange takes.
    enum class Ending { kStepDown, kUnableToConnect, kDisconnectedWithError, kBadHeader, kOther };
    static Ending classify(const HTTPExchangeResult& result, int versionFlag);

    const std::shared_ptr<DispatchQueue>& taskQueue() const { return taskQueue_; }
    const std::shared_ptr<DispatchQueue>& callbackQueue() const { return callbackQueue_; }

private:
    struct Context {
        int kind = 0;
        Data request;
        ReplyCompletion completion;
    };

    KavloEDM(std::shared_ptr<KavloDevice> device, std::shared_ptr<PersistentData> store,
             std::weak_ptr<EDMProtocol> delegate, KavloEDMOptions options);
    void restore();
    std::optional<tls::Pkcs12Contents> importIdentity(const Data& bundle, const std::string& password);
    void profileFromURL(const std::string& url, std::function<void(std::optional<Data>, OptError)> completion);
    void enrolWithProfile(const std::string& url, const Data& bytes, const Completion& completion);
    Dictionary record() const;
    Array arrayOfDictionaryFromEDMProfilesOnQueue() const;
    Array arrayFromEDMProfilesOnQueue() const;
    void persistOnQueue();

    // Exchange steps, on the task queue (each asserts it).
    void establishConnectionAndSendRequest(Data bytes);
    std::shared_ptr<TlsSettings> tlsSettings() const;
    void exchangeEnded(HTTPExchangeResult result);
    void endExchange(std::optional<Value> reply, OptError error, bool disconnect);
    void handleRequest(int status, std::optional<Value> body);
    void sendResponseWithParams(const Dictionary& result);
    void disconnect();

    void executeCommandWithParams(const Dictionary& command);
    std::optional<Error> installProfileWithPayload(const Value* payload);
    void removeProfileWithIdentifier(const std::string* identifier);
    void removeProfile(const EDMProfilePtr& profile);
    void processInstallProfile(const EDMProfile& profile);
    void processRemoveProfile(const EDMProfile& profile);
    void requestUpdate();
    void callback(ReplyCompletion completion, std::optional<Value> reply, OptError error);

    const std::shared_ptr<KavloDevice> device_;
    const std::shared_ptr<PersistentData> store_;
    const std::weak_ptr<EDMProtocol> delegate_;
    const KavloEDMOptions options_;
    const ClockPtr clock_;
    const std::shared_ptr<DispatchQueue> taskQueue_;
    const std::shared_ptr<DispatchQueue> callbackQueue_;

    // Task queue only.
    bool checkinDone_ = false;
    bool readyToWait_ = false;
    std::optional<URL> serverURL_;
    std::string profileURL_;
    std::optional<Data> certData_;
    std::optional<std::string> certPassword_;
    std::optional<tls::Pkcs12Contents> identity_;
    std::optional<std::vector<EDMProfilePtr>> profiles_;
    std::shared_ptr<HTTPExchange> exchange_;
    std::shared_ptr<HTTPExchange> profileFetch_;
    std::optional<Context> context_;
    bool commandInProgress_ = false;
    int sslVersionFlag_ = 0;
    RequestUpdateBlock syncUpdate_;
    double lastSyncTime_ = 0;
    bool haveEDMProfilesExpired_ = false;
    TimerHandlePtr checkoutTimer_;
};

}  // namespace kavlo
