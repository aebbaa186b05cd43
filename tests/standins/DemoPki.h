#pragma once

// The demo's server identity: a certificate for the addresses the stand-ins listen on, signed
// by a CA the service is told to trust. The CA is made here, or one given with its key (a test
// PKI folder from tests/support/make-test-pki.sh) signs the new certificate, so clients that
// already trust that CA trust the demo too.

#include <optional>
#include <string>
#include <vector>

namespace kavlo::standin {

struct DemoPkiFiles {
    std::string caFile;     // the trust anchor (PEM)
    std::string chainFile;  // the server certificate, then the CA (PEM)
    std::string keyFile;    // the server's private key (PEM, 0600)
};

// Writes "demo-ca.pem" (when no CA is given), "demo-server-chain.pem" and "demo-server.key"
// into `dir`. `subjectNames` are IP addresses or DNS names. None, with `error` set, when a file
// cannot be written or the given CA cannot be read.
std::optional<DemoPkiFiles> issueDemoIdentity(const std::string& dir, const std::vector<std::string>& subjectNames,
                                              const std::string& caCertFile, const std::string& caKeyFile,
                                              std::string* error);

}  // namespace kavlo::standin
