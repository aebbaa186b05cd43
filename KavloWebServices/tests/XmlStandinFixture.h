#pragma once

// The XML stand-in as the client tests run it: HTTPS with the test PKI's server identity, one
// account whose password is "secret", answering the definitions in `apiDefinitions`.

#include <filesystem>
#include <string>

#include "KavloWebServices/Private/XMLAdditions.h"
#include "tests/standins/XmlStandin.h"
#include "tests/support/TestEnv.h"

namespace kws::test {

inline kavlo::standin::XmlStandin::Options xmlStandinOptions(const std::filesystem::path& apiDefinitions,
                                                             const std::string& clientKey,
                                                             const std::string& placeholderKey,
                                                             const std::string& email) {
    kavlo::standin::XmlStandin::Options o;
    o.server = kavlo::standin::HttpStandin::https(kavlo::test::pkiFile("server-chain.pem"),
                                                  kavlo::test::pkiFile("server.key"));
    o.clientKey = clientKey;
    o.placeholderKey = placeholderKey;
    o.accounts[email] = *XMLAdditions::MD5String("secret");
    o.definitionsFolder = apiDefinitions.string();
    return o;
}

}  // namespace kws::test
