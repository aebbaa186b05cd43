#pragma once

// The exported constants of the XML client: error domain and texts, the output keys under which
// callers find lists in results, and the notification names. Each value is its own name (the
// output keys: the name without "WSOutput").

#include <cstddef>

namespace kws {

inline constexpr const char* KavloWebServiceErrorDomain = "KavloWebServiceErrorDomain";

// Error codes of KavloWebServiceErrorDomain the library itself makes (a failed transfer keeps the
// transport's own code).
inline constexpr int kWSErrorRequestInvalid = 2;
inline constexpr int kWSErrorResponseInvalid = 6;
inline constexpr int kWSErrorAutologinFailed = 7;
inline constexpr int kWSErrorServerPage = 9;

inline constexpr const char* ErrorValidatingRequest = "Validation Error, data not given in the request";
inline constexpr const char* ErrorResponseInvalid = "Response is not valid. Try again!";
inline constexpr const char* ErrorFormattingAutologinRequest = "Error in Formatting Autologin Request";
inline constexpr const char* ErrorAutologinRequest = "Error returned by Autologin Request";
inline constexpr const char* ErrorDeformattingAutologinResponse = "Error in deformatting Autologin Response";
inline constexpr const char* ErrorConnectionAutologinRequest = "Error in Connection for Autologin Request";
inline constexpr const char* ErrorConnectionRequest = "Error in Connection for sending the Request";
inline constexpr const char* ErrorSessionInvalid = "Session Invalid. Login to continue";

// Texts of the server-error answers (code 9).
inline constexpr const char* kWSServerUnreachableText = "Could not connect to server at this time. Try again later";
inline constexpr const char* kWSServerWentWrongText = "Something went wrong in the server!";

// Output keys.
inline constexpr const char* WSOutputAmbienceAudios = "AmbienceAudios";
inline constexpr const char* WSOutputAppControls = "AppControls";
inline constexpr const char* WSOutputAppRequests = "AppRequests";
inline constexpr const char* WSOutputApplications = "Applications";
inline constexpr const char* WSOutputCategories = "Categories";
inline constexpr const char* WSOutputDevices = "Devices";
inline constexpr const char* WSOutputFilterLevels = "FilterLevels";
inline constexpr const char* WSOutputFilterSummaries = "FilterSummaries";
inline constexpr const char* WSOutputFilterTokens = "FilterTokens";
inline constexpr const char* WSOutputGoalSummaries = "GoalSummaries";
inline constexpr const char* WSOutputHappinessQuestions = "HappinessQuestions";
inline constexpr const char* WSOutputHappinessResponses = "HappinessResponses";
inline constexpr const char* WSOutputHappinessUserSettings = "HappinessUserSettings";
inline constexpr const char* WSOutputManagedUserTaskSummaries = "ManagedUserTaskSummaries";
inline constexpr const char* WSOutputManagedUsers = "ManagedUsers";
inline constexpr const char* WSOutputMindfulnessSessions = "MindfulnessSessions";
inline constexpr const char* WSOutputMindfulnessTags = "MindfulnessTags";
inline constexpr const char* WSOutputNetworks = "Networks";
inline constexpr const char* WSOutputNotificationMessages = "NotificationMessages";
inline constexpr const char* WSOutputNotifications = "Notifications";
inline constexpr const char* WSOutputPhrases = "Phrases";
inline constexpr const char* WSOutputPrivileges = "Privileges";
inline constexpr const char* WSOutputReportFrequencies = "ReportFrequencies";
inline constexpr const char* WSOutputReportTypes = "ReportTypes";
inline constexpr const char* WSOutputResources = "Resources";
inline constexpr const char* WSOutputRoles = "Roles";
inline constexpr const char* WSOutputScreenTimeOverrides = "ScreenTimeOverrides";
inline constexpr const char* WSOutputScreenTimeRequests = "ScreenTimeRequests";
inline constexpr const char* WSOutputScreenTimes = "ScreenTimes";
inline constexpr const char* WSOutputScreentimeAllowances = "ScreentimeAllowances";
inline constexpr const char* WSOutputScreentimeUsage = "ScreentimeUsage";
inline constexpr const char* WSOutputScreentimeUsages = "ScreentimeUsages";
inline constexpr const char* WSOutputSocialMedia = "SocialMedia";
inline constexpr const char* WSOutputStatus = "Status";
inline constexpr const char* WSOutputUsers = "Users";
inline constexpr const char* WSOutputVideos = "Videos";
inline constexpr const char* WSOutputWebsiteRequests = "WebsiteRequests";
inline constexpr const char* WSOutputWebsites = "Websites";

// Notification names.
inline constexpr const char* ActivateAdminAccountNotification = "ActivateAdminAccountNotification";
inline constexpr const char* AddAppRequestNotification = "AddAppRequestNotification";
inline constexpr const char* AddAppsNotification = "AddAppsNotification";
inline constexpr const char* AddEmailReportNotification = "AddEmailReportNotification";
inline constexpr const char* AddHappinessUserSettingNotification = "AddHappinessUserSettingNotification";
inline constexpr const char* AddManagedUserCustomTaskNotification = "AddManagedUserCustomTaskNotification";
inline constexpr const char* AddManagedUserFilterNetworksNotification = "AddManagedUserFilterNetworksNotification";
inline constexpr const char* AddManagedUserFilterPhrasesNotification = "AddManagedUserFilterPhrasesNotification";
inline constexpr const char* AddManagedUserFilterWebsitesNotification = "AddManagedUserFilterWebsitesNotification";
inline constexpr const char* AddMindfulnessUserSettingNotification = "AddMindfulnessUserSettingNotification";
inline constexpr const char* AddOrganizationManagedUserNotification = "AddOrganizationManagedUserNotification";
inline constexpr const char* AddOrganizationUserNotification = "AddOrganizationUserNotification";
inline constexpr const char* AddRewardForUserNotification = "AddRewardForUserNotification";
inline constexpr const char* AddScreenTimeRequestNotification = "AddScreenTimeRequestNotification";
inline constexpr const char* AddWebsiteRequestNotification = "AddWebsiteRequestNotification";
inline constexpr const char* AssociateManagedUsersNotification = "AssociateManagedUsersNotification";
inline constexpr const char* BlockDeviceNotification = "BlockDeviceNotification";
inline constexpr const char* BlockManagedUsersNotification = "BlockManagedUsersNotification";
inline constexpr const char* CloneManagedUserNotification = "CloneManagedUserNotification";
inline constexpr const char* CreateHappinessResponseNotification = "CreateHappinessResponseNotification";
inline constexpr const char* CreateHappinessResponseSelfModeNotification =
    "CreateHappinessResponseSelfModeNotification";
inline constexpr const char* CustomTasksSummaryForUserNotification = "CustomTasksSummaryForUserNotification";
inline constexpr const char* DeactivateAdminAccountNotification = "DeactivateAdminAccountNotification";
inline constexpr const char* DeductRewardForUserNotification = "DeductRewardForUserNotification";
inline constexpr const char* DeleteCustomTaskNotification = "DeleteCustomTaskNotification";
inline constexpr const char* DeleteCustomTaskResourceNotification = "DeleteCustomTaskResourceNotification";
inline constexpr const char* DeleteDeviceNotification = "DeleteDeviceNotification";
inline constexpr const char* DeleteDevicesNotification = "DeleteDevicesNotification";
inline constexpr const char* DeleteEmailReportNotification = "DeleteEmailReportNotification";
inline constexpr const char* DeleteHappinessUserSettingNotification = "DeleteHappinessUserSettingNotification";
inline constexpr const char* DeleteManagedUserFilterNetworksNotification =
    "DeleteManagedUserFilterNetworksNotification";
inline constexpr const char* DeleteManagedUserFilterPhrasesNotification = "DeleteManagedUserFilterPhrasesNotification";
inline constexpr const char* DeleteManagedUserFilterWebsitesNotification =
    "DeleteManagedUserFilterWebsitesNotification";
inline constexpr const char* DeleteOrganizationManagedUserNotification = "DeleteOrganizationManagedUserNotification";
inline constexpr const char* DeleteOrganizationUserNotification = "DeleteOrganizationUserNotification";
inline constexpr const char* DeleteScreenTimeNotification = "DeleteScreenTimeNotification";
inline constexpr const char* DeleteScreenTimeOverrideNotification = "DeleteScreenTimeOverrideNotification";
inline constexpr const char* DeviceCheckInNotification = "DeviceCheckInNotification";
inline constexpr const char* DisassociateManagedUsersNotification = "DisassociateManagedUsersNotification";
inline constexpr const char* GetCustomTaskDescriptionNotification = "GetCustomTaskDescriptionNotification";
inline constexpr const char* GetCustomTaskResourcesDownloadUrlNotification =
    "GetCustomTaskResourcesDownloadUrlNotification";
inline constexpr const char* GetCustomTaskResourcesUploadUrlNotification =
    "GetCustomTaskResourcesUploadUrlNotification";
inline constexpr const char* GetDashboardURLNotification = "GetDashboardURLNotification";
inline constexpr const char* GetDeviceForS1Notification = "GetDeviceForS1Notification";
inline constexpr const char* GetDeviceNotification = "GetDeviceNotification";
inline constexpr const char* GetFilterTokenForDeviceNotification = "GetFilterTokenForDeviceNotification";
inline constexpr const char* GetHappinessResponseNotification = "GetHappinessResponseNotification";
inline constexpr const char* GetHappinessResponseSelfModeNotification = "GetHappinessResponseSelfModeNotification";
inline constexpr const char* GetMDMProfileForHashNotification = "GetMDMProfileForHashNotification";
inline constexpr const char* GetManagedUserNotification = "GetManagedUserNotification";
inline constexpr const char* GetMindfulnessSessionHistoryForUserNotification =
    "GetMindfulnessSessionHistoryForUserNotification";
inline constexpr const char* GetMindfulnessSessionSummaryForUserNotification =
    "GetMindfulnessSessionSummaryForUserNotification";
inline constexpr const char* GetOrganizationManagedUserNotification = "GetOrganizationManagedUserNotification";
inline constexpr const char* GetOrganizationNotification = "GetOrganizationNotification";
inline constexpr const char* GetOrganizationUserNotification = "GetOrganizationUserNotification";
inline constexpr const char* GetSelfModeDashboardSummaryNotification = "GetSelfModeDashboardSummaryNotification";
inline constexpr const char* GetTaskDashboardUrlNotification = "GetTaskDashboardUrlNotification";
inline constexpr const char* GetTimezoneForManagedUserNotification = "GetTimezoneForManagedUserNotification";
inline constexpr const char* GetUserNotification = "GetUserNotification";
inline constexpr const char* ListAlMindfulnessUserSettingsNotification = "ListAlMindfulnessUserSettingsNotification";
inline constexpr const char* ListAllAdminAccountsNotification = "ListAllAdminAccountsNotification";
inline constexpr const char* ListAllAmbienceAudiosNotification = "ListAllAmbienceAudiosNotification";
inline constexpr const char* ListAllAppControlsNotification = "ListAllAppControlsNotification";
inline constexpr const char* ListAllAppRequestsNotification = "ListAllAppRequestsNotification";
inline constexpr const char* ListAllAppsForManagedUserNotification = "ListAllAppsForManagedUserNotification";
inline constexpr const char* ListAllAppsInDeviceNotification = "ListAllAppsInDeviceNotification";
inline constexpr const char* ListAllAppsNotification = "ListAllAppsNotification";
inline constexpr const char* ListAllDevicesNotification = "ListAllDevicesNotification";
inline constexpr const char* ListAllEmailReportsNotification = "ListAllEmailReportsNotification";
inline constexpr const char* ListAllGlobalBlockedCategoriesNotification = "ListAllGlobalBlockedCategoriesNotification";
inline constexpr const char* ListAllGlobalBlockedSocialMediaNotification =
    "ListAllGlobalBlockedSocialMediaNotification";
inline constexpr const char* ListAllGlobalBlockedVideosNotification = "ListAllGlobalBlockedVideosNotification";
inline constexpr const char* ListAllGlobalCategoriesNotification = "ListAllGlobalCategoriesNotification";
inline constexpr const char* ListAllGlobalFilterLevelsNotification = "ListAllGlobalFilterLevelsNotification";
inline constexpr const char* ListAllGlobalNotificationsNotification = "ListAllGlobalNotificationsNotification";
inline constexpr const char* ListAllGlobalReportFrequenciesNotification = "ListAllGlobalReportFrequenciesNotification";
inline constexpr const char* ListAllGlobalReportTypesNotification = "ListAllGlobalReportTypesNotification";
inline constexpr const char* ListAllGlobalScreenTimesNotification = "ListAllGlobalScreenTimesNotification";
inline constexpr const char* ListAllGlobalSocialMediaNotification = "ListAllGlobalSocialMediaNotification";
inline constexpr const char* ListAllGlobalVideosNotification = "ListAllGlobalVideosNotification";
inline constexpr const char* ListAllHappinessQuestionsNotification = "ListAllHappinessQuestionsNotification";
inline constexpr const char* ListAllHappinessResponsesForChildUserNotification =
    "ListAllHappinessResponsesForChildUserNotification";
inline constexpr const char* ListAllHappinessResponsesForUserNotification =
    "ListAllHappinessResponsesForUserNotification";
inline constexpr const char* ListAllHappinessResponsesSelfModeNotification =
    "ListAllHappinessResponsesSelfModeNotification";
inline constexpr const char* ListAllHappinessUserSettingsNotification = "ListAllHappinessUserSettingsNotification";
inline constexpr const char* ListAllLaunchMessagesNotification = "ListAllLaunchMessagesNotification";
inline constexpr const char* ListAllManagedUserFilterCategoriesNotification =
    "ListAllManagedUserFilterCategoriesNotification";
inline constexpr const char* ListAllManagedUserFilterNetworksNotification =
    "ListAllManagedUserFilterNetworksNotification";
inline constexpr const char* ListAllManagedUserFilterPhrasesNotification =
    "ListAllManagedUserFilterPhrasesNotification";
inline constexpr const char* ListAllManagedUserFilterSocialMediaNotification =
    "ListAllManagedUserFilterSocialMediaNotification";
inline constexpr const char* ListAllManagedUserFilterSummariesNotification =
    "ListAllManagedUserFilterSummariesNotification";
inline constexpr const char* ListAllManagedUserFilterVideosNotification = "ListAllManagedUserFilterVideosNotification";
inline constexpr const char* ListAllManagedUserFilterWebsitesNotification =
    "ListAllManagedUserFilterWebsitesNotification";
inline constexpr const char* ListAllManagedUserFilterWhiteListOnlyWebsitesNotification =
    "ListAllManagedUserFilterWhiteListOnlyWebsitesNotification";
inline constexpr const char* ListAllManagedUsersNotification = "ListAllManagedUsersNotification";
inline constexpr const char* ListAllMessagesForChildUserNotification = "ListAllMessagesForChildUserNotification";
inline constexpr const char* ListAllMessagesNotification = "ListAllMessagesNotification";
inline constexpr const char* ListAllMindfulnessSessionSummaryForOrganizationNotification =
    "ListAllMindfulnessSessionSummaryForOrganizationNotification";
inline constexpr const char* ListAllMindfulnessSessionSummarySelfModeNotification =
    "ListAllMindfulnessSessionSummarySelfModeNotification";
inline constexpr const char* ListAllMindfulnessSessionsListForManagedUserNotification =
    "ListAllMindfulnessSessionsListForManagedUserNotification";
inline constexpr const char* ListAllMindfulnessSessionsListForOrganizationNotification =
    "ListAllMindfulnessSessionsListForOrganizationNotification";
inline constexpr const char* ListAllMindfulnessSessionsListForUserNotification =
    "ListAllMindfulnessSessionsListForUserNotification";
inline constexpr const char* ListAllMindfulnessSessionsListSelfModeNotification =
    "ListAllMindfulnessSessionsListSelfModeNotification";
inline constexpr const char* ListAllMindfulnessTagsNotification = "ListAllMindfulnessTagsNotification";
inline constexpr const char* ListAllNotificationMessagesNotification = "ListAllNotificationMessagesNotification";
inline constexpr const char* ListAllNotificationsNotification = "ListAllNotificationsNotification";
inline constexpr const char* ListAllOrganizationManagedUsersNotification =
    "ListAllOrganizationManagedUsersNotification";
inline constexpr const char* ListAllOrganizationManagedUsersUnderUserNotification =
    "ListAllOrganizationManagedUsersUnderUserNotification";
inline constexpr const char* ListAllOrganizationUsersNotification = "ListAllOrganizationUsersNotification";
inline constexpr const char* ListAllRolesNotification = "ListAllRolesNotification";
inline constexpr const char* ListAllScreenTimeRequestsNotification = "ListAllScreenTimeRequestsNotification";
inline constexpr const char* ListAllScreenTimesForManagedUserNotification =
    "ListAllScreenTimesForManagedUserNotification";
inline constexpr const char* ListAllScreenTimesNotification = "ListAllScreenTimesNotification";
inline constexpr const char* ListAllUserDevicesNotification = "ListAllUserDevicesNotification";
inline constexpr const char* ListAllUsersCustomTasksForDateRangeNotification =
    "ListAllUsersCustomTasksForDateRangeNotification";
inline constexpr const char* ListAllUsersCustomTasksNotification = "ListAllUsersCustomTasksNotification";
inline constexpr const char* ListAllUsersNotification = "ListAllUsersNotification";
inline constexpr const char* ListAllWebsiteRequestsNotification = "ListAllWebsiteRequestsNotification";
inline constexpr const char* ListAppControlsForManagedUserNotification = "ListAppControlsForManagedUserNotification";
inline constexpr const char* ListHappinessUserSettingSelfModeNotification =
    "ListHappinessUserSettingSelfModeNotification";
inline constexpr const char* ListScreentimeAllowancesForAllUsersNotification =
    "ListScreentimeAllowancesForAllUsersNotification";
inline constexpr const char* ListScreentimeAllowancesForGivenUserNotification =
    "ListScreentimeAllowancesForGivenUserNotification";
inline constexpr const char* LocateDeviceNotification = "LocateDeviceNotification";
inline constexpr const char* LoginNotification = "LoginNotification";
inline constexpr const char* LogoutNotification = "LogoutNotification";
inline constexpr const char* MindfulnessSessionRewardClaimNotification = "MindfulnessSessionRewardClaimNotification";
inline constexpr const char* MindfulnessSessionRewardClaimSelfModeNotification =
    "MindfulnessSessionRewardClaimSelfModeNotification";
inline constexpr const char* NotificationUpdatedNotification = "NotificationUpdatedNotification";
inline constexpr const char* RegisterClientDeviceNotification = "RegisterClientDeviceNotification";
inline constexpr const char* RegisterDeviceNotification = "RegisterDeviceNotification";
inline constexpr const char* RegisterForPushNotificationChildNotification =
    "RegisterForPushNotificationChildNotification";
inline constexpr const char* RegisterForPushNotificationNotification = "RegisterForPushNotificationNotification";
inline constexpr const char* ResetPasswordNotification = "ResetPasswordNotification";
inline constexpr const char* ScreentimeUsageMDMPingNotification = "ScreentimeUsageMDMPingNotification";
inline constexpr const char* ScreentimeUsageSummaryForUserNotification = "ScreentimeUsageSummaryForUserNotification";
inline constexpr const char* SearchAppNotification = "SearchAppNotification";
inline constexpr const char* SessionRefreshFailedNotification = "SessionRefreshFailedNotification";
inline constexpr const char* SetScreentimeUsageMDMEndNotification = "SetScreentimeUsageMDMEndNotification";
inline constexpr const char* SignUpNotification = "SignUpNotification";
inline constexpr const char* SwitchOrganizationNotification = "SwitchOrganizationNotification";
inline constexpr const char* UnblockDeviceNotification = "UnblockDeviceNotification";
inline constexpr const char* UnblockManagedUsersNotification = "UnblockManagedUsersNotification";
inline constexpr const char* UpdateActiveUserNotification = "UpdateActiveUserNotification";
inline constexpr const char* UpdateAppControlsNotification = "UpdateAppControlsNotification";
inline constexpr const char* UpdateAppRequestNotification = "UpdateAppRequestNotification";
inline constexpr const char* UpdateAppRequestsNotification = "UpdateAppRequestsNotification";
inline constexpr const char* UpdateAppsNotification = "UpdateAppsNotification";
inline constexpr const char* UpdateCustomTaskDescriptionNotification = "UpdateCustomTaskDescriptionNotification";
inline constexpr const char* UpdateCustomTaskNotification = "UpdateCustomTaskNotification";
inline constexpr const char* UpdateCustomTaskStatusForUserNotification = "UpdateCustomTaskStatusForUserNotification";
inline constexpr const char* UpdateCustomTaskStatusInBackgroundNotification =
    "UpdateCustomTaskStatusInBackgroundNotification";
inline constexpr const char* UpdateCustomTaskStatusNotification = "UpdateCustomTaskStatusNotification";
inline constexpr const char* UpdateDeviceFilterModeNotification = "UpdateDeviceFilterModeNotification";
inline constexpr const char* UpdateDeviceLocationNotification = "UpdateDeviceLocationNotification";
inline constexpr const char* UpdateDeviceNotification = "UpdateDeviceNotification";
inline constexpr const char* UpdateDeviceSuperviseStatusNotification = "UpdateDeviceSuperviseStatusNotification";
inline constexpr const char* UpdateDinnerTimeNotification = "UpdateDinnerTimeNotification";
inline constexpr const char* UpdateEmailReportNotification = "UpdateEmailReportNotification";
inline constexpr const char* UpdateHappinessUserSettingNotification = "UpdateHappinessUserSettingNotification";
inline constexpr const char* UpdateHappinessUserSettingSelfModeNotification =
    "UpdateHappinessUserSettingSelfModeNotification";
inline constexpr const char* UpdateManagedUserFilterCategoriesNotification =
    "UpdateManagedUserFilterCategoriesNotification";
inline constexpr const char* UpdateManagedUserFilterSocialMediaNotification =
    "UpdateManagedUserFilterSocialMediaNotification";
inline constexpr const char* UpdateManagedUserFilterVideosNotification = "UpdateManagedUserFilterVideosNotification";
inline constexpr const char* UpdateManagedUserFilterWhiteListOnlyWebsitesNotification =
    "UpdateManagedUserFilterWhiteListOnlyWebsitesNotification";
inline constexpr const char* UpdateMindfulnessUserSettingNotification = "UpdateMindfulnessUserSettingNotification";
inline constexpr const char* UpdateNotificationMessageForChildNotification =
    "UpdateNotificationMessageForChildNotification";
inline constexpr const char* UpdateNotificationMessageNotification = "UpdateNotificationMessageNotification";
inline constexpr const char* UpdateOrganizationManagedUserNotification = "UpdateOrganizationManagedUserNotification";
inline constexpr const char* UpdateOrganizationUserNotification = "UpdateOrganizationUserNotification";
inline constexpr const char* UpdatePasswordNotification = "UpdatePasswordNotification";
inline constexpr const char* UpdateScreenTimeOverridesNotification = "UpdateScreenTimeOverridesNotification";
inline constexpr const char* UpdateScreenTimeRequestNotification = "UpdateScreenTimeRequestNotification";
inline constexpr const char* UpdateScreenTimeRequestsNotification = "UpdateScreenTimeRequestsNotification";
inline constexpr const char* UpdateScreenTimesNotification = "UpdateScreenTimesNotification";
inline constexpr const char* UpdateScreentimeAllowanceNotification = "UpdateScreentimeAllowanceNotification";
inline constexpr const char* UpdateScreentimeUsageNotification = "UpdateScreentimeUsageNotification";
inline constexpr const char* UpdateTimezoneForManagedUserNotification = "UpdateTimezoneForManagedUserNotification";
inline constexpr const char* UpdateWebsiteRequestNotification = "UpdateWebsiteRequestNotification";
inline constexpr const char* UpdateWebsiteRequestsNotification = "UpdateWebsiteRequestsNotification";

// Every notification name above, for checks of the definition lists.
const char* const* allNotificationNames(std::size_t* count);

}  // namespace kws
