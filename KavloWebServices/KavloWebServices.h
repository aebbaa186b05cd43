#pragma once

// The XML web-service client. One instance per service: it reads the API definition lists once,
// keeps the login session, runs a worker thread "WebServiceThread" that sends requests and posts
// result notifications, and holds calls back while a login or an automatic re-login runs.
//
// A call: scheduledOperationForApi() returns the WSOperation at once (status 3); 0.1 s later, on
// the caller's executor, the request is formatted and signed, then sent from the worker; its
// result is posted 0.1 s after the outcome, on the worker, as the notification its definition
// names, with the operation as object.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KavloWebServices/Shared/KavloWebServicesConstants.h"
#include "KavloWebServices/Shared/WSNotificationCenter.h"
#include "KavloWebServices/Shared/WSObject.h"
#include "KavloWebServices/Shared/WSOperation.h"
#include "KavloWebServices/Shared/WebServiceSessionDelegate.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLSession.h"

namespace kavlo {
class Deployment;
}

namespace kws {

class WSRequest;
class WebServiceSession;
struct WebServiceContext;
struct WSFormatSettings;

struct KavloWebServicesOptions {
    // The caller's executor: the 0.1 s send timers fire there. Required.
    kavlo::ExecutorPtr callerExecutor;
    // Null: the system clock.
    kavlo::ClockPtr clock;
    // Null: WSNotificationCenter::defaultCenter().
    std::shared_ptr<WSNotificationCenter> notificationCenter;
    // Null: a session of the client's own, trusting the system store and KAVLO_CA_FILE.
    std::shared_ptr<kavlo::URLSession> urlSession;
};

class KavloWebServices : public WebServiceSessionDelegate, public std::enable_shared_from_this<KavloWebServices> {
    struct Passkey {};

public:
    // A ready instance, returned once its worker thread has run; nullptr when it cannot be made
    // (no caller executor, or no KAVLO_XML_PLACEHOLDER_KEY). Definitions come from
    // KAVLO_XML_DEFS_DIR, else the installed folder.
    static std::shared_ptr<KavloWebServices> kavloWebServiceWithBaseUrl(std::string baseUrl, std::string clientKey,
                                                                        const kavlo::Deployment& deployment,
                                                                        KavloWebServicesOptions options);
    KavloWebServices(Passkey, std::string baseUrl, std::string clientKey);
    ~KavloWebServices() override;
    KavloWebServices(const KavloWebServices&) = delete;
    KavloWebServices& operator=(const KavloWebServices&) = delete;

    // Makes the call's operation (status 3) and sends it after 0.1 s, holds it back behind the
    // running login, or holds it back and starts a re-login. nullptr when no operation is made:
    // an empty API name, or one no definition names.
    std::shared_ptr<WSOperation> scheduledOperationForApi(const std::string& api, WSObjectDictionary input);

    // The session's WSSession, WSClient and WSApi records (empty ones before the first login),
    // or the null placeholder where the session holds none (after logout).
    WSObject session() const;
    WSObject client() const;
    WSObject api() const;

    // ---- operation methods ------------------------------------------------------------------
    // Each builds the input of one API and schedules it (above), returning its operation. The
    // session shape puts the session's current "Session", "Client" and "Api" records first;
    // background calls carry the caller's "Session" only; login, sign-up and reset carry their
    // own "User", "Client" and "Api" and no "Session". A list argument becomes a list of
    // one-entry dictionaries under its item name; a "dummy" WSManagedUser stands for every
    // managed user and leaves the user out. The records are written when the request is sent:
    // do not change them after the call.

    // ---- WebServiceAuthentication ----
    std::shared_ptr<WSOperation> login(const WSObject& user, const WSObject& client, const WSObject& api,
                                       const WSObject& autoLoginInFuture);
    std::shared_ptr<WSOperation> logout();
    std::shared_ptr<WSOperation> switchOrganization(const WSObject& organization);

