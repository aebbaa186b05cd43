#pragma once

// The service's only store of state that survives a restart: a secure dictionary (one entry per
// owning component, written as items of one encrypted store file) and a plain dictionary read from
// a property-list file. Writes are lazy (the scheduler runs the store), except a durable update,
// which writes at once and reports when the change is on disk.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/Error.h"
#include "platform/base/Value.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "service/KavloService/Base/SyncProtocol.h"

namespace kavlo {

class SecureItemFile;

struct PersistentDataOptions {
    std::string appName;            // "KavloService"; names the secure file
    std::string filePath;           // the plain property-list file (resolved below KAVLO_ROOT)
    std::string keychainDirectory;  // "/Library/Kavlo/Keychains" resolved below KAVLO_ROOT
    std::string keychainPassword;   // KAVLO_KEYCHAIN_PASSWORD
    ClockPtr clock;                 // default Clock::system()
    // Key-derivation rounds for a new secure file; 0 keeps the secure file's default. Tests
    // lower it so that their many opens stay quick.
    std::uint32_t keyDerivationRounds = 0;
};

class PersistentData : public SyncProtocol, public std::enable_shared_from_this<PersistentData> {
public:
    explicit PersistentData(PersistentDataOptions options);
    ~PersistentData() override;

    // Runs on the store's queue once a durable update is on disk (written, synced, renamed),
    // with the error when it is not.
    using DurableCompletion = std::function<void(const OptError&)>;

    // Stores a copy under the key (a blank key does nothing); returns at once.
    void updateSecureDictionary(const Dictionary& dictionary, const std::string& key);
    // The same, and writes the secure file at once, with every change stored before it, in one
    // write; returns at once. Without a secure file (or with a blank key) `durable` gets an error.
    void updateSecureDictionary(const Dictionary& dictionary, const std::string& key, DurableCompletion durable);
    // A copy of what is stored under the key, or none (also for a blank key).
    std::optional<Dictionary> secureDictionaryForKey(const std::string& key);
    // Asks the scheduler to run the store at once.
    void persist();
    // 0 no failure, -1 no secure file (or it failed authentication and nothing was written
    // since), -2 the last write failed.
    std::int64_t persistStatus() const;
    // Writes whatever changed now and waits for it (SIGTERM); not on the store's own queue.
    void flush();

    void setRequestUpdateBlock(RequestUpdateBlock block) override;
    double nextSyncInterval() override;
    void sync() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kavlo
