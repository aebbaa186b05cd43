#pragma once

// The packet filter: nftables tables loaded, checked, listed and deleted through the `nft`
// program, with an argv and the ruleset on standard input (never a shell). `nft -f -` applies a
// whole file as one kernel transaction, so a table replaced with replaceTable() is never absent
// and no other table is touched.
//
// Every call blocks until nft has ended: run it on a queue of its own, never on an I/O strand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Error.h"

namespace kavlo {

class Deployment;

inline constexpr const char* kPacketFilterErrorDomain = "KavloPacketFilterErrorDomain";

struct PacketFilterOptions {
    // The nft program (setting KAVLO_NFT).
    std::string program = "/usr/sbin/nft";
    // When >= 0, nft runs inside this network namespace (an open /proc/.../ns/net descriptor,
    // which stays the caller's): tests load rules into a namespace of their own this way and can
    // never reach the host's ruleset. -1: the calling thread's namespace.
    int networkNamespaceFd = -1;
    // An nft run that takes longer is killed and reported as kTimedOut.
    double timeoutSeconds = 30;
};

struct TableListing {
    OptError error;       // nft could not list (other than the table being absent)
    bool exists = false;  // the table is loaded
    std::string text;     // nft's listing of it when it exists
};

class PacketFilter {
public:
    enum ErrorCode : std::int64_t {
        kCannotStart = 1,  // nft is missing or could not be started
        kRefused = 2,      // nft ended with a failure (its standard error in the message)
        kTimedOut = 3,
        kNamespace = 4,        // the network namespace could not be entered
        kInvalidArgument = 5,  // a family or table name outside [a-z0-9_]
    };

    explicit PacketFilter(PacketFilterOptions options = {});
    // The program from KAVLO_NFT (default "/usr/sbin/nft").
    static PacketFilterOptions optionsFrom(const Deployment& deployment);

    // Applies the ruleset text as one transaction (`nft -f -`).
    OptError load(std::string_view ruleset) const;
    // Only checks it (`nft -c -f -`): nothing is changed.
    OptError check(std::string_view ruleset) const;

    // The text that replaces table `family name` with `body` (the lines between the table's
    // braces) in one transaction: create it empty when absent, delete it, declare it anew.
    static std::string replaceTableScript(std::string_view family, std::string_view name, std::string_view body);
    // The text that deletes the table whether or not it exists.
    static std::string deleteTableScript(std::string_view family, std::string_view name);

    OptError replaceTable(std::string_view family, std::string_view name, std::string_view body) const;
    // Deletes the table; absent already counts as done.
    OptError deleteTable(std::string_view family, std::string_view name) const;
    TableListing listTable(std::string_view family, std::string_view name) const;

    const PacketFilterOptions& options() const { return options_; }

private:
    struct Run {
        OptError error;
        std::string standardError;
        std::string standardOutput;
    };
    Run run(std::vector<std::string> arguments, std::string_view input) const;

    PacketFilterOptions options_;
};

}  // namespace kavlo
