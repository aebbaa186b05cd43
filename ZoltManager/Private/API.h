#pragma once

// The REST API's relative paths, one table. Every request URL is the base URL followed directly
// by one of these (no "/" inserted), so the base URL ends in "/". The texts go on the wire as
// written: their quirks ("manageduser/...", "managed_user/screen_time/...") are the server's.
//
//   apiPath("API.Device.register")   // "device/register", checked at compile time

#include <array>
#include <cstddef>
#include <string_view>

namespace zolt {

struct APIPath {
    std::string_view constant;  // the constant's name, as the operations refer to it
    std::string_view path;
};

inline constexpr std::array<APIPath, 115> kAPIPaths{{
    {"API.Auth.login", "login"},
    {"API.Auth.signup", "signup"},
    {"API.Auth.logout", "logout"},
    {"API.Account.updateStatus", "account/status/update"},
    {"API.Account.migrate", "account/migrate"},
    {"API.FAQ.list", "faq/list"},
    {"API.Parenting.list", "parenting/list"},
    {"API.User.list", "user/list"},
    {"API.User.add", "user/add"},
    {"API.User.update", "user/update"},
    {"API.User.delete", "user/delete"},
    {"API.User.associateUsers", "user/managed-user/associate"},
    {"API.User.disassociateUsers", "user/managed-user/disassociate"},
    {"API.User.updatePassword", "user/password/update"},
    {"API.User.resetPassword", "user/password/reset"},
    {"API.User.location", "user/location"},
    {"API.User.Messages.list", "user/messages/list"},
    {"API.User.Messages.update", "user/messages/update"},
    {"API.User.Messages.Sessionless.update", "user/messages/update-info"},
    {"API.User.Screentime.summary", "screentime/summary"},
    {"API.User.Dashboard.summary", "dashboard/summary"},
    {"API.User.PushNotification.register", "user/notifications/register"},
    {"API.ManagedUser.list", "managed-user/list"},
    {"API.ManagedUser.add", "managed-user/add"},
    {"API.ManagedUser.update", "managed-user/update"},
    {"API.ManagedUser.delete", "managed-user/delete"},
    {"API.ManagedUser.Settings.duplicate", "filter/duplicate"},
    {"API.ManagedUser.Apps.request", "managed-user/app/request"},
    {"API.ManagedUser.GraceTime.request", "managed-user/grace-time/request"},
    {"API.ManagedUser.GraceTime.Sessionless.request", "managed-user/grace-time/request-ios"},
    {"API.ManagedUser.Messages.list", "managed-user/messages/list"},
    {"API.ManagedUser.Messages.update", "managed-user/messages/update"},
    {"API.ManagedUser.Screentime.summary", "managed-user/screentime/summary"},
    {"API.ManagedUser.Dashboard.summary", "managed-user/dashboard/summary"},
    {"API.ManagedUser.Dashboard.url", "child/web-url"},
    {"API.ManagedUser.PushNotification.register", "managed-user/notifications/register"},
    {"API.ManagedUser.Activities.add", "managed-user/activities/add"},
    {"API.Defaults.FilterLevels.list", "defaults/filter-levels"},
    {"API.Defaults.Roles.list", "defaults/roles"},
    {"API.Defaults.AppCategories.list", "defaults/app-categories"},
    {"API.Defaults.Cohorts.list", "defaults/app-cohorts"},
    {"API.Defaults.WebCategories.list", "defaults/web-categories"},
    {"API.Defaults.ReportTypes.list", "defaults/report-types"},
    {"API.Defaults.ReportFrequencies.list", "defaults/report-frequencies"},
    {"API.Filter.category_mappings", "filter/category-mappings"},
    {"API.Filter.Contents.summary", "filter/contents/summary"},
    {"API.Filter.Contents.info", "filter/contents/update/info"},
    {"API.Filter.PhraseOverrides.list", "filter/phrases/list"},
    {"API.Filter.PhraseOverrides.add", "filter/phrases/add"},
    {"API.Filter.PhraseOverrides.delete", "filter/phrases/delete"},
    {"API.Filter.WebsiteOverrides.list", "filter/websites/list"},
    {"API.Filter.WebsiteOverrides.add", "filter/websites/add"},
    {"API.Filter.WebsiteOverrides.delete", "filter/websites/delete"},
    {"API.Filter.WebsiteOverrides.AdvancedSetting.get", "filter/websites/whitelist-only"},
    {"API.Filter.WebsiteOverrides.AdvancedSetting.update", "filter/websites/whitelist-only/update"},
    {"API.Filter.WebCategories.list", "filter/web-categories/list"},
    {"API.Filter.WebCategories.update", "filter/web-categories/update"},
    {"API.Filter.NetworkOverrides.list", "filter/networks/list"},
    {"API.Filter.NetworkOverrides.add", "filter/networks/add"},
    {"API.Filter.NetworkOverrides.delete", "filter/networks/delete"},
    {"API.Apps.list", "filter/apps/list"},
    {"API.Apps.update", "filter/apps/update"},
    {"API.Apps.search", "mobile-apps/search"},
    {"API.Apps.Usage.update", "managed-user/screentime/app-usage/update"},
    {"API.Device.list", "device/list"},
    {"API.Device.info", "device/device-info"},
    {"API.Device.update", "device/update"},
    {"API.Device.delete", "device/delete"},
    {"API.Device.checkin", "device/check-in"},
    {"API.Device.mdmProfile", "device/mdm-profile"},
    {"API.Device.filterToken", "device/filter-token"},
    {"API.Device.register", "device/register"},
    {"API.Device.Identifier.list", "device/identifier/list"},
    {"API.Device.AppCohorts.update", "icloud-app-cohorts/update"},
    {"API.Device.migrate", "device/migrate"},
    {"API.Device.SuperviseStatus.update", "device/supervise/update"},
    {"API.Device.ActiveUser.update", "device/active-user/update"},
    {"API.Location.summary", "location/summary"},
    {"API.Location.history", "managed-user/location/history"},
    {"API.Location.update", "location/update"},
    {"API.Location.share", "user/location/share"},
    {"API.Location.Share.acknowledge", "managed-user/location/share/acknowledge"},
    {"API.Location.Family.list", "location/family/list"},
    {"API.Location.SavedPlaces.list", "managed-user/location/saved-place/list"},
    {"API.Location.SavedPlaces.add", "managed-user/location/saved-place/add"},
    {"API.Location.SavedPlaces.update", "managed-user/location/saved-place/update"},
    {"API.Location.SavedPlaces.delete", "managed-user/location/saved-place/delete"},
    {"API.NotificationSettings.list", "user/notifications/settings/list"},
    {"API.NotificationSettings.update", "user/notifications/settings/update"},
    {"API.Schedule.list", "screentime/schedule/list"},
    {"API.Schedule.add", "screentime/schedule/add"},
    {"API.Schedule.update", "screentime/schedule/update"},
    {"API.Schedule.delete", "manageduser/screentime/schedule/delete"},
    {"API.Schedule.extend", "managed-user/schedule-extend/request"},
    {"API.VacationMode.update", "managed-user/screentime/vacation-mode/update"},
    {"API.Freetime.update", "managed-user/screentime/freetime/update"},
    {"API.AppLimits.list", "managed-user/screentime/applimit/list"},
    {"API.AppLimits.update", "managed-user/screentime/applimit/update"},
    {"API.Screentime.pause", "screentime/pause"},
    {"API.Screentime.resume", "screentime/resume"},
    {"API.Screentime.adjust", "screentime/adjust"},
    {"API.Screentime.mdmEnd", "user/managed_user/screen_time/usage/mdm_end"},
    {"API.Screentime.Usage.update", "user/managed_user/screen_time/usage/update"},
    {"API.ActivityTimeline.get", "user/dashboard/activity/timeline"},
    {"API.ActivityTimeline.videos", "user/dashboard/activity/timeline/videos"},
    {"API.SocialMedia.Settings.list", "managed-user/monitoring/social-media/setting/list"},
    {"API.SocialMedia.Settings.update", "managed-user/monitoring/social-media/setting/update"},
    {"API.SocialMedia.invite", "managed-user/monitoring/social-media/connect/invite"},
    {"API.SocialMedia.fetchProfile", "managed-user/monitoring/social-media/profile"},
    {"API.SocialMedia.fetchActivities", "managed-user/monitoring/social-media/activities"},
    {"API.SocialMedia.fetchMediaURL", "managed-user/monitoring/social-media/activities/media_data"},
    {"API.SocialMedia.updateActivity", "managed-user/monitoring/social-media/activities/update"},
    {"API.Others.sendFeedback", "feedback/update"},
    {"API.Others.referralInvite", "user/referral/invite"},
    {"API.Others.contactSupport", "support/mail"},
}};

namespace detail {
// Not constexpr: naming a constant the table lacks stops the compilation here.
void unknownAPIConstant();
}  // namespace detail

consteval std::string_view apiPath(std::string_view constant) {
    for (const APIPath& p : kAPIPaths) {
        if (p.constant == constant) return p.path;
    }
    detail::unknownAPIConstant();
    return {};
}

}  // namespace zolt
