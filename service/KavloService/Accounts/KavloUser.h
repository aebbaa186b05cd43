#pragma once

// The service's one account object: the parent's credentials and sign-in state, the child
// profiles, the maps from local user ids to child profiles, the parent-mode record and the
// timing of the periodic account sync. Its state survives restarts as the secure record "AINFO".
//
// Other components read it from any thread, the filtering path on every connection: every read
// is a short lock-guarded copy, never a wait on the account's task queue (which will run network
// sign-ins). Reports go to the delegate after the lock is released, because the service's
// reactions read the account again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/accounts/LocalAccounts.h"
#include "platform/base/Error.h"
#include "platform/base/Mutex.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Accounts/AccountVariant.h"
#include "service/KavloService/Accounts/ExemptedNetworkAddress.h"
#include "service/KavloService/Accounts/KavloProfile.h"
#include "service/KavloService/Base/AccountView.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class KavloDevice;
class KavloEDM;
class KavloThumbnails;
class PersistentData;
class AccountBackend;
struct WSLoginInfo;

// The account's reports to the service. Each is sent on the thread of the step that reports it,
// never while the account holds its lock; a report the delegate does not override is dropped.
class KavloUserDelegate {
public:
    virtual ~KavloUserDelegate() = default;
    // A user id was mapped or unmapped (the profile now mapped, or none); after a reset or a map
    // check that changed something: none and 0.
    virtual void didMapKavloProfile(const KavloProfilePtr& /*profile*/, std::int64_t /*uid*/) {}
    virtual void didAddKavloProfiles(const std::vector<KavloProfilePtr>& /*profiles*/) {}
    virtual void didBeginLogin() {}
    virtual void didLoginWithError(const OptError& /*error*/) {}
    virtual void didBeginFetchMDMProfile() {}
    virtual void didFetchProfileWithError(const OptError& /*error*/) {}
    virtual void didBeginCheckin() {}
    virtual void didCheckinWithError(const OptError& /*error*/) {}
    virtual void didBeginDeviceMigration() {}
    virtual void didMigrateDeviceWithError(const OptError& /*error*/) {}
    virtual void didBeginRegisterDevice() {}
    virtual void didRegisterDeviceWithError(const OptError& /*error*/) {}
    virtual void didReceiveExemptedNetworksList() {}
    virtual void wasDeviceDeleted() {}
};

