// The REST server's own view of its paths: the method each is served with, how it is
// authenticated, and the members its request may carry besides the blocks of that kind.
// Members: "name:type", a trailing "!" when the member must be there. Types: object, objects
// (an array of objects), text, integer, ack (an object holding only the integer "acknowledge").
// A request lacking a member it must carry is refused like any other broken request. Every
// member is one the server needs, except the child of the account-wide reads (dashboard
// summary, filter tokens, screen-time summary, exempted networks), which answer for every
// child when none is named, and the child of a resume, which may come without data.

#include "tests/standins/RestStandinPaths.h"

namespace kavlo::standin {

namespace {

// clang-format off
constexpr RestPathRow kRows[] = {
    {"login", "POST", RestAuth::login, "User:object!"},
    {"signup", "POST", RestAuth::login, "User:object!"},
    {"logout", "POST", RestAuth::session, ""},
    {"user/password/reset", "POST", RestAuth::login, "User:object!"},

    {"user/list", "POST", RestAuth::session, ""},
    {"user/add", "POST", RestAuth::session, "user:object! managed_users:objects!"},
    {"user/update", "PUT", RestAuth::session, "user:object! role:object!"},
    {"user/delete", "DELETE", RestAuth::session, "User:object!"},
    {"user/managed-user/associate", "POST", RestAuth::session, "User:object! ManagedUsers:objects!"},
    {"user/managed-user/disassociate", "POST", RestAuth::session, "User:object! ManagedUsers:objects!"},
    {"user/password/update", "PUT", RestAuth::session, "User:object!"},
    {"account/status/update", "POST", RestAuth::session, "status:object!"},

    {"managed-user/list", "POST", RestAuth::session, ""},
    {"managed-user/add", "POST", RestAuth::session, "ManagedUser:object! managers:objects!"},
    {"managed-user/update", "PUT", RestAuth::session, "ManagedUser:object! parent_nick_names:objects!"},
    {"managed-user/delete", "DELETE", RestAuth::session, "ManagedUser:object!"},
    {"managed-user/activities/add", "POST", RestAuth::sessionless, "user_activities:object!"},
    {"account/migrate", "POST", RestAuth::sessionless, ""},
    {"device/migrate", "POST", RestAuth::session, "device:object!"},

    {"device/list", "POST", RestAuth::session, ""},
    {"device/identifier/list", "POST", RestAuth::session, "device:object!"},
    {"device/update", "POST", RestAuth::session, "device:object!"},
    {"device/supervise/update", "POST", RestAuth::session, "device:object!"},
    {"device/delete", "POST", RestAuth::session, "device:object!"},
    {"device/active-user/update", "POST", RestAuth::session, "managed_users:objects! device:object!"},
    {"device/device-info", "POST", RestAuth::session, "device:object!"},
    {"device/check-in", "POST", RestAuth::session, "device:object!"},
    {"device/mdm-profile", "POST", RestAuth::session, "device:object!"},
    {"device/filter-token", "POST", RestAuth::session, "managed_user:object device:object!"},
    {"device/register", "POST", RestAuth::session, "managed_user:object! device:object!"},
    {"icloud-app-cohorts/update", "POST", RestAuth::session, "icloud_app_cohorts:objects!"},
    {"managed-user/notifications/register", "POST", RestAuth::session, "device:object!"},
    {"user/notifications/register", "POST", RestAuth::session, "device:object!"},

    {"dashboard/summary", "POST", RestAuth::session, "managed_user:object date_range:object!"},
    {"user/dashboard/activity/timeline", "POST", RestAuth::session, "managed_user:object! date_range:object! range:object! activity_type:text! flagged:integer!"},
    {"user/dashboard/activity/timeline/videos", "POST", RestAuth::session, "managed_user:object! range:object!"},
    {"managed-user/dashboard/summary", "POST", RestAuth::session, "managed_user:object!"},
    {"managed-user/grace-time/request", "POST", RestAuth::session, "grace_time:object!"},
    {"managed-user/grace-time/request-ios", "POST", RestAuth::sessionless, "grace_time:object!"},
    {"managed-user/schedule-extend/request", "POST", RestAuth::session, "schedule_extend:object!"},
    {"managed-user/app/request", "POST", RestAuth::session, "managed_user:object! app_request:objects!"},
    {"child/web-url", "POST", RestAuth::session, "managed_user:object!"},

    {"user/managed_user/screen_time/usage/update", "POST", RestAuth::sessionless, "managed_user:object! device:object! screentime_usages:objects!"},
    {"user/managed_user/screen_time/usage/mdm_end", "POST", RestAuth::sessionless, "device:object! managed_user:object! screentime_usage:object!"},
    {"managed-user/screentime/app-usage/update", "POST", RestAuth::sessionless, "user_device_app_usages:objects!"},

    {"screentime/schedule/list", "POST", RestAuth::session, "managed_user:object!"},
    {"screentime/schedule/add", "POST", RestAuth::session, "managed_user:object! screentime_schedule:object!"},
    {"screentime/schedule/update", "PUT", RestAuth::session, "managed_user:object! screentime_schedule:object!"},
    {"manageduser/screentime/schedule/delete", "POST", RestAuth::session, "schedule:object! confirm:integer!"},
    {"screentime/summary", "POST", RestAuth::session, "managed_user:object"},
    {"managed-user/screentime/summary", "POST", RestAuth::session, "managed_user:object! date_range:object!"},
    {"managed-user/screentime/vacation-mode/update", "PUT", RestAuth::session, "managed_user:object! vacation_mode:object!"},
    {"managed-user/screentime/freetime/update", "PUT", RestAuth::session, "managed_user:object! freetimes:objects!"},
    {"screentime/pause", "POST", RestAuth::session, "screentime_pause:object! managed_user:object!"},
    {"screentime/resume", "POST", RestAuth::session, "managed_user:object"},
    {"screentime/adjust", "POST", RestAuth::session, "managed_user:object! freetime_override:object!"},

    {"filter/apps/list", "POST", RestAuth::session, "ManagedUser:object!"},
    {"filter/apps/update", "POST", RestAuth::session, "managed_user:object! apps:objects! app_categories:objects!"},
    {"filter/duplicate", "POST", RestAuth::session, "from_user:object! to_users:objects! settings:objects!"},
    {"mobile-apps/search", "POST", RestAuth::session, "application:object!"},
    {"managed-user/screentime/applimit/list", "POST", RestAuth::session, "managed_user:object!"},
    {"managed-user/screentime/applimit/update", "PUT", RestAuth::session, "managed_user:object! applimit:object!"},

    {"filter/contents/summary", "POST", RestAuth::session, "managed_user:object!"},
    {"filter/contents/update/info", "POST", RestAuth::session, "managed_user:object!"},
    {"filter/phrases/list", "POST", RestAuth::session, "ManagedUser:object!"},
    {"filter/phrases/add", "POST", RestAuth::session, "ManagedUser:object! Phrases:objects!"},
    {"filter/phrases/delete", "DELETE", RestAuth::session, "ManagedUser:object! Phrases:objects!"},
    {"filter/websites/list", "POST", RestAuth::session, "ManagedUser:object!"},
    {"filter/websites/add", "POST", RestAuth::session, "ManagedUser:object! Websites:objects!"},
    {"filter/websites/delete", "DELETE", RestAuth::session, "ManagedUser:object! Websites:objects!"},
    {"filter/websites/whitelist-only", "POST", RestAuth::session, "managed_user:object!"},
    {"filter/websites/whitelist-only/update", "PUT", RestAuth::session, "managed_user:object! whitelist_only:object!"},
    {"filter/networks/list", "POST", RestAuth::session, "ManagedUser:object"},
    {"filter/networks/add", "POST", RestAuth::session, "ManagedUser:object! Networks:objects!"},
    {"filter/networks/delete", "DELETE", RestAuth::session, "ManagedUser:object! Networks:objects!"},
    {"filter/web-categories/list", "POST", RestAuth::session, "ManagedUser:object!"},
    {"filter/web-categories/update", "POST", RestAuth::session, "ManagedUser:object! Categories:objects!"},

    {"user/notifications/settings/list", "POST", RestAuth::session, ""},
    {"user/notifications/settings/update", "POST", RestAuth::session, "settings:objects! email_reports:object!"},
    {"user/messages/list", "POST", RestAuth::session, "range:object! filters:object!"},
    {"user/messages/update", "PUT", RestAuth::session, "messages:objects!"},
    {"user/messages/update-info", "PUT", RestAuth::sessionless, "messages:objects! managed_user:object!"},
    {"managed-user/messages/list", "POST", RestAuth::session, "range:object! date_range:object! managed_user:object!"},
    {"managed-user/messages/update", "PUT", RestAuth::session, "messages:objects!"},

    {"location/summary", "POST", RestAuth::session, ""},
    {"managed-user/location/history", "POST", RestAuth::session, "managed_user:object! date_range:object! range:object! location:object!"},
    {"managed-user/location/saved-place/list", "POST", RestAuth::session, "managed_user:object!"},
    {"managed-user/location/saved-place/add", "POST", RestAuth::session, "managed_user:object! saved_place:object!"},
    {"managed-user/location/saved-place/update", "PUT", RestAuth::session, "managed_user:object! saved_place:object!"},
    {"managed-user/location/saved-place/delete", "DELETE", RestAuth::session, "managed_user:object! saved_place:object!"},
    {"location/update", "POST", RestAuth::sessionless, "device:object! managed_user:object! location:object! saved_place:text! entry_type:text!"},
    {"user/location/share", "POST", RestAuth::session, "share_info:object!"},
    {"location/family/list", "POST", RestAuth::session, ""},
    {"managed-user/location/share/acknowledge", "POST", RestAuth::session, "managed_user:object! share_info:ack!"},
    {"user/location", "POST", RestAuth::session, "parent:object!"},

    {"managed-user/monitoring/social-media/setting/list", "POST", RestAuth::session, "managed_user:object!"},
    {"managed-user/monitoring/social-media/setting/update", "PUT", RestAuth::session, "monitor_setting:object!"},
    {"managed-user/monitoring/social-media/connect/invite", "POST", RestAuth::session, "connect_invite:object!"},
    {"managed-user/monitoring/social-media/profile", "POST", RestAuth::session, "social_media:object! managed_user:object!"},
    {"managed-user/monitoring/social-media/activities", "POST", RestAuth::session, "filter:object! range:object! managed_user:object!"},
    {"managed-user/monitoring/social-media/activities/media_data", "POST", RestAuth::session, "managed_user:object! social_media_activity:object!"},
    {"managed-user/monitoring/social-media/activities/update", "POST", RestAuth::session, "social_media_activities:objects! managed_user:object!"},

    {"feedback/update", "POST", RestAuth::session, "feed_back:object!"},
    {"user/referral/invite", "POST", RestAuth::session, "send_invite:object!"},
    {"support/mail", "POST", RestAuth::session, "support:object!"},
    {"faq/list", "POST", RestAuth::session, ""},
    {"parenting/list", "POST", RestAuth::session, ""},
    {"filter/category-mappings", "POST", RestAuth::session, "device:object!"},
    {"defaults/filter-levels", "POST", RestAuth::session, ""},
    {"defaults/roles", "POST", RestAuth::session, ""},
    {"defaults/app-categories", "POST", RestAuth::session, ""},
    {"defaults/app-cohorts", "POST", RestAuth::session, ""},
    {"defaults/web-categories", "POST", RestAuth::session, ""},
    {"defaults/report-types", "POST", RestAuth::session, ""},
    {"defaults/report-frequencies", "POST", RestAuth::session, ""},
};
// clang-format on

bool isObject(const Value& v) { return v.isDictionary(); }

bool isObjects(const Value& v) {
    const Array* a = v.asArray();
    if (!a) return false;
    for (const Value& e : *a) {
        if (!e.isDictionary()) return false;
    }
    return true;
}

bool typeHolds(std::string_view type, const Value& v) {
    if (type == "object") return isObject(v);
    if (type == "objects") return isObjects(v);
    if (type == "text") return v.isString();
    if (type == "integer") return v.isInteger();
    if (type == "ack") {
        const Dictionary* d = v.asDictionary();
        return d && d->size() == 1 && d->begin()->first == "acknowledge" && d->begin()->second.isInteger();
    }
    return false;
}

template <typename F>
void forEachMember(const RestPathRow& row, F&& f) {
    std::string_view rest = row.members;
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        std::string_view member = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const bool required = !member.empty() && member.back() == '!';
        if (required) member.remove_suffix(1);
        const auto colon = member.find(':');
        if (colon != std::string_view::npos) f(member.substr(0, colon), member.substr(colon + 1), required);
    }
}

}  // namespace

