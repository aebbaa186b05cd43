#pragma once

// Roots trusted by the whole system: a PEM file per root in the local certificates folder of
// ca-certificates, then `update-ca-certificates` to rebuild the bundle and the hashed links.
// The tool runs only when a root file actually changed.
//
// With a KAVLO_ROOT other than "/" everything stays below that root: the files go to the
// folders below it and the tool is run with each of its folders pointed there too, so a test
// never changes the machine's trust.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Error.h"

namespace kavlo {

class Deployment;

inline constexpr const char* kSystemTrustErrorDomain = "SystemTrust";

struct SystemTrustOptions {
    // The ca-certificates tool; empty: leave the bundle alone (the files are still written).
    std::string updateTool = "/usr/sbin/update-ca-certificates";
    // Seconds the tool may take.
    double toolTimeout = 120;
};

class SystemTrust {
public:
    enum ErrorCode : std::int64_t {
        kInvalidLabel = 1,  // a label that is not a plain file name
        kInvalidCertificate = 2,
        kFileFailed = 3,
        kToolFailed = 4,
    };

    explicit SystemTrust(const Deployment& deployment, SystemTrustOptions options = {});

    // Trusts the PEM certificate under `label` (letters, digits, ".", "-", "_"; not starting
    // with "."). Rewrites the file and runs the tool only when the content differs. `changed`
    // tells whether it did.
    OptError installRoot(std::string_view label, std::string_view certificatePem, bool* changed = nullptr);
    // The PEM text trusted under `label`, or none.
    std::optional<std::string> findRoot(std::string_view label) const;
    // Removes the root under `label` (nothing to do when there is none).
    OptError removeRoot(std::string_view label, bool* changed = nullptr);

    // Runs the tool now, whether or not a file changed (a bundle rebuilt without a root it has).
    OptError rebuildBundle() const { return runTool(); }

    // Where the root under `label` lives; empty for an invalid label.
    std::filesystem::path pathForLabel(std::string_view label) const;
    // The bundle the tool writes (ca-certificates.crt below the root).
    std::filesystem::path bundlePath() const;

    static bool isValidLabel(std::string_view label);

private:
    OptError runTool() const;

    std::string root_;
    std::filesystem::path localCertsDir_;
    std::filesystem::path certsDir_;
    std::filesystem::path etcCertsDir_;
    std::filesystem::path certsConf_;
    std::filesystem::path hooksDir_;
    SystemTrustOptions options_;
};

}  // namespace kavlo
