#include "service/KavloService/Base/PersistentData.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/base/AsciiText.h"
#include "platform/base/Mutex.h"
#include "platform/file/AtomicFile.h"
#include "platform/log/Log.h"
#include "platform/securestore/SecureItemFile.h"
#include "platform/value/PropertyList.h"
#include "service/KavloService/Base/SecureItemsDictionary.h"

namespace kavlo {

namespace {

constexpr double kSyncPeriod = 60.0;
constexpr std::size_t kMaxPlainFileBytes = 16 * 1024 * 1024;

bool isBlank(const std::string& text) { return ascii::trim(text).empty(); }

// Makes the folders above `path` that are missing (0755; the secure file's folder is the
// secure file's business).
void makeParentFolders(const std::string& path) {
    std::string::size_type pos = 0;
    while ((pos = path.find('/', pos + 1)) != std::string::npos) {
        std::string folder = path.substr(0, pos);
        if (folder.empty()) continue;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            log::error("PersistentData: cannot make folder ", folder, ": ", std::strerror(errno));
            return;
        }
    }
}

}  // namespace

struct PersistentData::State {
    std::string appName;   // empty when none or blank
    std::string filePath;  // empty when none or blank
    std::string password;
    ClockPtr clock;
    DispatchQueuePtr taskQueue;
    std::unique_ptr<SecureItemFile> keychain;

    // Touched only on taskQueue.
    Dictionary unsecureData;
    Dictionary secureData;

    // Changes are counted rather than time-stamped, so a change made in the same clock tick as
    // a write, or after the wall clock was set back, is still written. A secure change is
    // counted and posted under postMutex, so the queue applies them in count order and a count
    // read under it names only changes already posted.
    Mutex postMutex;
    std::atomic<std::uint64_t> dataGeneration{0};
    std::atomic<std::uint64_t> dataSyncedGeneration{0};
    std::atomic<std::uint64_t> secureGeneration{0};
    std::atomic<std::uint64_t> secureSyncedGeneration{0};
    std::atomic<double> dataSyncTime{0};
    std::atomic<double> secureDataSyncTime{0};
    std::atomic<std::int64_t> syncStatus{0};
    // The last secure write failed: the next regular run writes again, so a change is not
    // lost for want of a later one.
    std::atomic<bool> retryWrite{false};
    // On taskQueue: the count of the last secure change applied to secureData.
    std::uint64_t appliedGeneration = 0;

    Mutex blockMutex;
    RequestUpdateBlock syncUpdate GUARDED_BY(blockMutex);

    double now() const { return clock->absoluteNow(); }

    // On taskQueue.
    void writePlainFile() {
        makeParentFolders(filePath);
        std::string xml = PropertyList::toXML(Value(unsecureData));
        if (auto error = AtomicFile::write(filePath, xml, 0600)) {
            log::error("PersistentData: cannot write ", filePath, ": ", error->localizedDescription());
        }
    }

    // Counts a secure change and posts it; see postMutex.
    void postSecureChange(Dictionary dictionary, std::string key, DurableCompletion durable) {
        MutexLock lock(postMutex);
        const std::uint64_t generation = secureGeneration.fetch_add(1) + 1;
        taskQueue->post(
            [this, dictionary = std::move(dictionary), key = std::move(key), generation, durable = std::move(durable)] {
                secureData[key] = dictionary;
                appliedGeneration = generation;
                if (durable) durable(writeKeychainNow());
            });
    }

    // The secure count as of now; every change it counts is already on the queue.
    std::uint64_t postedSecureGeneration() {
        MutexLock lock(postMutex);
        return secureGeneration.load();
    }

    // On taskQueue: writes every change applied so far and marks it written, so the scheduler
    // does not write it again.
    OptError writeKeychainNow() {
        if (appName.empty() || !keychain) {
            return Error::make(kPOSIXErrorDomain, EIO, "PersistentData: no secure store to write");
        }
        const std::uint64_t written = appliedGeneration;
        OptError error = writeKeychain();
        if (error) return error;
        markSecureSynced(written);
        return std::nullopt;
    }

