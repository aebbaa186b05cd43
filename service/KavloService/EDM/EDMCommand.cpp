#include "service/KavloService/EDM/EDMCommand.h"

#include "platform/log/Log.h"
#include "service/KavloService/Base/KavloErrors.h"

namespace kavlo {

namespace {

Dictionary errorChain(const Error& error) {
    Dictionary entry;
    entry["ErrorCode"] = error.code;
    entry["ErrorDomain"] = error.domain;
    entry["LocalizedDescription"] = error.localizedDescription();
    Dictionary out;
    out["Status"] = "Error";
    out["ErrorChain"] = Array{Value(entry)};
    return out;
}

}  // namespace

Dictionary edmCommandResult(const Dictionary& params, const std::optional<std::string>& udid,
                            const EDMCommandActions& actions) {
    const Value command(params);
    const std::string* uuid = command.stringFor("CommandUUID");
    log::info("EDM: Cmd UUID: ", uuid ? *uuid : std::string(), ")");
    Dictionary result;
    if (uuid) result["CommandUUID"] = *uuid;
    if (udid) result["UDID"] = *udid;
    result["Status"] = "Acknowledged";

    const Dictionary* body = command.dictionaryFor("Command");
    const Value cmd = body ? Value(*body) : Value();
    const std::string* type = cmd.stringFor("RequestType");
    OptError failure;
    if (!type) {
        failure = KavloErrors::errorWithCode(kavloerror::kEDMFormat, "Unexpected Format");
    } else if (*type == "DeviceInformation") {
        result["QueryResponses"] = actions.deviceInformation();
    } else if (*type == "InstalledApplicationList") {
        // No list of the machine's software leaves it.
        result["InstalledApplicationList"] = Array{};
    } else if (*type == "ProfileList") {
        result["ProfileList"] = actions.profileList();
    } else if (*type == "InstallProfile") {
        failure = actions.installProfile(cmd.find("Payload"));
    } else if (*type == "RemoveProfile") {
        actions.removeProfile(cmd.stringFor("Identifier"));
    } else if (*type == "ForceSync") {
        actions.forceSync(cmd);
    } else {
        failure = KavloErrors::errorWithCode(kavloerror::kEDMFormat, "Unknown request type");
    }
    // A command that was not carried out is not acknowledged.
    if (failure) {
        for (auto& [k, v] : errorChain(*failure)) result[k] = v;
    }
    return result;
}

}  // namespace kavlo
