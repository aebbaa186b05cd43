#include "apps/control/core/AboutPresenter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "apps/control/core/ScreenIds.h"
#include "apps/control/core/SessionCheck.h"
#include "platform/log/Log.h"
#include "platform/time/LocalTime.h"

namespace kavlo::control {

namespace {

// A string value, else none (another type counts as absent).
std::optional<std::string> textOf(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (const std::string* s = it->second.asString()) return *s;
    return std::nullopt;
}

bool flagOf(const Dictionary& d, const char* key) { return textOf(d, key) == "1"; }

// The number the text starts with (a number value counts too); 0 when there is none.
double numberOf(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return 0;
    if (const std::string* s = it->second.asString()) {
        const double v = std::strtod(s->c_str(), nullptr);
        return std::isfinite(v) ? v : 0;
    }
    if (auto v = it->second.asReal(); v && std::isfinite(*v)) return *v;
    return 0;
}

std::string format(const char* pattern, int n) {
    char out[64];
    std::snprintf(out, sizeof out, pattern, n);
    return out;
}

}  // namespace

ui::KavloStatusViewInfo updateViewInfo(const Dictionary& update) {
    ui::KavloStatusViewInfo info;
    if (flagOf(update, "checkInProgress")) {
        info.updateAvailabilityStatus = text::kCheckingForUpdate;
        info.lastUpdateCheckTime = 0;
        return info;
    }
    if (flagOf(update, "updateAvailable")) {
        info.isUpdateAvailable = true;
        const std::string version = textOf(update, "updateShortVersion").value_or("") + " (" +
                                    textOf(update, "updateVersion").value_or("") + ")";
        info.updateVersion = version;
        if (flagOf(update, "updateDownloaded")) {
            info.isUpdateAutoDownloading = true;
            info.downloadProgress = numberOf(update, "downloadProgress");
            if (info.downloadProgress == 100) {
                info.updateAvailabilityStatus = version + " downloaded";
                info.updatePath = textOf(update, "updatePath");
            } else {
                info.updateAvailabilityStatus = version;
            }
        } else {
            info.updateAvailabilityStatus = version + " available";
        }
    } else {
        info.updateAvailabilityStatus = text::kUpToDate;
    }
    info.lastUpdateCheckTime = numberOf(update, "lastChecked");
    return info;
}

std::string readableTimeSinceReferenceInterval(double time, double now) {
    const double d = now - time;
    if (d <= 1) return "Just now";
    if (d < 60) return format("%d seconds ago", static_cast<int>(d));
    if (d < 120) return "1 minute ago";
    if (d < 3600) return format("%d minutes ago", static_cast<int>(d / 60));
    if (d < 7200) return "1 hour ago";
    if (d < 86400) return format("%d hours ago", static_cast<int>(d / 3600));
    if (d < 172800) return "1 day ago";
    if (d > 31536000) return "";
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const LocalDateTime parts = LocalTime::partsAtUnix(time + kReferenceDateUnix);
    char out[32];
    std::snprintf(out, sizeof out, "%s %d, %d", months[(parts.month - 1) % 12], parts.day, parts.year);
    return out;
}

// --- About ---------------------------------------------------------------------------------------

std::shared_ptr<AboutPresenter> AboutPresenter::create(AboutDependencies deps, AboutView* view) {
    return std::shared_ptr<AboutPresenter>(new AboutPresenter(std::move(deps), view));
}

AboutPresenter::AboutPresenter(AboutDependencies deps, AboutView* view) : deps_(std::move(deps)), view_(view) {
    state_.email = deps_.supportEmail;
    state_.helpdesk = deps_.supportSiteURL + "/support";
}

void AboutPresenter::render() {
    if (view_) view_->render(state_);
}

void AboutPresenter::viewDidLoad() {
    if (deps_.notifications) {
        std::weak_ptr<AboutPresenter> weak = weak_from_this();
        // Only root speaks for the service: the bridge drops this name from anyone else.
        statusChanged_ =
            deps_.notifications->observeService(apps::kStatusChangedNotification, [weak](const Notification&) {
                if (auto self = weak.lock()) self->getStatus();
            });
    }
    render();
    getStatus();
}

void AboutPresenter::sessionGone() {
    if (deps_.app) deps_.app->forgetSession();
    if (deps_.navigator) deps_.navigator->show(ScreenRequest::expiredSignIn());
}

void AboutPresenter::getStatus() {
    std::weak_ptr<AboutPresenter> weak = weak_from_this();
    deps_.control->status(deps_.ownUid, [weak](std::shared_ptr<ui::KavloFilterStatus> status, OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            if (isSessionGone(*error)) self->sessionGone();
            return;
        }
        if (!status) return;
        const Value* update = nullptr;
        if (auto it = status->reply.find("update"); it != status->reply.end()) update = &it->second;
        const Dictionary* dictionary = update ? update->asDictionary() : nullptr;
        self->updateStatus(dictionary ? *dictionary : Dictionary{});
    });
}

