#pragma once

// The REST client of the maker's web services. One shared manager per process holds the base
// URL, the login session and the identity records every signed request carries; its user sets
// it up once and then calls the operations on it.
//
//   auto zm = zolt::ZoltManager::sharedInstance();
//   zm->setEnvironment(zolt::ZoltEnvironment::fromDeployment(deployment));
//   zm->setup(baseURL, clientId, clientVersion, std::nullopt, sessionHash, apiVersion, appVersion,
//             std::nullopt, kavlo::log::kServiceMask);
//   zm->login(kavlo::Dictionary{{"email", e}, {"password", hash}}, [](zolt::ZoltResults r) { ... });
//
// Every operation calls its completion exactly once: on the caller's thread for a call that
// cannot be made (before set-up, no URL, no data, no network), otherwise later on a strand of
// the library's pool. The completion judges the answer itself (HTTP status and the answer's
// "qorResponse" -> "status" -> "code", "000" meaning success); only the sign-in operations read
// it first, to keep the session.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZoltManager/Models/RestEntity.h"
#include "ZoltManager/Models/WSApi.h"
#include "ZoltManager/Models/WSClient.h"
#include "ZoltManager/Models/WSRequest.h"
#include "ZoltManager/Models/WSUser.h"
#include "ZoltManager/Models/ZoltResponse.h"
#include "ZoltManager/Models/ZoltResults.h"
#include "ZoltManager/Shared/ZoltEnvironment.h"
#include "ZoltManager/Shared/ZoltOperation.h"
#include "platform/base/Mutex.h"

namespace zolt {

class ZoltSession;
struct ZoltConfiguration;

class ZoltManager : public std::enable_shared_from_this<ZoltManager> {
public:
    using WSClient = zolt::WSClient;
    using WSApi = zolt::WSApi;
    using WSUser = zolt::WSUser;
    using WSRequest = zolt::WSRequest;
    // The login operation's own completion: the results, and whether the login took.
    using LoginCompletion = std::function<void(ZoltResults, bool succeeded)>;

    // The process's manager, made once on first use (from any thread).
    static std::shared_ptr<ZoltManager> sharedInstance();
    // A manager of its own (tests); its session logs in again through it.
    static std::shared_ptr<ZoltManager> create();

    // The keys and facilities the next set-up uses. Before the first set-up it also gives the
    // client key and sessionless token that stand until then.
    void setEnvironment(ZoltEnvironment environment);

    // Without a base URL, does nothing. Otherwise replaces the base path, the session (a new
    // one: no token, no credentials, nothing held), the client and api records (each filled
    // only when all its texts are given), the client key (else the default key) and the
    // sessionless token (else the fallback token), and the level mask of the library's own
    // messages. Checks none of its texts. Refused (logged, nothing changed) when a built-in key
    // it would need is not configured.
    void setup(std::optional<std::string> baseUrl, std::optional<std::string> clientId,
               std::optional<std::string> clientVersion, std::optional<std::string> clientKey,
               std::optional<std::string> sessionHash, std::optional<std::string> apiVersion,
               std::optional<std::string> appVersion, std::optional<std::string> sessionlessToken, unsigned logLevel);

    std::optional<std::string> basePath() const;
    void setBasePath(std::optional<std::string> basePath);
    std::shared_ptr<ZoltSession> session() const;
    void setSession(std::shared_ptr<ZoltSession> session);
    std::optional<WSClient> wsClient() const;
    void setWsClient(std::optional<WSClient> client);
    std::optional<WSApi> wsApi() const;
    void setWsApi(std::optional<WSApi> api);
    // The current set-up as one snapshot.
    std::shared_ptr<const ZoltConfiguration> configuration() const;

