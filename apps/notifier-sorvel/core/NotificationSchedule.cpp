#include "apps/notifier-sorvel/core/NotificationSchedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "apps/notifier-sorvel/core/SorvelStatus.h"
#include "platform/file/AtomicFile.h"
#include "platform/log/Log.h"
#include "platform/value/Json.h"

namespace kavlo::sorvel {

namespace {

bool knownType(const std::string& type) { return type == "update" || type == "permission"; }

// At most this many showings are counted; past it the delay no longer changes.
constexpr std::int64_t kMaxCount = 1000000;

}  // namespace

NotificationSchedule::NotificationSchedule(std::string file, WallClock clock)
    : file_(std::move(file)), clock_(std::move(clock)) {
    load();
}

double NotificationSchedule::repeatDelay(int shown) {
    if (shown < 2) return kDay;
    if (shown < 6) return kWeek;
    return kMonth;
}

std::string NotificationSchedule::defaultFile(const std::string& name) {
    const char* state = std::getenv("XDG_STATE_HOME");
    // The base directory rules: a relative path is to be ignored.
    if (state && state[0] == '/') return (std::filesystem::path(state) / "kavlo" / name).string();
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    return (std::filesystem::path(home) / ".local" / "state" / "kavlo" / name).string();
}

const NotificationSchedule::Entry* NotificationSchedule::find(const std::string& type) const {
    for (const auto& e : entries_) {
        if (e.type == type) return &e;
    }
    return nullptr;
}

bool NotificationSchedule::schedule(const std::string& type, const std::string& version) {
    if (!knownType(type)) return false;
    const std::string wanted = type == kUpdateNotification ? version : std::string();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->type != type) continue;
        // The same one stays where it is (its repeats go on); another version starts again.
        if (it->version == wanted) return false;
        entries_.erase(it);
        break;
    }
    entries_.push_back({type, wanted, 0, clock_() + kFirstDelay});
    save();
    return true;
}

bool NotificationSchedule::remove(const std::string& type) {
    const auto before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return e.type == type; });
    if (entries_.size() == before) return false;
    save();
    return true;
}

void NotificationSchedule::delivered(const std::string& type) {
    for (auto& e : entries_) {
        if (e.type != type) continue;
        if (e.count < kMaxCount) ++e.count;
        e.due = clock_() + repeatDelay(e.count);
        save();
        return;
    }
}

std::vector<NotificationSchedule::Entry> NotificationSchedule::due() const {
    const double now = clock_();
    std::vector<Entry> out;
    for (const auto& e : entries_) {
        if (e.due <= now) out.push_back(e);
    }
    return out;
}

std::optional<double> NotificationSchedule::nextDue() const {
    std::optional<double> next;
    for (const auto& e : entries_) {
        if (!next || e.due < *next) next = e.due;
    }
    return next;
}

void NotificationSchedule::load() {
    if (file_.empty()) return;
    std::string text;
    if (OptError error = AtomicFile::read(file_, kMaxFileBytes, text)) {
        // No file yet is the ordinary first start.
        if (error->code == ENOENT) return;
        log::info("Notification schedule ", file_, " could not be read (", error->localizedDescription(),
                  "): starting a new schedule");
        save();
        return;
    }
    auto fresh = [&](const std::string& why) {
        log::info("Notification schedule ", file_, " is not valid (", why, "): starting a new schedule");
        entries_.clear();
        save();
    };
    const JsonResult parsed = Json::parse(text, kMaxFileBytes, 8);
    const Dictionary* root = parsed ? parsed.value.asDictionary() : nullptr;
    if (!root) return fresh("not a JSON object");
    auto list = root->find("notifications");
    const Array* items = list == root->end() ? nullptr : list->second.asArray();
    if (!items) return fresh("no list of notifications");
    const double now = clock_();
    for (const Value& item : *items) {
        const Dictionary* d = item.asDictionary();
        if (!d) return fresh("an entry is not an object");
        auto field = [&](const char* key) -> const Value* {
            auto it = d->find(key);
            return it == d->end() ? nullptr : &it->second;
        };
        const std::string* type = field("type") ? field("type")->asString() : nullptr;
        const std::string* version = field("version") ? field("version")->asString() : nullptr;
        // Plain values, not optionals: GCC 12 at -O3 misreads optionals here as uninitialised.
        const Value* countField = field("count");
        const Value* dueField = field("due");
        if (!type || !knownType(*type) || find(*type)) return fresh("an unknown or repeated type");
        if (!version || version->size() > 256) return fresh("a bad version");
        const std::int64_t count = countField ? countField->asInteger().value_or(-1) : -1;
        if (count < 0 || count > kMaxCount) return fresh("a bad count");
        const double due = dueField ? dueField->asNumber().value_or(std::nan("")) : std::nan("");
        if (!std::isfinite(due)) return fresh("a bad due time");
        Entry e{*type, *type == kUpdateNotification ? *version : std::string(), static_cast<int>(count), due};
        // A clock set back (or a file from elsewhere) must not put a notification off for years.
        e.due = std::min(e.due, now + repeatDelay(e.count));
        entries_.push_back(std::move(e));
    }
}

void NotificationSchedule::save() const {
    if (file_.empty()) return;
    Array items;
    for (const auto& e : entries_) {
        items.push_back(Value(Dictionary{{"type", Value(e.type)},
                                         {"version", Value(e.version)},
                                         {"count", Value(static_cast<std::int64_t>(e.count))},
                                         {"due", Value(e.due)}}));
    }
    const std::string text = Json::serialize(Value(Dictionary{{"notifications", Value(std::move(items))}}), true);
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(file_).parent_path();
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    if (OptError error = AtomicFile::write(file_, text, 0600)) {
        log::info("Notification schedule ", file_, " could not be written: ", error->localizedDescription());
    }
}

}  // namespace kavlo::sorvel