    // ---- WebServiceDevices ----
    std::shared_ptr<WSOperation> getDeviceInfo(const WSObject& device);
    std::shared_ptr<WSOperation> getDeviceInfoForS1(const WSObject& device);
    std::shared_ptr<WSOperation> listAllDevices();
    std::shared_ptr<WSOperation> registerDevice(const WSObject& device, const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateDeviceFilterMode(const WSObject& device);
    std::shared_ptr<WSOperation> deleteDeviceInfo(const WSObject& device);
    std::shared_ptr<WSOperation> deleteDevicesInfo(const WSObject& devices);
    std::shared_ptr<WSOperation> updateDeviceInfo(const WSObject& device);
    std::shared_ptr<WSOperation> deviceCheckIn(const WSObject& device);
    std::shared_ptr<WSOperation> updateActiveUser(const WSObject& managedUsers, const WSObject& device);
    std::shared_ptr<WSOperation> getFilterTokenForDevice(const WSObject& device, const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllDevices(const WSObject& devices, const WSObject& managedUsers);
    std::shared_ptr<WSOperation> updateDeviceSuperviseStatus(const WSObject& device);

    // ---- WebServiceDeviceManagement ----
    std::shared_ptr<WSOperation> getMDMProfileHashForDevice(const WSObject& device);
    std::shared_ptr<WSOperation> blockDevice(const WSObject& device);
    std::shared_ptr<WSOperation> unblockDevice(const WSObject& device);
    std::shared_ptr<WSOperation> blockManagedUsers(const WSObject& managedUsers);
    std::shared_ptr<WSOperation> unblockManagedUsers(const WSObject& managedUsers);
    std::shared_ptr<WSOperation> locateDevice(const WSObject& device);
    std::shared_ptr<WSOperation> updateDeviceLocation(const WSObject& deviceLocation, const WSObject& device,
                                                      const WSObject& session);

    // ---- WebServiceClient ----
    std::shared_ptr<WSOperation> registerClientDevice(
        const WSObject& clientDevice);  // no API name: refused, returns nullptr

    // ---- WebServiceAccount ----
    std::shared_ptr<WSOperation> signUp(const WSObject& user, const WSObject& client, const WSObject& api);
    std::shared_ptr<WSOperation> getOrganizationInfo();
    std::shared_ptr<WSOperation> listAllRoles();
    std::shared_ptr<WSOperation> getDashboardURL();
    std::shared_ptr<WSOperation> listAllLaunchMessagesForClient(const WSObject& client, const WSObject& api);
    std::shared_ptr<WSOperation> getOrganizationUserInfo(const WSObject& user);
    std::shared_ptr<WSOperation> listAllOrganizationUsers();
    std::shared_ptr<WSOperation> addOrganizationUserInfo(const WSObject& user, const WSObject& role);
    std::shared_ptr<WSOperation> updateOrganizationUserInfo(const WSObject& user, const WSObject& role);
    std::shared_ptr<WSOperation> deleteOrganizationUserInfo(const WSObject& user);
    std::shared_ptr<WSOperation> listAllOrganizationManagedUsersUnderUser(const WSObject& user);
    std::shared_ptr<WSOperation> getOrganizationManagedUserInfo(const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllOrganizationManagedUsers(const WSObject& managedUsers);
    std::shared_ptr<WSOperation> addOrganizationManagedUserInfo(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateOrganizationManagedUserInfo(const WSObject& managedUser);
    std::shared_ptr<WSOperation> deleteOrganizationManagedUserInfo(const WSObject& managedUser);
    std::shared_ptr<WSOperation> associateManagedUsers(const WSObject& managedUsers, const WSObject& user);
    std::shared_ptr<WSOperation> disassociateManagedUsers(const WSObject& managedUsers, const WSObject& user);
    std::shared_ptr<WSOperation> getTimezoneForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateTimezoneForManagedUser(const WSObject& managedUser);

    // ---- WebServiceAdmin ----
    std::shared_ptr<WSOperation> activateAdminAccount(
        const WSObject& account);  // no API name: refused, returns nullptr
    std::shared_ptr<WSOperation> deactivateAdminAccount(
        const WSObject& account);                         // no API name: refused, returns nullptr
    std::shared_ptr<WSOperation> listAllAdminAccounts();  // no API name: refused, returns nullptr

    // ---- WebServiceScreentimeUsage ----
    std::shared_ptr<WSOperation> setScreentimeUsageMDMEndForUser(const WSObject& managedUser, const WSObject& device,
                                                                 const WSObject& session,
                                                                 const WSObject& screentimeUsage);
    std::shared_ptr<WSOperation> screentimeUsageMDMPingForUser(const WSObject& managedUser, const WSObject& device,
                                                               const WSObject& session,
                                                               const WSObject& screentimeUsage);
    std::shared_ptr<WSOperation> screentimeUsageUpdateForUser(const WSObject& managedUser, const WSObject& device,
                                                              const WSObject& session,
                                                              const WSObject& screentimeUsages);
    std::shared_ptr<WSOperation> listScreentimeAllowancesForAllUsers();
    std::shared_ptr<WSOperation> listScreentimeAllowancesForUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateScreentimeAllowances(const WSObject& screentimeAllowances,
                                                            const WSObject& managedUser);
    std::shared_ptr<WSOperation> deductReward(const WSObject& reward, const WSObject& managedUser);
    std::shared_ptr<WSOperation> addReward(const WSObject& reward, const WSObject& managedUser);
    std::shared_ptr<WSOperation> getScreentimeUsageSummaryforUser(const WSObject& managedUser);

    // ---- WebServiceUser ----
    std::shared_ptr<WSOperation> listAllNotifications();
    std::shared_ptr<WSOperation> updateNotificationInfo(const WSObject& notifications);
    std::shared_ptr<WSOperation> listAllEmailReports();
    std::shared_ptr<WSOperation> addEmailReportInfo(const WSObject& emailReport);
    std::shared_ptr<WSOperation> updateEmailReportInfo(const WSObject& emailReport);
    std::shared_ptr<WSOperation> deleteEmailReportInfo();
    std::shared_ptr<WSOperation> getUserInfo();
    std::shared_ptr<WSOperation> listAllUsers();
    std::shared_ptr<WSOperation> updatePasswordInfoForUser(const WSObject& user);
    std::shared_ptr<WSOperation> resetPasswordInfoForUser(const WSObject& user, const WSObject& client,
                                                          const WSObject& api);
    std::shared_ptr<WSOperation> getManagedUserInfo(const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllManagedUsers();
    std::shared_ptr<WSOperation> listAllScreenTimesForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateScreenTimes(const WSObject& screenTimes, const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllScreenTimes();
    std::shared_ptr<WSOperation> updateScreenTimesOverrides(const WSObject& screenTimeOverride,
                                                            const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateDinnerTime(const WSObject& dinnerTime, const WSObject& managedUser);
    std::shared_ptr<WSOperation> deleteScreenTimeForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> deleteScreenTimeOverrideForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> cloneManagedUser(const WSObject& managedUser, const WSObject& clone);

    // ---- WebServiceGlobal ----
    std::shared_ptr<WSOperation> listAllGlobalNotifications();
    std::shared_ptr<WSOperation> listAllGlobalFilterLevels();
    std::shared_ptr<WSOperation> listAllGlobalCategories();
    std::shared_ptr<WSOperation> listAllGlobalSocialMedias();
    std::shared_ptr<WSOperation> listAllGlobalVideos();
    std::shared_ptr<WSOperation> listAllGlobalBlockedCategoriesWithFilterLevel(const WSObject& filterLevel);
    std::shared_ptr<WSOperation> listAllGlobalBlockedSocialMediasWithFilterLevel(const WSObject& filterLevel);
    std::shared_ptr<WSOperation> listAllGlobalBlockedVideosWithFilterLevel(const WSObject& filterLevel);
    std::shared_ptr<WSOperation> listAllGlobalReportTypes();
    std::shared_ptr<WSOperation> listAllGlobalReportFrequencies();
    std::shared_ptr<WSOperation> listAllGlobalScreenTimes();

    // ---- WebServiceFilterPolicies ----
    std::shared_ptr<WSOperation> listFilterSummaryForManagedUsers(const WSObject& managedUsers);
    std::shared_ptr<WSOperation> listFilterCategoriesForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateFilterCategoriesForManagedUser(const WSObject& managedUser,
                                                                      const WSObject& categories);
    std::shared_ptr<WSOperation> listFilterWebsitesForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> WhiteListOnlyFilterWebsitesforManagedUser(const WSObject& managedUser,
                                                                           const WSObject& websiteWhitelistOnly);
    std::shared_ptr<WSOperation> isWhiteListOnlyFilterWebsitesForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> addFilterWebsitesForManagedUser(const WSObject& managedUser, const WSObject& websites);
    std::shared_ptr<WSOperation> deleteFilterWebsitesForManagedUser(const WSObject& managedUser,
                                                                    const WSObject& websites);
    std::shared_ptr<WSOperation> listFilterPhrasesForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> addFilterPhrasesForManagedUser(const WSObject& managedUser, const WSObject& phrases);
    std::shared_ptr<WSOperation> deleteFilterPhrasesForManagedUser(const WSObject& managedUser,
                                                                   const WSObject& phrases);
    std::shared_ptr<WSOperation> listFilterNetworksForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> addFilterNetworksForManagedUser(const WSObject& managedUser, const WSObject& networks);
    std::shared_ptr<WSOperation> deleteFilterNetworksForManagedUser(const WSObject& managedUser,
                                                                    const WSObject& networks);
    std::shared_ptr<WSOperation> listFilterSocialMediaForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateFilterSocialMediaForManagedUser(const WSObject& managedUser,
                                                                       const WSObject& socialMedia);
    std::shared_ptr<WSOperation> listFilterVideosForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateFilterVideosForManagedUser(const WSObject& managedUser, const WSObject& videos);

    // ---- WebServiceApps ----
    std::shared_ptr<WSOperation> listAllAppsForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllApps();
    std::shared_ptr<WSOperation> searchApp(const WSObject& application);
    std::shared_ptr<WSOperation> addApps(const WSObject& applications, const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateApps(const WSObject& applications, const WSObject& managedUser);
    std::shared_ptr<WSOperation> appControlsForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllAppControls();
    std::shared_ptr<WSOperation> updateAppControls(const WSObject& appControl, const WSObject& managedUser);
    std::shared_ptr<WSOperation> listOfAppsInDevice(const WSObject& device, const WSObject& managedUser,
                                                    const WSObject& appFilterSettings);

    // ---- WebServiceMessages ----
    std::shared_ptr<WSOperation> addWebsiteRequest(const WSObject& websiteRequest, const WSObject& managedUser);
    std::shared_ptr<WSOperation> addAppRequest(const WSObject& appRequest, const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllWebsiteRequestsForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateWebsiteRequest(const WSObject& websiteRequest);
    std::shared_ptr<WSOperation> updateWebsiteRequests(const WSObject& websiteRequests);
    std::shared_ptr<WSOperation> listAllAppRequestsForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateAppRequest(const WSObject& appRequest);
    std::shared_ptr<WSOperation> updateAppRequests(const WSObject& appRequests);
    std::shared_ptr<WSOperation> registerNotificationsForDevice(const WSObject& device, const WSObject& client,
                                                                const WSObject& api);
    std::shared_ptr<WSOperation> registerNotificationsForDeviceInChild(const WSObject& device,
                                                                       const WSObject& managedUser,
                                                                       const WSObject& client, const WSObject& api);
    std::shared_ptr<WSOperation> listAllNotificationMessages();
    std::shared_ptr<WSOperation> updateNotificationMessage(const WSObject& notificationMessage);
    std::shared_ptr<WSOperation> updateNotificationMessageForChild(const WSObject& notificationMessage);
    std::shared_ptr<WSOperation> listAllMessages();
    std::shared_ptr<WSOperation> listAllMessagesForChildUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> addScreenTimeRequest(const WSObject& screenTimeRequest, const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllScreenTimeRequestsForManagedUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateScreenTimeRequest(const WSObject& screenTimeRequest);
    std::shared_ptr<WSOperation> updateScreenTimeRequests(const WSObject& screenTimeRequests);

    // ---- WebServiceTasks ----
    std::shared_ptr<WSOperation> addManagedUserTask(const WSObject& managedUserTask);
    std::shared_ptr<WSOperation> updateManagedUserTaskStatus(const WSObject& managedUserTask);
    std::shared_ptr<WSOperation> updateManagedUserTaskStatusInBackground(const WSObject& managedUserTask,
                                                                         const WSObject& session);
    std::shared_ptr<WSOperation> updateManagedUserTask(const WSObject& managedUserTask);
    std::shared_ptr<WSOperation> deleteManagedUserTasks(const WSObject& managedUserTasks);
    std::shared_ptr<WSOperation> listAllTasksForUsers(const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllTasksForUsersForDateRange(const WSObject& customTaskFilters);
    std::shared_ptr<WSOperation> updateManagedUserTaskStatusForUser(const WSObject& managedUserTask);
    std::shared_ptr<WSOperation> getTaskDashboardUrlForUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> getTaskSummaryForUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> getCustomTaskDescription(const WSObject& managedUserTask);
    std::shared_ptr<WSOperation> updateCustomTaskDescription(const WSObject& managedUserTask);
    std::shared_ptr<WSOperation> getResourcesUploadUrlForTask(const WSObject& managedUserTask,
                                                              const WSObject& resources);
    std::shared_ptr<WSOperation> getResourcesDownloadUrlForTask(const WSObject& managedUserTask,
                                                                const WSObject& resources);
    std::shared_ptr<WSOperation> deleteResource(const WSObject& resource, const WSObject& managedUserTask);

    // ---- WebServiceMindfulnessTasks ----
    std::shared_ptr<WSOperation> listAllMindfulnessSessionListForOrganizationWithFilters(
        const WSObject& mindfulnessFilters, const WSObject& range);
    std::shared_ptr<WSOperation> addMindfulnessUserSetting(const WSObject& mindfulnessUserSetting,
                                                           const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateMindfulnessUserSetting(const WSObject& mindfulnessUserSetting);
    std::shared_ptr<WSOperation> listAllMindfulnessUserSettingsForUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllMindfulnessSessionListForChildUser(const WSObject& managedUser,
                                                                           const WSObject& mindfulnessFilters,
                                                                           const WSObject& range);
    std::shared_ptr<WSOperation> listAllMindfulnessSessionListForUser(const WSObject& managedUser,
                                                                      const WSObject& mindfulnessFilters,
                                                                      const WSObject& range);
    std::shared_ptr<WSOperation> getMindfulnessSessionHistoryForUser(const WSObject& managedUser,
                                                                     const WSObject& mindfulnessSession);
    std::shared_ptr<WSOperation> getMindfulnessSummaryForUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> mindfulnessSessionRewardClaimForUser(const WSObject& managedUser,
                                                                      const WSObject& mindfulnessSession);
    std::shared_ptr<WSOperation> getMindfulnessSessionSummaryForOrganizationWithFilters(
        const WSObject& mindfulnessFilters);
    std::shared_ptr<WSOperation> listAllAmbienceAudios();
    std::shared_ptr<WSOperation> listAllMindfulnessTags();

    // ---- WebServiceSelfMode ----
    std::shared_ptr<WSOperation> getSelfModeDashboardSummary();
    std::shared_ptr<WSOperation> getSelfModeHappinessSetting();
    std::shared_ptr<WSOperation> updateHappinessUserSettingInSelfMode(const WSObject& happinessUserSetting);
    std::shared_ptr<WSOperation> listAllHappinessResponsesSelfModeWithFilters(const WSObject& happinessFilters);
    std::shared_ptr<WSOperation> getHappinessResponseInSelfMode(const WSObject& happinessResponse);
    std::shared_ptr<WSOperation> createHappinessResponseInSelfMode(const WSObject& happinessResponse);
    std::shared_ptr<WSOperation> listAllMindfulnessSessionListInSelfModeWithFilters(const WSObject& mindfulnessFilters,
                                                                                    const WSObject& range);
    std::shared_ptr<WSOperation> getMindfulnessSessionSummaryInSelfModeWithFilters(const WSObject& mindfulnessFilters);
    std::shared_ptr<WSOperation> mindfulnessSessionRewardClaimForUserSelfMode(const WSObject& mindfulnessSession);

    // ---- WebServiceHappiness ----
    std::shared_ptr<WSOperation> listAllHappinessQuestions();
    std::shared_ptr<WSOperation> addHappinessUserSetting(const WSObject& happinessUserSetting,
                                                         const WSObject& managedUser);
    std::shared_ptr<WSOperation> updateHappinessUserSetting(const WSObject& happinessUserSetting,
                                                            const WSObject& managedUser);
    std::shared_ptr<WSOperation> deleteHappinessUserSetting(const WSObject& happinessUserSetting);
    std::shared_ptr<WSOperation> listAllHappinessUserSettingsForChildUser(const WSObject& managedUser);
    std::shared_ptr<WSOperation> listAllHappinessResponsesForUserWithFilters(const WSObject& happinessFilters);
    std::shared_ptr<WSOperation> listAllHappinessResponsesForChildUserWithFilters(const WSObject& happinessFilters);
    std::shared_ptr<WSOperation> getHappinessResponseForUser(const WSObject& managedUser,
                                                             const WSObject& happinessResponse);
    std::shared_ptr<WSOperation> createHappinessResponseForUser(const WSObject& managedUser,
                                                                const WSObject& happinessResponse);

    // WebServiceSessionDelegate: replay or drop what was held back.
    void refreshSessionDidFinish() override;
    void refreshSessionDidFailWithError(const kavlo::Error& error) override;
    void loginDidEnd(int status, const WSObjectDictionary& results, const kavlo::OptError& error) override;
    void loginDidFail(std::uint64_t generation, int status, const WSObjectDictionary& results,
                      const kavlo::OptError& error) override;

    const std::string& baseUrl() const { return baseUrl_; }
    int dataFormat() const { return dataFormat_; }
    // The table entry of an API name (exact match), or nullptr.
    const kavlo::Dictionary* apiDefinitionFor(const std::string& api) const;
    const std::map<std::string, kavlo::Dictionary>& webServiceDefs() const { return webServiceDefs_; }
    WSFormatSettings formatSettings() const;
    const std::shared_ptr<WebServiceSession>& webServiceSession() const { return webServiceSession_; }
    kavlo::DispatchQueuePtr webServiceThread() const;
    std::shared_ptr<WSNotificationCenter> notificationCenter() const;
    // Calls held back, oldest first (their API names).
    std::vector<std::string> pendingOperations() const;

private:
    struct PendingEntry {
        std::string apiname;
        std::shared_ptr<WSRequest> request;
        std::shared_ptr<WSOperation> operation;
        // The caller's login it waits behind; 0 when it waits for a re-login.
        std::uint64_t behindLogin = 0;
    };
    struct LoginFollower {
        std::shared_ptr<WSOperation> operation;
        std::string notification;
    };

    void loadAllApiDefinitions(const std::string& folder);
    // "Session", "Client" and "Api" as the session holds them now.
    WSObjectDictionary sessionBlocks() const;
    // Schedules the API with the session blocks (or none) and the method's own keys. A missing
    // value is never put in: a required one then fails the request with its path, and the call
    // is announced with that error.
    using OwnKeys = std::initializer_list<std::pair<const char*, WSObject>>;
    std::shared_ptr<WSOperation> scheduleWithSession(const std::string& api, OwnKeys own);
    std::shared_ptr<WSOperation> scheduleWith(const std::string& api, OwnKeys own, WSObjectDictionary input = {});

    std::string baseUrl_;
    std::string clientKey_;
    int dataFormat_ = 0;
    std::map<std::string, kavlo::Dictionary> webServiceDefs_;
    std::shared_ptr<WebServiceContext> context_;
    std::shared_ptr<WebServiceSession> webServiceSession_;
    // Guarded by context_->lock.
    std::vector<PendingEntry> pendingOperations_;
    // "login" calls made while a login ran: not sent, announced with that login's outcome.
    std::vector<LoginFollower> loginFollowers_;
};

}  // namespace kws