    // The operation template: builds the row's request from `data` and hands it to the
    // session. A call that cannot be made (before set-up, no URL, no session, no data where
    // the row needs it, a sessionless row without a text e-mail) completes at once with
    // failedToCreateRequest. The completion gets the session's results unchanged.
    void perform(const ZoltOperation& operation, std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Sign-in. On "000" with a session token the session keeps the token and, when the
    // dictionary holds text "email" and "password", the credentials; a login also renews the
    // session, ends a re-login and replays what waited. The completion comes after that.
    void login(std::optional<kavlo::Dictionary> dataDict, ZoltCompletion completion);
    void signup(std::optional<kavlo::Dictionary> dataDict, ZoltCompletion completion);
    // On "000" the session forgets token and credentials.
    void logout(ZoltCompletion completion);

    // The operations of the REST API, one row of kOperations each (ZoltOperations.h): each
    // builds its row's request from `data` and completes as perform() does.
    // Users of the parent's account.
    void listAllUsers(ZoltCompletion completion);
    void addUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void deleteUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateAssociateUsers(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateDisassociateUsers(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateUserPassword(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void resetUserPassword(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateAccountStatus(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Children (managed users); their activities are reported without a session.
    void listAllManagedUsers(ZoltCompletion completion);
    void addManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void deleteManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void addManagedUserActivities(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // From the older edition's records; the account's without a session, named by "uuid".
    void migrateAccount(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void migrateDevice(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Devices under the account; every one sent with post.
    void listAllDevices(ZoltCompletion completion);
    void listAllDevicesForGivenIdentifier(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateDevice(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateSuperviseStatus(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void deleteDevice(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateActiveUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getDeviceInfo(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void checkInDevice(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getMDMProfileForDevice(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getFilterTokenForDevice(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void registerDevice(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateAppCohortTokens(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void registerPushNotification(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void registerPushNotificationForParent(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Dashboards and a child's requests.
    void getParentDashboardSummary(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getDashboardActivityTimeline(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getDashboardActivityTimelineVideos(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getChildDashboardSummary(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void requestGraceTime(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void requestGraceTimeSessionlessCall(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void extendSchedule(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void requestApps(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getChildDashboardUrl(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Screen-time usage (without a session), schedules and summaries. resumeScreentime goes without data too.
    void updateScreentimeUsage(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateMDMEnd(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateAppUsage(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void listAllSchedules(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void addSchedule(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateSchedule(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void deleteSchedule(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getParentScreentimeSummary(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getChildScreentimeSummary(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateVacationMode(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateFreeTime(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void pauseScreentime(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void resumeScreentime(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void adjustScreentime(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // A child's apps.
    void listAllAppsForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateAppsForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void duplicateSettings(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void searchApps(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // A child's app time limits.
    void listAllAppLimits(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateAppLimit(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // A child's filter overrides.
    void getContentSummary(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getContentsUpdateInfo(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void listAllPhraseOverrides(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void addPhraseOverridesForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void deletePhraseOverridesForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void listAllWebsiteOverrides(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void addWebsiteOverridesForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void deleteWebsiteOverridesForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getAdvancedSettingForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateAdvancedSettingForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void listAllNetworkOverrides(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void addNetworkOverridesForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void deleteNetworkOverridesForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void listAllWebCategoryOverrides(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateWebCategoryOverridesForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Notification settings and messages.
    void listAllNotificationSettings(ZoltCompletion completion);
    void updateNotificationSetting(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void listAllParentMessages(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateParentNotificationMessage(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateParentNotificationMessageSessionless(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void listAllChildMessages(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateChildNotificationMessage(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Locations; the device position is reported without a session.
    void getLocationSummaryForManagedUser(ZoltCompletion completion);
    void getLocationHistoryForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getSavedLocationsForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void addSavedLocationsForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateSavedLocationForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void deleteSavedLocationForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateDeviceLocationForManagedUser(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateUserLocationShare(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getLocationFamilyList(ZoltCompletion completion);
    void acknowledgeLocationShare(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void getParentLocation(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Social-media monitoring.
    void fetchAllSocialMediaSettings(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateSocialMediaSetting(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void inviteSocialMedia(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void fetchSocialMediaProfile(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void fetchSocialMediaActivities(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void fetchSocialMediaActivitiesMediaURL(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void updateSocialMediaActivity(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // Feedback, invitations, support mail, help texts and category mappings.
    void sendFeedbackUpdate(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void sendReferralInvite(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void sendSupportMail(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);
    void listAllFAQs(ZoltCompletion completion);
    void getParentingInfo(ZoltCompletion completion);
    void getCategoryMappings(std::optional<kavlo::Dictionary> data, ZoltCompletion completion);

    // The server's default lists.
    void listAllFilterLevels(ZoltCompletion completion);
    void listAllRoles(ZoltCompletion completion);
    void listAllAppCategories(ZoltCompletion completion);
    void listAllAppCohorts(ZoltCompletion completion);
    void listAllWebCategories(ZoltCompletion completion);
    void listAllReportTypes(ZoltCompletion completion);
    void listAllReportFrequencies(ZoltCompletion completion);

    // The login against one set-up's session (the session's re-login uses its own).
    void loginWith(const std::shared_ptr<const ZoltConfiguration>& configuration,
                   std::optional<kavlo::Dictionary> dataDict, LoginCompletion completion);

private:
    ZoltManager();

    struct PreparedCall {
        std::string url;
        std::shared_ptr<ZoltRequest> request;
    };
    // The template's early steps: URL, session and data checks, then the request.
    static std::optional<PreparedCall> prepare(const std::shared_ptr<const ZoltConfiguration>& configuration,
                                               std::string_view path, APIType authType, bool needsData, bool hasData);
    void update(const std::function<void(ZoltConfiguration&)>& change);
    static std::shared_ptr<ZoltConfiguration> unsetConfiguration(const ZoltEnvironment& environment);

    mutable kavlo::Mutex mutex_;
    ZoltEnvironment environment_ GUARDED_BY(mutex_);
    bool setUp_ GUARDED_BY(mutex_) = false;
    std::shared_ptr<const ZoltConfiguration> configuration_ GUARDED_BY(mutex_);
};

}  // namespace zolt
