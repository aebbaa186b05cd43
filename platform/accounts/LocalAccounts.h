#pragma once

// The machine's local accounts as the service and the applications see them: people who log in,
// with a uid in the login range and a real login shell. Read from passwd/group files through
// glibc's own file parsers, so fixture files behave exactly like the system's.
//
// Every account carries a UUID that never changes while its uid and name stay the same (an account
// deleted and re-created with the same uid and name gets the same one, a rename gets a new one).
// Stored mappings are keyed on it, so accountUUID() is the only place it is computed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo {

class Deployment;

// Where the accounts are read from. The defaults are the real system's.
struct LocalAccountsSources {
    std::string passwdFile = "/etc/passwd";
    std::string groupFile = "/etc/group";
    std::string loginDefs = "/etc/login.defs";
    std::string machineIdFile = "/etc/machine-id";
    std::string iconDirectory = "/var/lib/AccountsService/icons";
    std::string adminGroup = "sudo";
    std::string guestGroup = "_guest";

    // KAVLO_PASSWD_FILE, KAVLO_GROUP_FILE, KAVLO_LOGIN_DEFS, KAVLO_MACHINE_ID_FILE and the two
    // group settings.
    static LocalAccountsSources fromDeployment(const Deployment& deployment);
};

struct LocalAccount {
    std::int64_t uid = 0;
    std::int64_t gid = 0;
    std::string name;
    std::string realName;  // the first field of the GECOS text
    std::string home;
    std::string shell;
    std::string uuid;  // upper-case 8-4-4-4-12
    bool isAdmin = false;
    bool isGuest = false;
    std::optional<std::string> picturePath;  // the AccountsService icon, when there is one
};

class LocalAccounts {
public:
    explicit LocalAccounts(LocalAccountsSources sources = {});
    virtual ~LocalAccounts() = default;

    static std::shared_ptr<LocalAccounts> create(LocalAccountsSources sources = {});

    // The listed accounts in file order (the first entry wins for a uid given twice). None when
    // the passwd file, the group file or the machine id cannot be read: a caller must not take
    // that for "no accounts". A missing login.defs leaves the usual range 1000 to 60000.
    virtual std::optional<std::vector<LocalAccount>> accounts() const;
    // A listed account by uid or by name; none when not listed or the listing failed.
    virtual std::optional<LocalAccount> accountForUid(std::int64_t uid) const;
    virtual std::optional<LocalAccount> accountNamed(std::string_view name) const;

    // The normalised (lower-case) machine id, none when unreadable or not 32 hex digits.
    std::optional<std::string> machineId() const;

    // Upper-case UUID v5 (namespace e30c47c0-151e-4519-81b2-b25afe09c626) over
    // "<lower-case machine id>:<decimal uid>:<name>" in UTF-8.
    static std::string accountUUID(std::string_view machineId, std::int64_t uid, std::string_view name);

    const LocalAccountsSources& sources() const { return sources_; }

private:
    LocalAccountsSources sources_;
};

using LocalAccountsPtr = std::shared_ptr<LocalAccounts>;

}  // namespace kavlo