std::span<const RestPathRow> restPathRows() { return kRows; }

const RestPathRow* restPathRow(std::string_view path) {
    for (const RestPathRow& r : kRows) {
        if (r.path == path) return &r;
    }
    return nullptr;
}

std::vector<std::string> requiredMembers(const RestPathRow& row) {
    std::vector<std::string> out;
    forEachMember(row, [&](std::string_view member, std::string_view, bool required) {
        if (required) out.emplace_back(member);
    });
    return out;
}

std::string checkMembers(const RestPathRow& row, const Dictionary& request) {
    const bool sessionless = row.auth == RestAuth::sessionless;
    for (const auto& [name, value] : request) {
        if (name == "api" || name == "Session" || (!sessionless && name == "Client")) continue;
        std::string problem = "member \"" + name + "\" is not one of this path's";
        forEachMember(row, [&](std::string_view member, std::string_view type, bool) {
            if (member == name) problem = typeHolds(type, value) ? "" : "member \"" + name + "\" has the wrong type";
        });
        if (!problem.empty()) return problem;
    }
    std::string missing;
    forEachMember(row, [&](std::string_view member, std::string_view, bool required) {
        if (required && missing.empty() && !request.count(std::string(member))) {
            missing = "member \"" + std::string(member) + "\" is missing";
        }
    });
    return missing;
}

}  // namespace kavlo::standin
