#pragma once

// The REST and device-management stand-ins a whole-service test signs in and registers against:
// HTTPS from the run's test PKI, the deployment's test secrets, and the client identity the
// device-management server hands out.

#include <string>

#include "platform/base/Value.h"
#include "tests/standins/EdmStandin.h"
#include "tests/standins/RestStandin.h"
#include "tests/support/TestEnv.h"

namespace kavlo::test {

inline standin::RestStandin::Options signInRestOptions() {
    const auto secrets = serviceSecrets();
    standin::RestStandin::Options options;
    options.server = standin::HttpStandin::https(pkiFile("server-chain.pem"), pkiFile("server.key"));
    options.clientKey = secrets.at("KAVLO_CLIENT_KEY");
    options.loginToken = secrets.at("KAVLO_REST_LOGIN_TOKEN");
    options.sessionlessToken = secrets.at("KAVLO_SESSIONLESS_KEY");
    options.sessionLifetime = 3600;
    return options;
}

inline standin::EdmStandin::Options signInEdmOptions() {
    standin::EdmStandin::Options options;
    options.certificateChainFile = pkiFile("server-chain.pem");
    options.keyFile = pkiFile("server.key");
    options.clientCaFile = pkiFile("ca.pem");
    const std::string bundle = readFile(pkiFile("client.p12"));
    options.identityBundle = Data(bundle.begin(), bundle.end());
    options.identityPassword = "test";
    return options;
}

}  // namespace kavlo::test