    // Raises the count of secure changes handed to a write (never lowers it: a durable write may
    // be ahead of a plan); true when it raised it.
    bool markSecureSynced(std::uint64_t generation) {
        std::uint64_t marked = secureSyncedGeneration.load();
        while (marked < generation) {
            if (secureSyncedGeneration.compare_exchange_weak(marked, generation)) return true;
        }
        return false;
    }

    // On taskQueue: every top-level key as one item, all replaced in one write.
    OptError writeKeychain() {
        if (!keychain) return Error::make(kPOSIXErrorDomain, EIO, "PersistentData: no secure store to write");
        std::vector<SecureItem> items;
        items.reserve(secureData.size());
        long entry = 0;
        for (const auto& [key, value] : secureData) {
            Dictionary one;
            one.emplace(key, value);
            std::string archive = PropertyList::toXML(Value(std::move(one)));
            items.push_back(SecureItem{"Entry" + std::to_string(entry), toData(archive)});
            ++entry;
        }
        OptError error = keychain->unlock(password);
        if (!error) error = keychain->replaceAllItems(items);
        keychain->lock();
        secureDataSyncTime = now();
        if (error) {
            log::error("PersistentData: secure store write failed: ", error->localizedDescription());
            syncStatus = -2;
            retryWrite = true;
        } else {
            syncStatus = 0;
            retryWrite = false;
        }
        return error;
    }

    // At creation: merges every item that reads as a dictionary; none when nothing was read.
    std::optional<Dictionary> readKeychain() {
        if (appName.empty() || !keychain) return std::nullopt;
        std::vector<SecureItem> items;
        OptError error = keychain->unlock(password);
        if (!error) error = keychain->readItems(items);
        keychain->lock();
        if (error) {
            log::error("PersistentData: secure store read failed: ", error->localizedDescription());
            return std::nullopt;
        }
        return dictionaryFromSecureItems(items);
    }
};

PersistentData::PersistentData(PersistentDataOptions options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    if (!isBlank(options.appName)) s.appName = options.appName;
    if (!isBlank(options.filePath)) s.filePath = options.filePath;
    s.password = std::move(options.keychainPassword);
    s.clock = options.clock ? std::move(options.clock) : Clock::system();

    // Without an application name nothing could ever be written: count that as no secure file.
    if (!s.appName.empty()) {
        std::string path = options.keychainDirectory + "/" + s.appName + ".sdata.keychain";
        OptError error;
        SecureItemFileOptions fileOptions;
        fileOptions.clock = s.clock;
        if (options.keyDerivationRounds > 0) fileOptions.iterations = options.keyDerivationRounds;
        s.keychain = SecureItemFile::open(path, s.password, &error, fileOptions);
        if (!s.keychain) {
            log::error("PersistentData: cannot open or create ", path, ": ",
                       error ? error->localizedDescription() : std::string("unknown error"));
        }
    }

    s.taskQueue = DispatchQueue::create("persistentData");

    if (!s.filePath.empty()) {
        std::string bytes;
        if (!AtomicFile::read(s.filePath, kMaxPlainFileBytes, bytes)) {
            PlistResult parsed = PropertyList::parse(bytes);
            if (parsed && parsed.value.isDictionary()) s.unsecureData = *parsed.value.asDictionary();
        }
    }

    std::optional<Dictionary> secure;
    if (s.keychain) {
        if (s.keychain->wasSetAside()) {
            log::error("PersistentData: secure store failed authentication, moved aside to ",
                       s.keychain->setAsidePath(), "; starting empty");
            s.syncStatus = -1;
        } else {
            secure = s.readKeychain();
            // Damaged between the open and the read: the same as failing at the open.
            if (s.keychain->wasSetAside()) s.syncStatus = -1;
        }
    } else {
        log::error("NULL Keychain! Cannot load data into persistent data");
        s.syncStatus = -1;
    }
    if (secure) s.secureData = std::move(*secure);

    double now = s.now();
    s.dataSyncTime = now;
    s.secureDataSyncTime = now;
}

