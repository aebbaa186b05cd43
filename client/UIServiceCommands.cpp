#include "client/UIServiceCommands.h"

#include <utility>

#include "client/UIReplyValues.h"

namespace kavlo::ui {

namespace {

void send(UIConnection& connection, const char* name, std::optional<Dictionary> params, UIErrorCompletion completion) {
    connection.sendCommand(connection.commands().indexOf(name), std::move(params),
                           [completion = std::move(completion)](std::optional<Dictionary>, OptError error) {
                               if (completion) completion(std::move(error));
                           });
}

Dictionary uidParams(std::int64_t uid) { return Dictionary{{"uid", Value(std::to_string(uid))}}; }

}  // namespace

void syncNow(UIConnection& connection, UIErrorCompletion completion) {
    send(connection, "syncnow", std::nullopt, std::move(completion));
}

void updateCheck(UIConnection& connection, bool download, UIErrorCompletion completion) {
    std::optional<Dictionary> params;
    if (download) params = Dictionary{{"download", Value("1")}};
    send(connection, "updatecheck", std::move(params), std::move(completion));
}

void openDashboard(UIConnection& connection, std::int64_t uid, UIErrorCompletion completion) {
    send(connection, "opendashboard", uidParams(uid), std::move(completion));
}

void getDashboardURL(UIConnection& connection, std::int64_t uid,
                     std::function<void(std::optional<std::string> url, OptError error)> completion) {
    connection.sendCommand(connection.commands().indexOf("getdashboardurl"), uidParams(uid),
                           [completion = std::move(completion)](std::optional<Dictionary> reply, OptError error) {
                               if (!completion) return;
                               if (error || !reply) return completion(std::nullopt, std::move(error));
                               completion(stringMember(*reply, "url"), std::nullopt);
                           });
}

void requestGraceTime(UIConnection& connection, std::int64_t minutes, const std::string& notes, std::int64_t uid,
                      UIErrorCompletion completion) {
    Dictionary params = uidParams(uid);
    params["time"] = Value(std::to_string(minutes));
    if (!notes.empty()) params["notes"] = Value(notes);
    send(connection, "requestgracetime", std::move(params), std::move(completion));
}

}  // namespace kavlo::ui