void AboutPresenter::checkIfUpdateAvailable() {
    std::weak_ptr<AboutPresenter> weak = weak_from_this();
    deps_.control->updateCheck(false, [weak](OptError error) {
        auto self = weak.lock();
        if (self && error && isSessionGone(*error)) self->sessionGone();
    });
}

void AboutPresenter::forceDownload() {
    std::weak_ptr<AboutPresenter> weak = weak_from_this();
    deps_.control->updateCheck(true, [weak](OptError error) {
        auto self = weak.lock();
        if (self && error && isSessionGone(*error)) self->sessionGone();
    });
}

void AboutPresenter::updateStatus(const Dictionary& update) {
    const ui::KavloStatusViewInfo info = updateViewInfo(update);
    state_.softwareStatus = info.updateAvailabilityStatus.value_or("");
    if (info.lastUpdateCheckTime > 0) {
        const double now = deps_.now ? deps_.now() : 0;
        state_.lastCheckedRelative = readableTimeSinceReferenceInterval(info.lastUpdateCheckTime, now);
    }
    render();
    if (info.lastUpdateCheckTime <= 0 || !info.isUpdateAvailable) return;
    if (info.downloadProgress == 100 && !deps_.shouldNotGoToUpdate && !movedOn_ && deps_.navigator) {
        movedOn_ = true;
        ScreenRequest next(screen::kUpdateAvailable);
        next.updateVersion = info.updateVersion;
        next.updatePath = info.updatePath;
        deps_.navigator->show(next);
        return;
    }
    // Asked once for each version: the service announces the download's start and progress,
    // which would otherwise ask again and again.
    if (!info.isUpdateAutoDownloading && downloadsAsked_.insert(info.updateVersion.value_or("")).second) {
        forceDownload();
    }
}

// --- Update --------------------------------------------------------------------------------------

std::shared_ptr<UpdatePresenter> UpdatePresenter::create(UpdateDependencies deps, UpdateView* view) {
    return std::shared_ptr<UpdatePresenter>(new UpdatePresenter(std::move(deps), view));
}

UpdatePresenter::UpdatePresenter(UpdateDependencies deps, UpdateView* view) : deps_(std::move(deps)), view_(view) {}

void UpdatePresenter::render() {
    if (view_) view_->render(state_);
}

void UpdatePresenter::viewDidLoad() {
    state_.versionInfo = text::kVersionInfo + deps_.updateVersion;
    render();
}

void UpdatePresenter::updateButtonPressed() {
    if (installing_) return;
    if (deps_.updatePath.empty()) {
        state_.message = text::kNoPackage;
        state_.failed = true;
        render();
        return;
    }
    installing_ = true;
    state_.buttonsEnabled = false;
    state_.failed = false;
    state_.message = text::kInstallingUpdate;
    render();
    std::weak_ptr<UpdatePresenter> weak = weak_from_this();
    deps_.helper->run(apps::HelperAction::installUpdate, deps_.updatePath, deps_.executor, {}, [weak](OptError error) {
        auto self = weak.lock();
        if (!self) return;
        self->installing_ = false;
        if (!error) {
            log::info("the update is installed; quitting");
            if (self->deps_.quit) self->deps_.quit();
            return;
        }
        // Nothing was installed: the application stays, and says why.
        self->state_.buttonsEnabled = true;
        self->state_.failed = true;
        self->state_.message = "The update was not installed: " + error->localizedDescription();
        self->render();
    });
}

void UpdatePresenter::notNowButtonPressed() {
    if (installing_ || !deps_.navigator) return;
    ScreenRequest about(screen::kAboutKavlo);
    about.shouldNotGoToUpdate = true;
    deps_.navigator->show(about);
}

}  // namespace kavlo::control
