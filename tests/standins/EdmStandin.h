#pragma once

// The device-management server and its enrolment-profile server, on loopback TLS.
//
// The profile server (no client certificate) answers "/profile" with an enrolment profile that
// carries the PKCS#12 bundle and pass phrase it is given and the command server's URL. The
// command server refuses any handshake without a client certificate chaining to the anchors it
// is given (those of the issued identity), records every request byte for byte, answers
// Authenticate, TokenUpdate and CheckOut with 200 and an empty dictionary, and answers Idle and
// every command result with the next scripted command, or with an empty 200 when none is left.
// On demand it stalls, closes mid-reply or announces an oversized body.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Value.h"
#include "tests/standins/RawStandin.h"

namespace kavlo::standin {

class EdmStandin {
public:
    // kStatus500Page: a 500 with an HTML error page, as a proxy or a failing front end sends.
    enum class Misbehaviour { kNone, kStall, kCloseMidReply, kOversizedBody, kStatus500, kStatus500Page };

    struct Options {
        std::string certificateChainFile;  // the servers' certificate
        std::string keyFile;
        // What the client certificate must chain to, and the PKCS#12 bundle served in the
        // profile. Both empty: the stand-in issues an identity of its own at construction from
        // a CA of its own, and trusts only that CA.
        std::string clientCaFile;
        Data identityBundle;
        std::string identityPassword;
        // The command server fails the handshake of a client offering TLS 1.3.
        bool refuseTls13 = false;
        std::string host = "127.0.0.1";  // the address both servers listen on
    };

    explicit EdmStandin(Options options);
    ~EdmStandin();
    bool start();

    std::string profileURL() const;  // https://127.0.0.1:PORT/profile
    std::string serverURL() const;   // https://127.0.0.1:PORT/mdm
    int serverPort() const;

    // Replaces the served profile (for malformed-profile cases).
    void setProfileBody(std::string body);
    void queueCommand(Dictionary command);
    void setMisbehaviour(Misbehaviour m);

    // Every request the command server read, raw; and each one's body parsed.
    std::vector<std::string> requests() const;
    std::vector<Value> messages() const;
    int connectionCount() const;
    // The TLS version of each completed command-server handshake.
    std::vector<std::string> negotiatedVersions() const;
    // The common name of the identity the stand-in issued ("" when it was given one).
    const std::string& issuedCommonName() const { return issuedName_; }

private:
    void serve(RawStandin::Conn& conn);

    void issueIdentity();

    Options options_;
    std::string issuedName_;
    std::string issuedCaFile_;  // removed once the command server has read it
    std::unique_ptr<RawStandin> profileServer_;
    std::unique_ptr<RawStandin> commandServer_;
    mutable std::mutex mutex_;
    std::optional<std::string> profileBody_;
    std::deque<Dictionary> commands_;
    std::vector<Value> messages_;
    Misbehaviour misbehaviour_ = Misbehaviour::kNone;
};

}  // namespace kavlo::standin