PersistentData::~PersistentData() {
    if (state_->taskQueue) state_->taskQueue->shutdown();
}

void PersistentData::updateSecureDictionary(const Dictionary& dictionary, const std::string& key) {
    if (isBlank(key)) return;
    // Counted before the post: a plan that sees the change puts its write behind this update.
    state_->postSecureChange(dictionary, key, nullptr);
}

void PersistentData::updateSecureDictionary(const Dictionary& dictionary, const std::string& key,
                                            DurableCompletion durable) {
    if (isBlank(key)) {
        if (durable) {
            state_->taskQueue->post([durable = std::move(durable)] {
                durable(Error::make(kPOSIXErrorDomain, EINVAL, "PersistentData: a blank key is never stored"));
            });
        }
        return;
    }
    state_->postSecureChange(dictionary, key, std::move(durable));
}

std::optional<Dictionary> PersistentData::secureDictionaryForKey(const std::string& key) {
    if (isBlank(key)) return std::nullopt;
    State* s = state_.get();
    std::optional<Dictionary> result;
    auto read = [s, &key, &result] {
        auto it = s->secureData.find(key);
        if (it == s->secureData.end()) return;
        if (const Dictionary* d = it->second.asDictionary()) result = *d;
    };
    if (s->taskQueue->isCurrent()) {
        read();
    } else {
        s->taskQueue->sync(read);
    }
    return result;
}

void PersistentData::persist() {
    RequestUpdateBlock block;
    {
        MutexLock lock(state_->blockMutex);
        block = state_->syncUpdate;
    }
    if (block) block(this);
}

std::int64_t PersistentData::persistStatus() const { return state_->syncStatus.load(); }

void PersistentData::flush() {
    State* s = state_.get();
    const std::uint64_t secure = s->postedSecureGeneration();
    s->taskQueue->sync([s, secure] {
        std::uint64_t plain = s->dataGeneration.load();
        if (!s->filePath.empty() && s->dataSyncedGeneration.load() != plain) s->writePlainFile();
        s->dataSyncedGeneration = plain;
        s->dataSyncTime = s->now();
        bool changed = s->markSecureSynced(secure) || s->retryWrite;
        if (changed && !s->appName.empty() && s->keychain) s->writeKeychain();
    });
    log::info("PersistentData: flushed");
}

void PersistentData::setRequestUpdateBlock(RequestUpdateBlock block) {
    MutexLock lock(state_->blockMutex);
    state_->syncUpdate = std::move(block);
}

double PersistentData::nextSyncInterval() {
    State& s = *state_;
    if (s.dataSyncedGeneration.load() != s.dataGeneration.load()) return 0;
    if (s.secureSyncedGeneration.load() < s.secureGeneration.load()) return 0;
    double last = std::max(s.dataSyncTime.load(), s.secureDataSyncTime.load());
    double now = s.now();
    if (now >= last + kSyncPeriod) return 0;
    return last + kSyncPeriod - now;
}

void PersistentData::sync() {
    State* s = state_.get();
    std::uint64_t plain = s->dataGeneration.load();
    if (!s->filePath.empty() && s->dataSyncedGeneration.load() != plain) {
        s->taskQueue->post([s] { s->writePlainFile(); });
    }
    s->dataSyncedGeneration = plain;
    s->dataSyncTime = s->now();

    // Without a secure file a change counts as handled, or the store would be due at every plan.
    const std::uint64_t secure = s->postedSecureGeneration();
    bool changed = s->markSecureSynced(secure) || s->retryWrite;
    if (!changed || s->appName.empty() || !s->keychain) return;
    s->secureDataSyncTime = s->now();
    s->taskQueue->post([s] { s->writeKeychain(); });
}

}  // namespace kavlo
