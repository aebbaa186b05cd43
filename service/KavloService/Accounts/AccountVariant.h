#pragma once

// What the two editions' accounts do differently, handed to the account at construction: the
// stored form of a profile, the edition's own entries of the "AINFO" record, what a sign-in
// answer sets on the account besides the children, the refreshes that follow a merge, whether
// the periodic login runs in its caller's turn, and how a child's picture is kept. The newer
// edition's is newer(); the older edition's lives with its program.

#include <memory>
#include <optional>
#include <vector>

#include "platform/base/Value.h"
#include "service/KavloService/Accounts/KavloProfile.h"

namespace kavlo {

class KavloUser;
struct WSLoginInfo;

class AccountVariant {
public:
    virtual ~AccountVariant() = default;

    // A profile's stored form ("PROF_KEY" entries) and back. `nowUnix` places the weekday
    // records of a schedule plan.
    virtual KavloProfilePtr profileFromDictionary(const Dictionary& dictionary, double nowUnix) const = 0;
    virtual std::optional<Dictionary> dictionaryFromProfile(const KavloProfilePtr& profile) const = 0;

    // The record's entries of this edition only: read at start, written on every persist.
    virtual void restore(KavloUser& user, const Dictionary& record) const = 0;
    virtual void persist(const KavloUser& user, Dictionary& record) const = 0;

    // A successful sign-in answer's account fields (on the account's task queue).
    virtual void takeLoginInfo(KavloUser& user, const WSLoginInfo& info, bool interactive) const = 0;
    // Right after the children were merged: requests about them.
    virtual void afterMerge(KavloUser& user, const std::vector<KavloProfilePtr>& received) const = 0;
    // After the exempted-network refresh was started.
    virtual void afterNetworks(KavloUser& user) const = 0;
    // After an interactive sign-in was answered, before the device chain goes on.
    virtual void afterInteractiveLogin(KavloUser& user) const = 0;

    // The periodic login goes on in its caller's turn on the task queue (the refusal and the
    // in-progress mark then come in one step), instead of being queued once more.
    virtual bool periodicLoginInTurn() const = 0;
    // Pictures are written as files (and their paths kept), or kept in the profile as bytes.
    virtual bool picturesAsFiles() const = 0;
    // Picture addresses may be plain http as well as https.
    virtual bool picturesOverPlainHTTP() const = 0;

    // The newer edition's.
    static std::shared_ptr<const AccountVariant> newer();
};

using AccountVariantPtr = std::shared_ptr<const AccountVariant>;

}  // namespace kavlo
