#include "platform/tls/SystemTrust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <system_error>

#include "platform/deployment/Deployment.h"
#include "platform/file/AtomicFile.h"
#include "platform/log/Log.h"
#include "platform/process/Process.h"

namespace kavlo {

namespace {

constexpr std::size_t kMaxCertificateFile = 1 << 20;

Error trustError(std::int64_t code, std::string text) {
    return Error::make(kSystemTrustErrorDomain, code, std::move(text));
}

// Exactly one certificate, as PEM.
bool isOneCertificate(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    bool ok = cert != nullptr;
    if (ok) {
        X509* second = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        ok = second == nullptr;
        X509_free(second);
    }
    X509_free(cert);
    BIO_free(bio);
    return ok;
}

}  // namespace

SystemTrust::SystemTrust(const Deployment& deployment, SystemTrustOptions options)
    : root_(deployment.root()),
      localCertsDir_(deployment.path("/usr/local/share/ca-certificates")),
      certsDir_(deployment.path("/usr/share/ca-certificates")),
      etcCertsDir_(deployment.path("/etc/ssl/certs")),
      certsConf_(deployment.path("/etc/ca-certificates.conf")),
      hooksDir_(deployment.path("/etc/ca-certificates/update.d")),
      options_(std::move(options)) {}

bool SystemTrust::isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 200 || label.front() == '.') return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path SystemTrust::pathForLabel(std::string_view label) const {
    if (!isValidLabel(label)) return {};
    return localCertsDir_ / (std::string(label) + ".crt");
}

std::filesystem::path SystemTrust::bundlePath() const { return etcCertsDir_ / "ca-certificates.crt"; }

std::optional<std::string> SystemTrust::findRoot(std::string_view label) const {
    auto path = pathForLabel(label);
    if (path.empty()) return std::nullopt;
    std::string text;
    if (AtomicFile::read(path.string(), kMaxCertificateFile, text)) return std::nullopt;
    return text;
}

OptError SystemTrust::installRoot(std::string_view label, std::string_view certificatePem, bool* changed) {
    if (changed) *changed = false;
    auto path = pathForLabel(label);
    if (path.empty()) return trustError(kInvalidLabel, "not a plain certificate label");
    if (!isOneCertificate(certificatePem)) return trustError(kInvalidCertificate, "not one PEM certificate");
    if (auto current = findRoot(label); current && *current == certificatePem) return std::nullopt;

    std::error_code ec;
    std::filesystem::create_directories(localCertsDir_, ec);
    if (ec) return trustError(kFileFailed, "cannot make " + localCertsDir_.string() + ": " + ec.message());
    if (auto err = AtomicFile::write(path.string(), certificatePem, 0644)) return err;
    if (changed) *changed = true;
    log::info("SystemTrust: installed root ", std::string(label));
    return runTool();
}

OptError SystemTrust::removeRoot(std::string_view label, bool* changed) {
    if (changed) *changed = false;
    auto path = pathForLabel(label);
    if (path.empty()) return trustError(kInvalidLabel, "not a plain certificate label");
    std::error_code ec;
    if (!std::filesystem::remove(path, ec)) {
        if (ec) return trustError(kFileFailed, "cannot remove " + path.string() + ": " + ec.message());
        return std::nullopt;
    }
    if (changed) *changed = true;
    log::info("SystemTrust: removed root ", std::string(label));
    return runTool();
}

OptError SystemTrust::runTool() const {
    if (options_.updateTool.empty()) {
        log::info("SystemTrust: no update tool set; the certificate bundle is left as it is");
        return std::nullopt;
    }
    ProcessOptions run;
    run.program = options_.updateTool;
    run.timeoutSeconds = options_.toolTimeout;
    // A fresh run rebuilds the links and the hash folder: a plain run keeps a replaced root's
    // old hash link and leaves a removed root in the bundle.
    run.arguments = {"--fresh"};
    if (root_ != "/") {
        // Below a private root the tool's every folder must point there, or it would rewrite
        // the machine's own bundle.
        std::error_code ec;
        std::filesystem::create_directories(etcCertsDir_, ec);
        std::filesystem::create_directories(certsDir_, ec);
        if (!std::filesystem::exists(certsConf_)) {
            if (auto err = AtomicFile::write(certsConf_.string(), "", 0644)) return err;
        }
        run.arguments.insert(run.arguments.end(), {"--certsconf", certsConf_.string(), "--certsdir", certsDir_.string(),
                                                   "--localcertsdir", localCertsDir_.string(), "--etccertsdir",
                                                   etcCertsDir_.string(), "--hooksdir", hooksDir_.string()});
    }
    ProcessResult result = Process::runSync(std::move(run));
    if (!result.succeeded()) {
        std::string why = result.error      ? result.error->localizedDescription()
                          : result.timedOut ? std::string("timed out")
                                            : "exit status " + std::to_string(result.exitStatus);
        log::error("SystemTrust: ", options_.updateTool, " failed: ", why, " ", result.standardError);
        return trustError(kToolFailed, options_.updateTool + " failed: " + why);
    }
    return std::nullopt;
}

}  // namespace kavlo
