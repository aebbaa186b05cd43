#include "apps/lock/core/LockMessages.h"

#include <charconv>
#include <cmath>

#include "apps/lock/core/LockLook.h"
#include "common/KavloDigest.h"
#include "platform/value/PropertyList.h"

namespace kavlo::lock {

namespace {

const std::string* textIn(const Dictionary& info, std::string_view key) {
    auto it = info.find(key);
    return it == info.end() ? nullptr : it->second.asString();
}

// The end minute and its text as the service signed it; none unless a finite 0–1440.
std::optional<std::pair<std::int64_t, std::string>> newEndIn(const Dictionary& info) {
    auto it = info.find("newduration");
    if (it == info.end()) return std::nullopt;
    if (it->second.isInteger()) {
        const std::int64_t m = *it->second.asInteger();
        if (m < 0 || m > 1440) return std::nullopt;
        return std::make_pair(m, std::to_string(m));
    }
    if (it->second.isReal()) {
        const double d = *it->second.asReal();
        if (!std::isfinite(d) || d < 0 || d > 1440) return std::nullopt;
        char text[64];
        auto [end, ec] = std::to_chars(text, text + sizeof text, d);
        if (ec != std::errc()) return std::nullopt;
        return std::make_pair(static_cast<std::int64_t>(d), std::string(text, end));
    }
    return std::nullopt;
}

bool signs(const LockIdentity& me) { return me.userName && !me.userName->empty() && me.tokenConstant; }

}  // namespace

std::string lockToken(std::string_view first, std::string_view constant, std::string_view third) {
    std::string text;
    text.append(first).append("_").append(constant).append("_").append(third);
    return MD5String(text).value_or("");
}

LockRequest readLockRequest(const Notification& note, const LockIdentity& me) {
    if (note.name != kRequestNotification || note.senderUid != me.trustedUid || !signs(me)) return {};
    const Dictionary* info = note.userInfo.asDictionary();
    if (!info) return {};
    const std::string* command = textIn(*info, "command");
    if (!command) return {};
    if (*command == "refresh") return RefreshRequest{};
    if (*command != "updateduration" && *command != "updateblocker") return {};
    const std::string* userName = textIn(*info, "username");
    const std::string* token = textIn(*info, "token");
    auto end = newEndIn(*info);
    if (!userName || *userName != *me.userName || !token || !end) return {};
    if (*token != lockToken(*me.userName, *me.tokenConstant, end->second)) return {};
    NewEndRequest request{end->first, std::nullopt};
    if (*command == "updateblocker") {
        const std::string* kind = textIn(*info, "type");
        if (!kind || !isKnownKind(*kind)) return {};
        request.kind = *kind;
    }
    return request;
}

std::optional<Dictionary> refreshAnswer(const LockIdentity& me) {
    if (!signs(me)) return std::nullopt;
    const std::string pid = std::to_string(me.pid);
    return dict({{"PID", static_cast<std::int64_t>(me.pid)},
                 {"UserName", *me.userName},
                 {"Token", lockToken(pid, *me.tokenConstant, *me.userName)}});
}

std::optional<Dictionary> terminationNotice(const LockIdentity& me) {
    if (!signs(me)) return std::nullopt;
    return dict({{"PID", std::int64_t{0}},
                 {"UserName", *me.userName},
                 {"Token", lockToken("0", *me.tokenConstant, *me.userName)},
                 {"OrigPID", static_cast<std::int64_t>(me.pid)}});
}

Dictionary dashboardClosedNotice(std::optional<uid_t> consoleUid) {
    return dict({{"UID", consoleUid ? std::to_string(*consoleUid) : std::string("0")}});
}

LaunchHandOver readLaunchHandOver(std::string_view bytes) {
    LaunchHandOver out;
    if (bytes.empty() || bytes.size() > kHandOverLimit) return out;
    PropertyListLimits limits;
    limits.maxBytes = kHandOverLimit;
    auto parsed = PropertyList::parseXML(bytes, limits);
    if (!parsed) return out;
    const Dictionary* info = parsed.value.asDictionary();
    if (!info) return out;
    if (const std::string* c = textIn(*info, kHandOverTokenConstant); c && !c->empty()) out.tokenConstant = *c;
    if (const std::string* h = textIn(*info, kHandOverUIHashPlaceholder); h && !h->empty()) out.uiHashPlaceholder = *h;
    if (auto it = info->find(kHandOverServiceUID); it != info->end() && it->second.isInteger()) {
        const std::int64_t uid = *it->second.asInteger();
        if (uid >= 0 && uid <= 0xFFFFFFFE) out.serviceUid = static_cast<uid_t>(uid);
    }
    return out;
}

}  // namespace kavlo::lock
