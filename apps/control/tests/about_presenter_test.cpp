// The about and update screens' rules without a display: the update line from the "update"
// dictionary, the last check in relative words, the download asked for once per screen and
// version, the move to the update screen once the package is complete, and the install through
// the helper, after which (and only after a successful one) the application quits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "apps/control/core/AboutPresenter.h"
#include "apps/control/core/ScreenIds.h"
#include "apps/control/tests/ControlFakes.h"
#include "apps/control/tests/HelperFakes.h"

using namespace kavlo;
using namespace kavlo::control;
using namespace kavlo::control::test;

namespace {

class RecordingAboutView : public AboutView {
public:
    void render(const AboutViewState& state) override { last = state; }
    AboutViewState last;
};

class RecordingUpdateView : public UpdateView {
public:
    void render(const UpdateViewState& state) override { last = state; }
    UpdateViewState last;
};

Dictionary update(std::initializer_list<std::pair<const std::string, Value>> entries) { return Dictionary(entries); }

TEST(RelativeTime, EachAgeGivesItsRow) {
    // The date rows in a fixed zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const double now = 800000000;  // 2026-05-09 06:13:20 UTC, counted from 2001
    const std::pair<double, std::string> rows[] = {
        {0.5, "Just now"},    {1, "Just now"},       {1.5, "1 seconds ago"},  {59, "59 seconds ago"},
        {60, "1 minute ago"}, {119, "1 minute ago"}, {120, "2 minutes ago"},  {3599, "59 minutes ago"},
        {3600, "1 hour ago"}, {7199, "1 hour ago"},  {7200, "2 hours ago"},   {86399, "23 hours ago"},
        {86400, "1 day ago"}, {172799, "1 day ago"}, {172800, "May 7, 2026"}, {31536000, "May 9, 2025"},
        {31536000.5, ""},     {-30, "Just now"},  // a check time in the future
    };
    for (const auto& [age, expected] : rows) {
        EXPECT_EQ(readableTimeSinceReferenceInterval(now - age, now), expected) << age;
    }
}

TEST(UpdateViewInfo, TheDictionaryGivesTheLineTheVersionAndTheCheckTime) {
    struct Case {
        const char* name;
        Dictionary update;
        std::string line;
        double checked;
        bool available;
        bool downloading;
        double progress;
        std::optional<std::string> path;
    };
    const Dictionary base{{"updateShortVersion", Value("2.4")},
                          {"updateVersion", Value("2400")},
                          {"lastChecked", Value("790000000.000000")},
                          {"updatePath", Value("/p/k.deb")}};
    auto with = [&](Dictionary extra) {
        Dictionary d = base;
        for (auto& [k, v] : extra) d[k] = v;
        return d;
    };
    const Case cases[] = {
        {"checking", with({{"checkInProgress", Value("1")}, {"updateAvailable", Value("1")}}),
         "Checking for update ...", 0, false, false, 0, std::nullopt},
        {"none", update({{"lastChecked", Value("790000000.000000")}}), "Your software is up to date.", 790000000, false,
         false, 0, std::nullopt},
        {"empty", Dictionary{}, "Your software is up to date.", 0, false, false, 0, std::nullopt},
        {"available", with({{"updateAvailable", Value("1")}}), "2.4 (2400) available", 790000000, true, false, 0,
         std::nullopt},
        {"downloading",
         with({{"updateAvailable", Value("1")},
               {"updateDownloaded", Value("1")},
               {"downloadProgress", Value("99.500000")}}),
         "2.4 (2400)", 790000000, true, true, 99.5, std::nullopt},
        {"downloaded",
         with({{"updateAvailable", Value("1")},
               {"updateDownloaded", Value("1")},
               {"downloadProgress", Value("100.000000")}}),
         "2.4 (2400) downloaded", 790000000, true, true, 100, std::string("/p/k.deb")},
        {"flag of another type", with({{"updateAvailable", Value(std::int64_t{1})}}), "Your software is up to date.",
         790000000, false, false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ui::KavloStatusViewInfo info = updateViewInfo(c.update);
        EXPECT_EQ(info.updateAvailabilityStatus.value_or(""), c.line);
        EXPECT_EQ(info.lastUpdateCheckTime, c.checked);
        EXPECT_EQ(info.isUpdateAvailable, c.available);
        EXPECT_EQ(info.isUpdateAutoDownloading, c.downloading);
        EXPECT_EQ(info.downloadProgress, c.progress);
        EXPECT_EQ(info.updatePath, c.path);
    }
}

class AboutPresenterTest : public ::testing::Test {
protected:
    std::shared_ptr<AboutPresenter> make(bool shouldNotGoToUpdate = false) {
        AboutDependencies deps;
        deps.control = control_;
        deps.app = &app_;
        deps.navigator = &navigator_;
        deps.notifications = &bus_;
        deps.ownUid = 1000;
        deps.now = [this] { return now_; };
        deps.supportEmail = "help@example.com";
        deps.supportSiteURL = "https://support.example.com";
        deps.shouldNotGoToUpdate = shouldNotGoToUpdate;
        auto p = AboutPresenter::create(std::move(deps), &view_);
        p->viewDidLoad();
        return p;
    }
    // Answers the pending "status" with this update dictionary.
    void answerStatus(std::optional<Dictionary> update) {
        ASSERT_FALSE(control_->pending.empty());
        auto p = control_->take();
        ASSERT_EQ(p.command, "status");
        EXPECT_EQ(p.uid, 1000);
        auto s = std::make_shared<ui::KavloFilterStatus>();
        if (update) s->reply["update"] = Value(*update);
        p.status(s, std::nullopt);
    }
    int downloads() const {
        int n = 0;
        for (const auto& p : control_->pending) n += p.command == "updatecheck" && p.email == "download";
        return n + downloadsAnswered_;
    }
    void dropUpdateChecks() {
        std::deque<FakeControlPort::Pending> rest;
        for (auto& p : control_->pending) {
            if (p.command == "updatecheck") downloadsAnswered_ += p.email == "download";
            else rest.push_back(std::move(p));
        }
        control_->pending = std::move(rest);
    }

    std::shared_ptr<FakeControlPort> control_ = std::make_shared<FakeControlPort>();
    AppState app_;
    RecordingNavigator navigator_;
    FakeNotifications bus_;
    RecordingAboutView view_;
    double now_ = 790000090;
    int downloadsAnswered_ = 0;
};

const Dictionary kAvailable{{"updateAvailable", Value("1")},
                            {"updateShortVersion", Value("2.4")},
                            {"updateVersion", Value("2400")},
                            {"lastChecked", Value("790000000.000000")}};

TEST_F(AboutPresenterTest, ShowsTheLinesAndTheSupportAddresses) {
    auto p = make();
    EXPECT_EQ(view_.last.email, "help@example.com");
    EXPECT_EQ(view_.last.helpdesk, "https://support.example.com/support");
    answerStatus(Dictionary{{"lastChecked", Value("790000000.000000")}});
    EXPECT_EQ(view_.last.softwareStatus, "Your software is up to date.");
    EXPECT_EQ(view_.last.lastCheckedRelative, "1 minute ago");
    // A check in progress leaves the last-check line as it was.
    bus_.deliver(std::string("service:") + apps::kStatusChangedNotification);
    answerStatus(Dictionary{{"checkInProgress", Value("1")}});
    EXPECT_EQ(view_.last.softwareStatus, "Checking for update ...");
    EXPECT_EQ(view_.last.lastCheckedRelative, "1 minute ago");
    // No "update" at all reads as no update.
    bus_.deliver(std::string("service:") + apps::kStatusChangedNotification);
    answerStatus(std::nullopt);
    EXPECT_EQ(view_.last.softwareStatus, "Your software is up to date.");
    EXPECT_TRUE(control_->pending.empty()) << "nothing downloaded, nowhere moved";
    EXPECT_TRUE(navigator_.shown.empty());
}

TEST_F(AboutPresenterTest, AnAvailableUpdateIsAskedForOncePerScreenAndVersion) {
    auto p = make();
    for (int i = 0; i < 3; ++i) {
        if (i) bus_.deliver(std::string("service:") + apps::kStatusChangedNotification);
        answerStatus(kAvailable);
        dropUpdateChecks();
    }
    EXPECT_EQ(view_.last.softwareStatus, "2.4 (2400) available");
    EXPECT_EQ(downloads(), 1);
    // Another version is asked for again.
    Dictionary newer = kAvailable;
    newer["updateVersion"] = Value("2401");
    bus_.deliver(std::string("service:") + apps::kStatusChangedNotification);
    answerStatus(newer);
    dropUpdateChecks();
    EXPECT_EQ(downloads(), 2);
    // Not while it downloads, and not before a check time is known.
    Dictionary downloading = kAvailable;
    downloading["updateVersion"] = Value("2402");
    downloading["updateDownloaded"] = Value("1");
    downloading["downloadProgress"] = Value("40.000000");
    bus_.deliver(std::string("service:") + apps::kStatusChangedNotification);
    answerStatus(downloading);
    Dictionary unchecked = kAvailable;
    unchecked["updateVersion"] = Value("2403");
    unchecked.erase("lastChecked");
    bus_.deliver(std::string("service:") + apps::kStatusChangedNotification);
    answerStatus(unchecked);
    dropUpdateChecks();
    EXPECT_EQ(downloads(), 2);
    // A new screen asks again.
    auto q = make();
    answerStatus(kAvailable);
    dropUpdateChecks();
    EXPECT_EQ(downloads(), 3);
}

TEST_F(AboutPresenterTest, ACompletePackageMovesOnUnlessTheScreenWasToldToStay) {
    Dictionary done = kAvailable;
    done["updateDownloaded"] = Value("1");
    done["downloadProgress"] = Value("100.000000");
    done["updatePath"] = Value("/Library/Kavlo/Updates/kavlo_2.4.deb");
    {
        auto p = make(true);
        answerStatus(done);
        EXPECT_EQ(view_.last.softwareStatus, "2.4 (2400) downloaded");
        EXPECT_TRUE(navigator_.shown.empty());
    }
    auto p = make();
    answerStatus(done);
    ASSERT_EQ(navigator_.shown.size(), 1u);
    EXPECT_EQ(navigator_.shown[0].identifier, screen::kUpdateAvailable);
    EXPECT_EQ(navigator_.shown[0].updateVersion, "2.4 (2400)");
    EXPECT_EQ(navigator_.shown[0].updatePath, "/Library/Kavlo/Updates/kavlo_2.4.deb");
    Dictionary almost = done;
    almost["downloadProgress"] = Value("99.500000");
    auto q = make();
    answerStatus(almost);
    EXPECT_EQ(navigator_.shown.size(), 1u);
    EXPECT_EQ(view_.last.softwareStatus, "2.4 (2400)");
}

TEST_F(AboutPresenterTest, TheMenusCheckAndAGoneSession) {
    auto p = make();
    answerStatus(Dictionary{});
    p->checkIfUpdateAvailable();
    ASSERT_EQ(control_->pending.size(), 1u);
    EXPECT_EQ(control_->pending[0].command, "updatecheck");
    EXPECT_EQ(control_->pending[0].email, "") << "a check, not a download";
    control_->take().error(clientError(8));
    ASSERT_EQ(navigator_.shown.size(), 1u);
    EXPECT_TRUE(navigator_.shown[0].sessionExpired);
    // A failed status of another kind changes nothing.
    view_.last.softwareStatus = "kept";
    p->getStatus();
    control_->take().status(nullptr, serviceError(7, "no"));
    EXPECT_EQ(view_.last.softwareStatus, "kept");
    EXPECT_EQ(navigator_.shown.size(), 1u);
}

class UpdatePresenterTest : public ::testing::Test {
protected:
    std::shared_ptr<UpdatePresenter> make(std::string path) {
        UpdateDependencies deps;
        deps.navigator = &navigator_;
        deps.helper = helper_;
        deps.executor = std::make_shared<InlineExecutor>();
        deps.quit = [this] { ++quits_; };
        deps.updateVersion = "2.4 (2400)";
        deps.updatePath = std::move(path);
        auto p = UpdatePresenter::create(std::move(deps), &view_);
        p->viewDidLoad();
        return p;
    }
    std::shared_ptr<FakeHelperRunner> helper_ = std::make_shared<FakeHelperRunner>();
    RecordingNavigator navigator_;
    RecordingUpdateView view_;
    int quits_ = 0;
};

TEST_F(UpdatePresenterTest, TheInstallQuitsOnlyWhenTheHelperInstalledThePackage) {
    auto p = make("/Library/Kavlo/Updates/kavlo_2.4.deb");
    EXPECT_EQ(view_.last.versionInfo, "Version info: 2.4 (2400)");
    p->updateButtonPressed();
    auto run = helper_->last();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->action, apps::HelperAction::installUpdate);
    EXPECT_EQ(run->argument, "/Library/Kavlo/Updates/kavlo_2.4.deb");
    EXPECT_FALSE(view_.last.buttonsEnabled);
    p->updateButtonPressed();
    p->notNowButtonPressed();
    EXPECT_EQ(helper_->runs.size(), 1u) << "one install at a time";
    EXPECT_TRUE(navigator_.shown.empty());
    run->end(Error::make("KavloAdmin", 4, "the package's SHA-256 differs from the one the updater recorded"));
    EXPECT_EQ(quits_, 0);
    EXPECT_TRUE(view_.last.failed);
    EXPECT_TRUE(view_.last.buttonsEnabled);
    EXPECT_NE(view_.last.message.value_or("").find("SHA-256"), std::string::npos);
    p->updateButtonPressed();
    helper_->last()->end(helperRefused());
    EXPECT_EQ(quits_, 0);
    p->updateButtonPressed();
    helper_->last()->end();
    EXPECT_EQ(quits_, 1);
}

TEST_F(UpdatePresenterTest, NoPackageRunsNothingAndNotNowGoesBackToAboutToStay) {
    auto p = make("");
    p->updateButtonPressed();
    EXPECT_TRUE(helper_->runs.empty());
    EXPECT_TRUE(view_.last.failed);
    p->notNowButtonPressed();
    ASSERT_EQ(navigator_.shown.size(), 1u);
    EXPECT_EQ(navigator_.shown[0].identifier, screen::kAboutKavlo);
    EXPECT_TRUE(navigator_.shown[0].shouldNotGoToUpdate);
}

}  // namespace
