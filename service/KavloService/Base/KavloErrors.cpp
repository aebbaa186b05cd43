#include "service/KavloService/Base/KavloErrors.h"

#include <utility>

namespace kavlo {

namespace {

struct FixedReason {
    std::int64_t code;
    const char* text;
};

// Codes whose reason text never varies. The others (120, 300, 302, 303, 305,
// 402, 403) carry a text chosen or filled in by their raiser.
constexpr FixedReason kFixedReasons[] = {
    {kavloerror::kLoginFailed, "Login Failed"},
    {kavloerror::kMissingCredentials, "Missing or invalid credentials"},
    {kavloerror::kNoResponseData, "No response data in connection response"},
    {kavloerror::kWrongPassword, "Username or password incorrect. Please try again."},
    {kavloerror::kTooSoon, "Too soon since last authentication"},
    {kavloerror::kAuthInProgress, "Another authentication is in progress"},
    {kavloerror::kDeviceNotRegistered, "Device not registered"},
    {kavloerror::kNoFilterTokens, "Filter Tokens not available"},
    {kavloerror::kNoListenPorts, "No listen ports configured"},
    {kavloerror::kMissingParameter, "TODO"},
    {kavloerror::kCommandNotAvailable, "Command not available"},
    {kavloerror::kEDMBusy, "Returning since a command is already in progress"},
    {kavloerror::kEDMAuthFailure, "Auth Failure"},
    {kavloerror::kEDMTokenUpdate, "TokenUpdate Failed"},
    {kavloerror::kScreenTimeFetch, ""},
    {kavloerror::kInvalidFormat, "Invalid format from connection"},
    {kavloerror::kInvalidResponse, "Invalid response from connection"},
    {kavloerror::kNotMigrated, "Account not migrated to Dravik."},
};

}  // namespace

Error KavloErrors::errorWithCode(std::int64_t code, std::optional<std::string> reason) {
    Dictionary info;
    if (reason) info[kLocalizedDescriptionKey] = Value(std::move(*reason));
    return Error(kKavloErrorDomain, code, std::move(info));
}

Error KavloErrors::errorWithCode(std::int64_t code, std::optional<std::string> reason, Value userData) {
    Error e = errorWithCode(code, std::move(reason));
    if (!userData.isNull()) e.userInfo[KavloDataKey] = std::move(userData);
    return e;
}

std::optional<std::string> KavloErrors::standardReason(std::int64_t code) {
    for (const auto& r : kFixedReasons) {
        if (r.code == code) return std::string(r.text);
    }
    return std::nullopt;
}

std::optional<Error> KavloErrors::standardError(std::int64_t code) {
    auto reason = standardReason(code);
    if (!reason) return std::nullopt;
    return errorWithCode(code, std::move(reason));
}

std::string KavloErrors::describeForLog(const Error& error) {
    std::string text = error.localizedDescription();
    const Value* data = userData(error);
    const std::string* code = data ? data->stringFor("error_code") : nullptr;
    if (!code) return text;
    text += " (code " + *code;
    if (const std::string* said = data->stringFor("error"); said && !said->empty()) {
        std::string shown = said->substr(0, 200);
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        text += ": " + shown;
    }
    return text + ")";
}

const Value* KavloErrors::userData(const Error& error) {
    auto it = error.userInfo.find(KavloDataKey);
    return it == error.userInfo.end() ? nullptr : &it->second;
}

}  // namespace kavlo
