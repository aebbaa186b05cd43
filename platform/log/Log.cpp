// The process-wide log on spdlog. spdlog's levels are ordered, ours are flags, so spdlog only
// fans a message out and each sink filters by its own flag mask.
#include "platform/log/Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace kavlo::log {
namespace {

unsigned flagOf(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err: return kError;
        case spdlog::level::warn: return kWarn;
        case spdlog::level::info: return kInfo;
        case spdlog::level::debug: return kDebug;
        case spdlog::level::trace: return kVerbose;
        default: return 0;
    }
}

spdlog::level::level_enum spdlogLevel(Level level) {
    switch (level) {
        case kError: return spdlog::level::err;
        case kWarn: return spdlog::level::warn;
        case kInfo: return spdlog::level::info;
        case kDebug: return spdlog::level::debug;
        case kVerbose: return spdlog::level::trace;
    }
    return spdlog::level::off;
}

const char* levelName(unsigned flag) {
    switch (flag) {
        case kError: return "ERROR";
        case kWarn: return "WARN";
        case kInfo: return "INFO";
        case kDebug: return "DEBUG";
        case kVerbose: return "VERBOSE";
        default: return "?";
    }
}

double unixOf(spdlog::log_clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// "2024-05-01 12:34:56.789+02:00 INFO message\n" in local time. The offset makes the stamp
// unambiguous, so the rolling sink can read a file's start back after a restart.
std::string formatLine(double unixSeconds, unsigned flag, std::string_view message) {
    double whole = std::floor(unixSeconds);
    auto secs = static_cast<std::time_t>(whole);
    int millis = static_cast<int>((unixSeconds - whole) * 1000.0);
    if (millis > 999) millis = 999;
    std::tm tm{};
    localtime_r(&secs, &tm);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    char stamp[160];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d%c%02ld:%02ld ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, sign, off / 3600,
                  (off % 3600) / 60);
    std::string line(stamp);
    line += levelName(flag);
    line += ' ';
    line.append(message.data(), message.size());
    line += '\n';
    return line;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads the stamp formatLine() writes; nullopt for anything else.
std::optional<double> parseStamp(std::string_view s) {
    // YYYY-MM-DD HH:MM:SS.mmm+HH:MM
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.ddd+dd:dd";
    if (s.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char c = s[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : shape[i] == '+' ? (c != '+' && c != '-') : c != shape[i])
            return std::nullopt;
    }
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
        return v;
    };
    int month = num(5, 2), day = num(8, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    long long days = daysFromCivil(num(0, 4), static_cast<unsigned>(month), static_cast<unsigned>(day));
    long long local = days * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
    long long off = num(24, 2) * 3600 + num(27, 2) * 60;
    if (s[23] == '-') off = -off;
    return static_cast<double>(local - off) + num(20, 3) / 1000.0;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A sink that takes only the levels in its mask. base_sink serialises sink_it_ and flush_.
class MaskedSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit MaskedSink(unsigned sinkMask) : mask_(sinkMask) {}

protected:
    virtual void emit(unsigned flag, const spdlog::details::log_msg& msg) = 0;
    void flush_() override {}

private:
    void sink_it_(const spdlog::details::log_msg& msg) final {
        unsigned flag = flagOf(msg.level);
        if ((mask_ & flag) != 0) emit(flag, msg);
    }
    const unsigned mask_;
};

class ConsoleSink final : public MaskedSink {
public:
    using MaskedSink::MaskedSink;

protected:
    void emit(unsigned flag, const spdlog::details::log_msg& msg) override {
        writeAll(STDERR_FILENO,
                 formatLine(unixOf(msg.time), flag, std::string_view(msg.payload.data(), msg.payload.size())));
    }
};

class CallbackSink final : public MaskedSink {
public:
    CallbackSink(unsigned sinkMask, std::function<void(Level, const std::string&)> handler)
        : MaskedSink(sinkMask), handler_(std::move(handler)) {}

protected:
    void emit(unsigned flag, const spdlog::details::log_msg& msg) override {
        if (handler_) handler_(static_cast<Level>(flag), std::string(msg.payload.data(), msg.payload.size()));
    }

private:
    std::function<void(Level, const std::string&)> handler_;
};

class RollingFileSink final : public MaskedSink {
public:
    RollingFileSink(unsigned sinkMask, std::string directory, std::string baseName, std::uint64_t maxBytes,
                    double maxAgeSeconds, unsigned maxFiles, WallTime wallNow)
        : MaskedSink(sinkMask),
          dir_(std::move(directory)),
          base_(std::move(baseName)),
          maxBytes_(maxBytes),
          maxAge_(maxAgeSeconds),
          maxFiles_(std::max(1u, maxFiles)),
          wallNow_(std::move(wallNow)) {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        prune();
    }
    ~RollingFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

protected:
    void emit(unsigned flag, const spdlog::details::log_msg& msg) override {
        double now = wallNow_ ? wallNow_() : unixOf(msg.time);
        std::string line = formatLine(now, flag, std::string_view(msg.payload.data(), msg.payload.size()));
        if (fd_ < 0) openCurrent();
        // A clock set far back counts as old too, or the file would not roll until it caught up.
        if (fd_ >= 0 && size_ > 0 &&
            ((maxBytes_ > 0 && size_ + line.size() > maxBytes_) ||
             (maxAge_ > 0 && std::fabs(now - started_) >= maxAge_)))
            roll(now);
        if (fd_ < 0) return;
        if (size_ == 0) started_ = now;
        if (writeAll(fd_, line)) {
            size_ += line.size();
        } else {
            complainOnce("write failed");
        }
    }

private:
    std::string currentPath() const { return dir_ + "/" + base_ + ".log"; }

    void openCurrent() {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        fd_ = ::open(currentPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd_ < 0) {
            complainOnce("cannot open the current file");
            return;
        }
        struct stat st {};
        ::fstat(fd_, &st);
        size_ = static_cast<std::uint64_t>(st.st_size);
        started_ = 0;
        if (size_ > 0) {
            // The file's start is the stamp of its first line; a file we did not write counts
            // from its last change.
            char head[64] = {};
            int rfd = ::open(currentPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            ssize_t n = rfd >= 0 ? ::read(rfd, head, sizeof head) : -1;
            if (rfd >= 0) ::close(rfd);
            auto stamp = n > 0 ? parseStamp(std::string_view(head, static_cast<std::size_t>(n))) : std::nullopt;
            started_ = stamp ? *stamp : static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        }
    }

    std::string rolledName(double now, unsigned n) const {
        auto secs = static_cast<std::time_t>(std::floor(now));
        std::tm tm{};
        localtime_r(&secs, &tm);
        char stamp[96];
        std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::string name = base_ + "-" + stamp;
        if (n > 0) name.append("-").append(std::to_string(n));
        return name + ".log";
    }

    void roll(double now) {
        ::close(fd_);
        fd_ = -1;
        std::string from = currentPath();
        for (unsigned n = 0; n < 10000; ++n) {
            std::string to = dir_ + "/" + rolledName(now, n);
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) break;
            if (errno == EEXIST) continue;
            if (errno == EINVAL) {
                // A file system without RENAME_NOREPLACE: check, then rename.
                struct stat st {};
                if (::lstat(to.c_str(), &st) == 0) continue;
                if (::rename(from.c_str(), to.c_str()) == 0) break;
            }
            complainOnce("cannot rename the current file");
            break;
        }
        prune();
        openCurrent();
    }

    // "BASE-YYYYMMDD-HHMMSS.log" or "BASE-YYYYMMDD-HHMMSS-N.log".
    bool isRolledName(std::string_view name) const {
        if (name.size() < base_.size() + 1 + 15 + 4 || name.substr(0, base_.size()) != base_) return false;
        name.remove_prefix(base_.size());
        if (name.substr(name.size() - 4) != ".log") return false;
        name.remove_suffix(4);
        static constexpr std::string_view shape = "-dddddddd-dddddd";
        if (name.size() < shape.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            bool digit = name[i] >= '0' && name[i] <= '9';
            if (shape[i] == 'd' ? !digit : name[i] != shape[i]) return false;
        }
        name.remove_prefix(shape.size());
        if (name.empty()) return true;
        if (name[0] != '-' || name.size() < 2) return false;
        return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    // Keeps maxFiles - 1 rolled files besides the current one, deleting the oldest (by last
    // write, then by name and number).
    void prune() {
        struct Rolled {
            std::string name;
            struct timespec mtime;
            unsigned long long n;
        };
        std::vector<Rolled> rolled;
        DIR* d = ::opendir(dir_.c_str());
        if (!d) return;
        while (struct dirent* e = ::readdir(d)) {
            std::string_view name(e->d_name);
            if (!isRolledName(name)) continue;
            struct stat st {};
            if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            std::string_view tail = name.substr(base_.size() + 16);
            unsigned long long n =
                tail.size() > 4 ? std::strtoull(std::string(tail.substr(1)).c_str(), nullptr, 10) : 0;
            rolled.push_back({std::string(name), st.st_mtim, n});
        }
        ::closedir(d);
        std::size_t keep = maxFiles_ - 1;
        if (rolled.size() <= keep) return;
        std::sort(rolled.begin(), rolled.end(), [this](const Rolled& a, const Rolled& b) {
            if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
            if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
            std::string_view sa(a.name), sb(b.name);
            auto stampA = sa.substr(base_.size(), 16), stampB = sb.substr(base_.size(), 16);
            if (stampA != stampB) return stampA < stampB;
            return a.n < b.n;
        });
        for (std::size_t i = 0; i + keep < rolled.size(); ++i) ::unlink((dir_ + "/" + rolled[i].name).c_str());
    }

    void complainOnce(const char* what) {
        if (complained_) return;
        complained_ = true;
        std::string line = "Log: " + currentPath() + ": " + what + ": " + std::strerror(errno) + "\n";
        writeAll(STDERR_FILENO, line);
    }

    const std::string dir_;
    const std::string base_;
    const std::uint64_t maxBytes_;
    const double maxAge_;
    const unsigned maxFiles_;
    const WallTime wallNow_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    double started_ = 0;
    bool complained_ = false;
};

struct State {
    std::atomic<unsigned> mask{kAll};
    std::shared_mutex mutex;  // shared to log, exclusive to change the sinks
    std::shared_ptr<spdlog::logger> logger;
    bool configured = false;
    std::mutex fallbackMutex;
};

// Never destroyed, so code that logs from static destructors or late threads stays safe.
State& state() {
    static State* s = [] {
        auto* st = new State;
        st->logger = std::make_shared<spdlog::logger>("kavlo");
        st->logger->set_level(spdlog::level::trace);
        return st;
    }();
    return *s;
}

void addSink(spdlog::sink_ptr sink) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.logger->sinks().push_back(std::move(sink));
    s.configured = true;
}

}  // namespace

