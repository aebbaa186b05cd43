#pragma once

// When the older notifier shows its two notifications ("update" and "permission"): a new one 10 s
// after a reply asks for it, then again one day after the first showing, a week after each of
// the next four, and every 30 days after that, until a reply removes it or names a newer update
// version (which starts again at 10 s). The schedule outlives the program: it is kept in a file
// of the user's own, written whole on every change (temporary file and rename), and a file that
// cannot be read or makes no sense is replaced by an empty schedule, with a log line.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::sorvel {

class NotificationSchedule {
public:
    // Seconds since 1970 (the wall clock; tests give their own).
    using WallClock = std::function<double()>;

    static constexpr double kFirstDelay = 10;
    static constexpr double kDay = 86400;
    static constexpr double kWeek = 604800;
    static constexpr double kMonth = 2592000;
    // A larger file is not ours.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;

    struct Entry {
        std::string type;     // "update" or "permission"
        std::string version;  // "update": the version text it is for
        int count = 0;        // how many times it was shown
        double due = 0;       // when it shows next (seconds since 1970)
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // `file` empty: kept in memory only.
    NotificationSchedule(std::string file, WallClock clock);

    // A reply asks for `type` (with the update's version text): kept as it is while one for the
    // same version is scheduled, else a new one 10 s from now. Whether anything changed.
    bool schedule(const std::string& type, const std::string& version = {});
    // A reply says `type` no longer applies. Whether there was one.
    bool remove(const std::string& type);
    // `type` was shown now: its next showing after a day, a week or 30 days.
    void delivered(const std::string& type);

    // The ones due now, in the order they were scheduled.
    std::vector<Entry> due() const;
    // The earliest due time, none when nothing is scheduled.
    std::optional<double> nextDue() const;
    const std::vector<Entry>& entries() const { return entries_; }
    const Entry* find(const std::string& type) const;

    // The delay after the `shown`-th showing.
    static double repeatDelay(int shown);
    // The default file: $XDG_STATE_HOME/kavlo/, else ~/.local/state/kavlo/ (none without a home).
    static std::string defaultFile(const std::string& name);

private:
    void load();
    void save() const;

    std::string file_;
    WallClock clock_;
    std::vector<Entry> entries_;
};

}  // namespace kavlo::sorvel