class KavloUser : public SyncProtocol,
                  public AccountView,
                  public AccountSession,
                  public std::enable_shared_from_this<KavloUser> {
public:
    // --- AccountView and AccountSession (KavloUserAccountView.cpp) -----------------------------
    AccountStatus accountStatus() const override;
    std::optional<ProfileFacts> profileFactsForUID(std::int64_t uid) const override;
    bool profileExemptsNetwork(std::int64_t uid, const std::optional<std::string>& address) const override;
    std::vector<ProfileFacts> allProfileFacts() const override;
    std::map<std::string, std::string> profileUIDMapping() const override { return allKavloProfileUIDMapping(); }
    std::shared_ptr<KavloDevice> accountDevice() const override { return kavloDevice_; }
    void renewSession() override { reloginWithCompletionHandler(nullptr, false); }

    // The record and its keys.
    static constexpr const char* kRecordKey = "AINFO";
    static constexpr const char* kEmailKey = "EKEY";
    static constexpr const char* kPasswordKey = "PKEY";
    static constexpr const char* kAccountIdKey = "AID_KEY";
    static constexpr const char* kProfilesKey = "PROF_KEY";
    static constexpr const char* kMacUserMapKey = "MMAP_KEY";
    static constexpr const char* kMacUserUUIDMapKey = "UUIDMAP_KEY";
    static constexpr const char* kSyncTimeKey = "SYNC_KEY";
    static constexpr const char* kAuthExpiryKey = "AUTHEXP_KEY";
    static constexpr const char* kTimeAdjustKey = "TIMEADJ_KEY";
    static constexpr const char* kFailingSinceKey = "FSINCE_KEY";
    static constexpr const char* kErrorKey = "ERR_KEY";
    static constexpr const char* kLoginStatusKey = "LOGINSTATUS_KEY";
    static constexpr const char* kDeviceStatusKey = "DEVICESTATUS_KEY";
    static constexpr const char* kOldDeviceIdKey = "DEVID_KEY";          // read only: an older edition's record
    static constexpr const char* kFilterLevelMapKey = "FIDNAMEMAP_KEY";  // the older edition's
    // A profile's stored form.
    static constexpr const char* kProfileIdKey = "PROF_ID_KEY";
    static constexpr const char* kProfileNameKey = "PROF_NAME_KEY";
    static constexpr const char* kProfileAgeKey = "PROF_AGE_KEY";
    static constexpr const char* kProfileThumbnailURLKey = "PROF_THUMBNAILURL_KEY";
    static constexpr const char* kProfileThumbnailKey = "PROF_THUMBNAILDATA_KEY";
    static constexpr const char* kProfileTokenKey = "PROF_TOKEN_KEY";
    static constexpr const char* kProfileLevelKey = "PROF_LEVEL_KEY";  // the older edition's
    static constexpr const char* kProfileSchedulesKey = "PROF_SCHEDULES_KEY";
    static constexpr const char* kProfileDashboardURLKey = "PROF_DASHBOARD_URL_KEY";
    static constexpr const char* kProfileNetworksKey = "PROF_NETWORK_KEY";
    static constexpr const char* kNetworkAddressKey = "NET_ADDR_KEY";
    static constexpr const char* kNetworkMaskKey = "NET_MASK_KEY";
    static constexpr const char* kNetworkIntranetKey = "NET_INTRA_KEY";

    // Login status: 0 not signed in, 1 credentials accepted, 2 enrolment profile received,
    // 3 checked in, 4 signed in with this computer registered.
    static constexpr std::int32_t kLoginSignedIn = 4;
    // Device status: 0 no device, 1 registered, 2 to be registered again.
    static constexpr std::int32_t kDeviceRegistered = 1;

    // Sync periods, seconds.
    static constexpr double kInvalidUserSyncInterval = 86400;
    static constexpr double kRequestedSyncInterval = 30;
    static constexpr double kSyncAfterRestartInterval = 3600;
    static constexpr double kDefaultSyncInterval = 60;

    using Text = std::optional<std::string>;
    // Maps keyed by a local user id. Stored and handed out with the id as plain decimal text;
    // held by number, so "0501" and "501" are one user.
    using UidMap = std::map<std::int64_t, std::string>;
    using ProfileStore = std::map<std::string, KavloProfilePtr, std::less<>>;
    using Completion = std::function<void(const OptError&)>;

    // Restores "AINFO" (a missing or unreadable record starts the account empty) and checks the
    // user maps against the local accounts. `edm` and `webServices` may be null until those
    // components exist; `localAccounts` defaults to the system's, `clock` to the real one,
    // `variant` to the newer edition's.
    KavloUser(std::shared_ptr<KavloDevice> kavloDevice, std::shared_ptr<KavloEDM> kavloEDM,
              std::shared_ptr<AccountBackend> webServices, std::shared_ptr<PersistentData> persistentData,
              KavloUserDelegate* delegate, LocalAccountsPtr localAccounts = nullptr, ClockPtr clock = nullptr,
              AccountVariantPtr variant = nullptr);
    ~KavloUser() override;
    KavloUser(const KavloUser&) = delete;
    KavloUser& operator=(const KavloUser&) = delete;

    // --- Status -------------------------------------------------------------------------------
    // The current statuses (never waits for a running sign-in step).
    std::int32_t loginStatus() const { return currentLoginStatus(); }
    std::int32_t deviceStatus() const { return currentDeviceStatus(); }
    // E-mail and password both present and not empty.
    bool isValidUser() const;
    Text fetchUserThumbnailURL() const { return userThumbnailURL(); }
    Text fetchUserName() const { return userName(); }

    // Forgets the account: credentials, times, error, statuses, progress, profiles and both user
    // maps; renames the device after the computer and clears its identifier; reports
    // didMapKavloProfile(none, 0); persists. With `durable`, the record is written at once and
    // `durable` runs once it is on disk (see persistData).
    void resetCredentials(Completion durable = nullptr);
    // Hands the whole record to the store and asks it to write soon.
    void persistData();
    // Hands the whole record to the store, which writes it at once; `durable` runs once it is on
    // disk (on the store's queue), with the error when it is not. Without a store: at once.
    void persistData(Completion durable);

    // --- Periodic sync ------------------------------------------------------------------------
    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    // 86400 s for an account without credentials; else the period (30 s after requestSync,
    // 3600 s once a sign-in ran since start, else 60 s) counted from the last sync.
    double nextSyncInterval() override;
    // The unforced background re-login, on the task queue.
    void sync() override;
    // Asks for an early sync (once until the next login answer) and has the scheduler re-plan.
    void requestSync();

    // --- Sign-in (KavloUserSignIn.cpp) --------------------------------------------------------
    // The password is the digest the applications send. Each completes once with the outcome of
    // the credential check; the device chain that follows reports through the delegate and the
    // account's statuses.
    void firstLoginWithEmail(std::string email, std::string password, Completion completion);
    void loginWithEmail(std::string email, std::string password, Completion completion);
    void migrationLoginWithEmail(std::string email, std::string password, Completion completion);

    // --- Registration and re-login (KavloUserRegistration.cpp) --------------------------------
    // Runs the device chain without a login, on a queue of its own; returns at once.
    void registerDeviceWithCompletionHandler();
    // The background re-login: refusals (101, 109, 108, 112) are answered at once on the calling
    // queue, which must be the task queue; the completion (may be empty) gets the login answer.
    void loginWithCompletionHandler(Completion completion, bool force);
    // loginWithCompletionHandler run synchronously on the task queue (so a refusal has been
    // answered on return); from the task queue itself it runs in place. Without a completion it
    // is only queued, so a caller on an I/O strand never waits.
    void reloginWithCompletionHandler(Completion completion, bool force);
    // The refusal a re-login meets now, or none.
    OptError reloginRefusal(bool force) const;

    // --- Profiles and user maps ---------------------------------------------------------------
    KavloProfilePtr kavloProfileForIdentifier(std::string_view identifier) const;
    // Every profile (order unspecified; empty when there are none).
    std::vector<KavloProfilePtr> allKavloProfiles() const;

    // Screen time from device-management profiles: a configuration (array of {"UserUUID",
    // "ScreenTimes"}) becomes seven daily tables, Sunday first, on each named child; an override
    // configuration is kept whole. A removal clears only what the same payload identifier set.
    void updateWithScreenTimeConfiguration(const Value& configuration, const std::string& identifier);
    void updateWithScreenTimeOverridesConfiguration(const std::optional<Dictionary>& configuration,
                                                    const std::string& identifier);
    void removeProfilesWithScreenTimeConfiguration(const Value& configuration, const std::string& identifier);
    void removeProfilesWithScreenTimeOverridesConfiguration(const std::optional<Dictionary>& configuration,
                                                            const std::string& identifier);
    // Adds what the evaluation reads of an override to a device-management override
    // configuration: "endTime", the local minute of today at which it ends ("RemovalDate", else
    // "DurationUntilRemoval" seconds from now; 1440 when it ends on a later day or never; 0 when
    // it has ended), and "overrideType", the number "OverrideType" holds (0 otherwise).
    static void translateOverrideForEvaluation(Dictionary& configuration, double nowUnix);
    // DHHMM (1000 and above) or DHH: {"Day": 1 (Monday) .. 7, "Time": seconds from midnight}.
    static Dictionary getDayAndTimeFromNumber(std::int64_t number);
    // User id (decimal text) to profile identifier; empty when nothing is mapped.
    std::map<std::string, std::string> allKavloProfileUIDMapping() const;
    // The profile mapped to the user id, or none when unmapped or the profile is gone.
    KavloProfilePtr kavloProfileForUID(std::int64_t uid) const;
    // The account UUID recorded with the user's mapping.
    Text uuidForUID(std::int64_t uid) const;
    std::optional<Dictionary> allParentModeMapping() const;

    // Maps the user id to the stored profile with that identifier, or unmaps it when there is
    // none (no identifier, or one not in the store); records the UUID, or drops it when none.
    // Persists, then reports didMapKavloProfile(profile or none, uid).
    void setKavloProfile(const Text& identifier, std::int64_t uid, const Text& uuid);
    // One user's place in a whole new mapping.
    struct ProfileAssignment {
        std::int64_t uid = 0;
        std::string identifier;
        Text uuid;
    };
    // Replaces both user maps with `mapping` (every user it does not name is unmapped), as
    // setKavloProfile would entry by entry, but as one record in one write: `durable` runs once
    // that is on disk. Reports the change once, before the write: didMapKavloProfile(profile or
    // none, uid) when one user's profile changed, (none, 0) when several did.
    void setKavloProfileUIDMapping(const std::vector<ProfileAssignment>& mapping, Completion durable);
    // Checks the maps against the local accounts: a mapping without a UUID adopts the account's,
    // one whose account is gone or has another UUID is dropped. A listing that fails or comes
    // back empty changes nothing. Persists when it changed a map; true then.
    bool updateUserMap();
    // updateUserMap, reporting didMapKavloProfile(none, 0) when it changed something.
    void refreshKavloProfileUIDMapping();
    // Rewrites the profile map from older-edition profile identifiers to the current ones;
    // entries that match no profile are dropped. Persists.
    void updateMacUserProfileMapWithMigratedProfiles();
    // Installs (merging "mapping", "key", "durationString", and "endDate" when given) or, with
    // none, clears the parent-mode record.
    void setParentModeDictWith(const std::optional<Dictionary>& dictionary);
    // The listed local accounts: user id (decimal text) to account UUID; empty when the listing
    // failed.
    std::map<std::string, std::string> macUsers() const;

    // --- Refresh from the server (KavloUserRefresh.cpp, KavloUserAllowances.cpp) -------------
    // The sign-in reply's children as new records (not stored).
    static std::vector<KavloProfilePtr> profilesFromLoginInfo(const WSLoginInfo& info);
    // Merges the sign-in list into the store: known children take the list's name, age and
    // token (a token the list lacks is kept), new ones are added, missing ones removed with their
    // picture; then didAddKavloProfiles(added). Not persisted.
    void updateWithNewProfiles(const std::vector<KavloProfilePtr>& profiles);
    // Asks for each child's dashboard address; each answer is set on the given record and on
    // the stored profile of that child.
    void updateDashboardURLForProfiles(const std::vector<KavloProfilePtr>& profiles);
    // The pictures (need setThumbnails): downloaded off the account's lock, then stored.
    void fetchThumbnailForAccount();
    void fetchThumbnailsForProfiles();
    void setThumbnails(std::shared_ptr<KavloThumbnails> thumbnails);
    std::shared_ptr<KavloThumbnails> thumbnails() const;
    void updateProfilesWithFilterTokens();
    void updateProfilesWithExemptedNetworks();
    // Schedules, vacation mode, today's remaining free time and a running pause. The completion
    // (may be empty) gets none, or 401 when a request failed.
    void updateProfilesWithScreentimeAllowancesWithCompletionHandler(Completion completion);
    // Rebuilds the minute tables of every child when the UTC offsets of the coming seven days
    // differ from those they were built with (a time-zone or daylight-saving change, or a day
    // gone by into a week with other offsets); true when it rebuilt.
    bool rebuildScreenTimeTablesIfOffsetsChanged();

    // --- Account requests (KavloUserRequests.cpp) -----------------------------------------------
    using ChildCompletion = std::function<void(std::optional<Dictionary> child, OptError)>;
    using DashboardURLCompletion = std::function<void(OptError, Text url)>;
    void addChildWithInfo(Dictionary info, ChildCompletion completion);
    void resetUserPasswordForEmailID(Text email, Completion completion);
    void updateDashboardURLForProfile(const KavloProfilePtr& profile, DashboardURLCompletion completion);
    // Minutes and the user id as decimal text. An unmapped user id is answered at once with 203.
    void requestGraceTime(const Text& minutes, const Text& notes, const Text& uid, Completion completion);

    // --- Record conversion --------------------------------------------------------------------
    // Fills the profile store from a "PROF_KEY" dictionary; an empty one leaves it as it was.
    void setProfilesFromDictionary(const Dictionary& dictionary);
    Dictionary dictionaryFromProfiles() const;
    // A profile from its stored form; the weekday records are built for the week around
    // `nowUnix`.
    static KavloProfilePtr profileFromDictionary(const Dictionary& dictionary, double nowUnix);
    static std::optional<Dictionary> dictionaryFromProfile(const KavloProfilePtr& profile);
    static ExemptedNetworkAddress exemptedNetworkAddressFromDictionary(const Dictionary& dictionary);
    static Dictionary dictionaryFromExemptedNetworkAddress(const ExemptedNetworkAddress& network);
    // Install a stored map (only when it has an entry). Keys that are not a user id are dropped.
    void setMacUserMapFromDictionary(const Dictionary& dictionary);
    void setMacUserUUIDMapFromDictionary(const Dictionary& dictionary);
    // A user id text as a number: optional sign, decimal digits (leading zeros allowed).
    static std::optional<std::int64_t> uidFromText(std::string_view text);

    // --- Fields -------------------------------------------------------------------------------
    bool isAuthenticationInProgress() const { return authenticationInProgress_.load(); }
    void setAuthenticationInProgress(bool v) { authenticationInProgress_.store(v); }
    bool migratedDevice() const { return migratedDevice_.load(); }
    void setMigratedDevice(bool v) { migratedDevice_.store(v); }
    bool syncAfterRestart() const { return syncAfterRestart_.load(); }
    void setSyncAfterRestart(bool v) { syncAfterRestart_.store(v); }
    bool syncRequested() const { return syncRequested_.load(); }
    void setSyncRequested(bool v) { syncRequested_.store(v); }
    std::int32_t currentLoginStatus() const { return currentLoginStatus_.load(); }
    void setCurrentLoginStatus(std::int32_t v) { currentLoginStatus_.store(v); }
    std::int32_t currentDeviceStatus() const { return currentDeviceStatus_.load(); }
    void setCurrentDeviceStatus(std::int32_t v) { currentDeviceStatus_.store(v); }
    double loginProgress() const { return loginProgress_.load(); }
    void setLoginProgress(double v) { loginProgress_.store(v); }
    // Seconds since 2001.
    double failingSince() const { return failingSince_.load(); }
    void setFailingSince(double v) { failingSince_.store(v); }
    double lastSyncTime() const { return lastSyncTime_.load(); }
    void setLastSyncTime(double v) { lastSyncTime_.store(v); }
    double authExpiry() const { return authExpiry_.load(); }
    void setAuthExpiry(double v) { authExpiry_.store(v); }
    double timeAdjust() const { return timeAdjust_.load(); }
    void setTimeAdjust(double v) { timeAdjust_.store(v); }

    Text email() const;
    void setEmail(Text v);
    Text password() const;
    void setPassword(Text v);
    Text userAccountId() const;
    void setUserAccountId(Text v);
    Text userThumbnailURL() const;
    void setUserThumbnailURL(Text v);
    Text userName() const;
    // The older edition's: the migration status the last sign-in reported (memory only; none
    // in the newer edition).
    Text migrationStatus() const;
    void setMigrationStatus(Text v);
    // The older edition's: filter-level identifier -> name (none in the newer edition).
    using LevelNames = std::map<std::string, std::string>;
    std::optional<LevelNames> filterLevelIdToNameMappings() const;
    void setFilterLevelIdToNameMappings(std::optional<LevelNames> v);
    void setUserName(Text v);
    OptError syncError() const;
    void setSyncError(OptError v);
    std::optional<ProfileStore> profiles() const;
    void setProfiles(std::optional<ProfileStore> v);
    std::optional<Dictionary> parentModeDict() const;
    void setParentModeDict(std::optional<Dictionary> v);
    std::optional<UidMap> macUserProfileMap() const;
    void setMacUserProfileMap(std::optional<UidMap> v);
    std::optional<UidMap> macUserUUIDMap() const;
    void setMacUserUUIDMap(std::optional<UidMap> v);

    const std::shared_ptr<KavloDevice>& kavloDevice() const { return kavloDevice_; }
    const std::shared_ptr<KavloEDM>& kavloEDM() const { return kavloEDM_; }
    const std::shared_ptr<AccountBackend>& webServices() const { return webServices_; }
    const std::shared_ptr<PersistentData>& persistentData() const { return persistentData_; }
    const LocalAccountsPtr& localAccounts() const { return localAccounts_; }
    const ClockPtr& clock() const { return clock_; }
    KavloUserDelegate* delegate() const { return delegate_.load(); }
    const AccountVariantPtr& variant() const { return variant_; }
    void setDelegate(KavloUserDelegate* d) { delegate_.store(d); }
    // "authenticationQueue": the account sync and the sign-in chain.
    const DispatchQueuePtr& taskQueue() const { return taskQueue_; }

private:
    enum class Chain { kLogin, kMigration, kRegistration };
    // Device chain steps D1..D5 (KavloUserSignIn.cpp) and the re-login's P/E/C/G/S
    // (KavloUserRegistration.cpp).
    void fetchProfileStep(Chain chain);
    void enrolStep(Chain chain, const std::string& url);
    void checkinStep(Chain chain);
    void migrationStep();
    void registrationStep();
    void stepFailed(const Error& error);
    // Signed in with this computer registered; `interactive` flows also show 100 % progress.
    void registrationSucceeded(const std::string& deviceId, bool interactive);
    void backgroundProfileStep();
    void backgroundEnrolStep(const std::string& url);
    void backgroundCheckinStep();
    void backgroundRegistrationStep();
    void backgroundDeviceInfoStep();
    void backgroundStepFailed(const Error& error);
    // Takes the one registration slot; false (logged) while another registration is in flight.
    bool beginRegistration();
    void runSignIn(Chain chain, const std::string& email, const std::string& password, Completion completion);
    bool answerEntryChecks(bool firstLogin, const std::string& email, const std::string& password,
                           Completion& completion);
    void restore();
    // The listed accounts as uid -> UUID; none when the listing failed or gave nobody.
    std::optional<UidMap> listedAccounts() const;

    const std::shared_ptr<KavloDevice> kavloDevice_;
    const std::shared_ptr<KavloEDM> kavloEDM_;
    const std::shared_ptr<AccountBackend> webServices_;
    const std::shared_ptr<PersistentData> persistentData_;
    const LocalAccountsPtr localAccounts_;
    const ClockPtr clock_;
    const AccountVariantPtr variant_;
    std::atomic<KavloUserDelegate*> delegate_;

    std::atomic<bool> authenticationInProgress_{false};
    std::atomic<bool> migratedDevice_{false};
    std::atomic<bool> syncAfterRestart_{false};
    std::atomic<bool> syncRequested_{false};
    std::atomic<std::int32_t> currentLoginStatus_{0};
    std::atomic<std::int32_t> currentDeviceStatus_{0};
    std::atomic<double> loginProgress_{0};
    std::atomic<double> failingSince_{0};
    std::atomic<double> lastSyncTime_{0};
    std::atomic<double> authExpiry_{0};
    std::atomic<double> timeAdjust_{0};
    // A registration call is outstanding: a second one would race it for the device identifier.
    std::atomic<bool> registrationInFlight_{false};
    // When a scheduled pass was last refused (memory only): a refused pass changes no time, and
    // without this the account would fall due again at once, for ever.
    std::atomic<double> lastSyncPass_{0};

    // Guards every object-valued field below (the "data queue": shared reads, exclusive writes).
    mutable SharedMutex dataMutex_;
    Text email_ GUARDED_BY(dataMutex_);
    Text password_ GUARDED_BY(dataMutex_);
    Text userAccountId_ GUARDED_BY(dataMutex_);
    Text userThumbnailURL_ GUARDED_BY(dataMutex_);
    Text userName_ GUARDED_BY(dataMutex_);
    Text migrationStatus_ GUARDED_BY(dataMutex_);
    std::optional<LevelNames> filterLevelIdToNameMappings_ GUARDED_BY(dataMutex_);
    OptError syncError_ GUARDED_BY(dataMutex_);
    std::optional<ProfileStore> profiles_ GUARDED_BY(dataMutex_);
    // The stored profile a device-management configuration names, or null.
    KavloProfilePtr configuredProfileLocked(const std::string* identifier) const REQUIRES(dataMutex_);
    std::optional<Dictionary> parentModeDict_ GUARDED_BY(dataMutex_);
    std::optional<UidMap> macUserProfileMap_ GUARDED_BY(dataMutex_);
    std::optional<UidMap> macUserUUIDMap_ GUARDED_BY(dataMutex_);

    // Keeps records reaching the store in the order they were built.
    Mutex persistMutex_;
    mutable Mutex syncUpdateMutex_;
    RequestUpdateBlock syncUpdate_ GUARDED_BY(syncUpdateMutex_);

    DispatchQueuePtr taskQueue_;

    mutable Mutex refreshMutex_;
    std::shared_ptr<KavloThumbnails> thumbnails_ GUARDED_BY(refreshMutex_);
    // The UTC offsets of the seven days from the last table build (Sunday first).
    std::vector<long> tableOffsets_ GUARDED_BY(refreshMutex_);
    void rebuildScreenTimeTables(double nowUnix);
};

using KavloUserPtr = std::shared_ptr<KavloUser>;

}  // namespace kavlo