void setMask(unsigned m) { state().mask.store(m, std::memory_order_relaxed); }
unsigned mask() { return state().mask.load(std::memory_order_relaxed); }

void addConsoleSink(unsigned sinkMask) { addSink(std::make_shared<ConsoleSink>(sinkMask)); }

void addRollingFileSink(const std::string& directory, const std::string& baseName, unsigned sinkMask,
                        std::uint64_t maxBytes, double maxAgeSeconds, unsigned maxFiles, WallTime wallNow) {
    addSink(std::make_shared<RollingFileSink>(sinkMask, directory, baseName, maxBytes, maxAgeSeconds, maxFiles,
                                              std::move(wallNow)));
}

void addCallbackSink(std::function<void(Level, const std::string&)> handler, unsigned sinkMask) {
    addSink(std::make_shared<CallbackSink>(sinkMask, std::move(handler)));
}

void resetSinks() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.logger->flush();
    s.logger->sinks().clear();
    s.configured = true;
}

void flush() {
    State& s = state();
    std::shared_lock lock(s.mutex);
    s.logger->flush();
}

void write(Level level, std::string_view message) {
    State& s = state();
    if ((s.mask.load(std::memory_order_relaxed) & level) == 0) return;
    std::shared_lock lock(s.mutex);
    if (!s.configured) {
        std::lock_guard fallback(s.fallbackMutex);
        writeAll(STDERR_FILENO, formatLine(unixOf(spdlog::log_clock::now()), level, message));
        return;
    }
    // The string_view overload hands the text to the sinks as it stands, never as a format.
    s.logger->log(spdlog::source_loc{}, spdlogLevel(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace kavlo::log
