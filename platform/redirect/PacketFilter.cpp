#include "platform/redirect/PacketFilter.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "platform/process/Process.h"

namespace kavlo {

namespace {

Error filterError(PacketFilter::ErrorCode code, std::string message) {
    return Error::make(kPacketFilterErrorDomain, code, std::move(message));
}

// Family and table names go into the script as they stand, so only nft's plain identifiers.
bool plainName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string firstLines(const std::string& text, std::size_t maxChars = 2000) {
    std::string out = text.substr(0, maxChars);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

PacketFilter::PacketFilter(PacketFilterOptions options) : options_(std::move(options)) {}

PacketFilterOptions PacketFilter::optionsFrom(const Deployment& deployment) {
    PacketFilterOptions options;
    options.program = deployment.get("KAVLO_NFT", "/usr/sbin/nft");
    return options;
}

PacketFilter::Run PacketFilter::run(std::vector<std::string> arguments, std::string_view input) const {
    ProcessOptions p;
    p.program = options_.program;
    p.arguments = std::move(arguments);
    p.input = std::string(input);
    p.timeoutSeconds = options_.timeoutSeconds;
    // Its messages are read back, so in the C locale.
    p.environment = childEnvironment({{"LC_ALL", "C"}});

    ProcessResult result;
    Run out;
    if (options_.networkNamespaceFd >= 0) {
        // The fork happens on the calling thread, so a thread that has entered the namespace
        // starts nft inside it. If entering fails, nothing runs at all.
        int failure = 0;
        std::thread inside([&] {
            if (::setns(options_.networkNamespaceFd, CLONE_NEWNET) != 0) {
                failure = errno;
                return;
            }
            result = Process::runSync(std::move(p));
        });
        inside.join();
        if (failure != 0) {
            out.error =
                filterError(kNamespace, std::string("cannot enter the network namespace: ") + std::strerror(failure));
            return out;
        }
    } else {
        result = Process::runSync(std::move(p));
    }

    out.standardOutput = std::move(result.standardOutput);
    out.standardError = std::move(result.standardError);
    if (result.error) {
        out.error = filterError(kCannotStart, options_.program + ": " + result.error->localizedDescription());
    } else if (result.timedOut) {
        out.error = filterError(kTimedOut, options_.program + " did not end in time");
    } else if (!result.succeeded()) {
        std::string how = result.exited ? "status " + std::to_string(result.exitStatus)
                                        : "signal " + std::to_string(result.terminationSignal);
        std::string detail = firstLines(out.standardError);
        out.error =
            filterError(kRefused, options_.program + " ended with " + how + (detail.empty() ? "" : ": " + detail));
    }
    return out;
}

OptError PacketFilter::load(std::string_view ruleset) const { return run({"-f", "-"}, ruleset).error; }

OptError PacketFilter::check(std::string_view ruleset) const { return run({"-c", "-f", "-"}, ruleset).error; }

std::string PacketFilter::replaceTableScript(std::string_view family, std::string_view name, std::string_view body) {
    std::string table = std::string(family) + " " + std::string(name);
    std::string script = "table " + table + " {}\n";
    script += "delete table " + table + "\n";
    script += "table " + table + " {\n";
    script += body;
    if (!body.empty() && body.back() != '\n') script += "\n";
    script += "}\n";
    return script;
}

std::string PacketFilter::deleteTableScript(std::string_view family, std::string_view name) {
    std::string table = std::string(family) + " " + std::string(name);
    return "table " + table + " {}\ndelete table " + table + "\n";
}

OptError PacketFilter::replaceTable(std::string_view family, std::string_view name, std::string_view body) const {
    if (!plainName(family) || !plainName(name)) return filterError(kInvalidArgument, "invalid table name");
    return load(replaceTableScript(family, name, body));
}

OptError PacketFilter::deleteTable(std::string_view family, std::string_view name) const {
    if (!plainName(family) || !plainName(name)) return filterError(kInvalidArgument, "invalid table name");
    return load(deleteTableScript(family, name));
}

TableListing PacketFilter::listTable(std::string_view family, std::string_view name) const {
    TableListing listing;
    if (!plainName(family) || !plainName(name)) {
        listing.error = filterError(kInvalidArgument, "invalid table name");
        return listing;
    }
    Run r = run({"list", "table", std::string(family), std::string(name)}, {});
    if (!r.error) {
        listing.exists = true;
        listing.text = std::move(r.standardOutput);
        return listing;
    }
    // nft reports an absent table as ENOENT.
    if (r.error->code == kRefused && r.standardError.find("No such file or directory") != std::string::npos) {
        return listing;
    }
    listing.error = std::move(r.error);
    return listing;
}

}  // namespace kavlo
