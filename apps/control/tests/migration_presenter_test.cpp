// The hand-over screen's rules without a display: Continue runs the helper's "to-older" once;
// only when it succeeded is the older application started, with "-u" e-mail "-p -" and the hash
// on its standard input, and the application quits; a refused or failed run, or an older
// application that did not start, leaves this one running with the reason shown.

#include <gtest/gtest.h>

#include "apps/control/core/MigrationPresenter.h"
#include "apps/control/tests/HelperFakes.h"

using namespace kavlo;
using namespace kavlo::control;
using namespace kavlo::control::test;

namespace {

class RecordingView : public MigrationView {
public:
    void render(const MigrationViewState& state) override { last = state; }
    MigrationViewState last;
};

struct Started {
    std::string path;
    std::vector<std::string> arguments;
    std::string input;
};

class MigrationPresenterTest : public ::testing::Test {
protected:
    std::shared_ptr<MigrationPresenter> make() {
        MigrationDependencies deps;
        deps.helper = helper_;
        deps.executor = std::make_shared<InlineExecutor>();
        deps.olderApplication = "/usr/local/bin/KavloSorvel-For-Mac";
        deps.start = [this](const std::string& path, const std::vector<std::string>& arguments,
                            const std::string& input) {
            started_.push_back({path, arguments, input});
            return startSucceeds_;
        };
        deps.quit = [this] { ++quits_; };
        // As typed, blanks kept.
        deps.userEmail = " parent@example.com ";
        deps.userPassword = "E2512EB6348DCFC4488434872566110A";
        auto p = MigrationPresenter::create(std::move(deps), &view_);
        p->viewDidLoad();
        return p;
    }
    std::shared_ptr<FakeHelperRunner> helper_ = std::make_shared<FakeHelperRunner>();
    RecordingView view_;
    std::vector<Started> started_;
    bool startSucceeds_ = true;
    int quits_ = 0;
};

TEST_F(MigrationPresenterTest, ASucceededHandOverStartsTheOlderApplicationWithTheHashOnItsInput) {
    auto p = make();
    EXPECT_EQ(view_.last.text, text::kMigrationExplanation);
    EXPECT_TRUE(view_.last.continueShown);
    p->continueButtonAction();
    EXPECT_EQ(view_.last.text, "Please Wait......");
    EXPECT_FALSE(view_.last.continueShown);
    p->continueButtonAction();
    ASSERT_EQ(helper_->runs.size(), 1u) << "a second press does nothing";
    EXPECT_EQ(helper_->last()->action, apps::HelperAction::toOlder);
    EXPECT_TRUE(started_.empty()) << "nothing starts before the helper ended";
    helper_->last()->end();
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].path, "/usr/local/bin/KavloSorvel-For-Mac");
    EXPECT_EQ(started_[0].arguments, (std::vector<std::string>{"-u", " parent@example.com ", "-p", "-"}));
    EXPECT_EQ(started_[0].input, "E2512EB6348DCFC4488434872566110A\n");
    for (const auto& a : started_[0].arguments) EXPECT_EQ(a.find("E2512EB6"), std::string::npos);
    EXPECT_EQ(quits_, 1);
}

TEST_F(MigrationPresenterTest, ARefusedOrFailedHelperLeavesThisEditionRunningWithTheReason) {
    const std::pair<const char*, Error> failures[] = {
        {"prompt dismissed", helperRefused()},
        {"a step failed", Error::make("KavloAdmin", 1, "the other service did not start")},
    };
    for (const auto& [name, error] : failures) {
        SCOPED_TRACE(name);
        started_.clear();
        quits_ = 0;
        auto p = make();
        p->continueButtonAction();
        helper_->last()->end(error);
        EXPECT_TRUE(started_.empty());
        EXPECT_EQ(quits_, 0);
        ASSERT_TRUE(view_.last.error.has_value());
        EXPECT_NE(view_.last.error->find(error.localizedDescription()), std::string::npos);
        EXPECT_TRUE(view_.last.continueShown) << "it can be tried again";
        EXPECT_EQ(view_.last.text, text::kMigrationExplanation);
    }
}

TEST_F(MigrationPresenterTest, AnOlderApplicationThatDoesNotStartIsSaidAndNothingQuits) {
    startSucceeds_ = false;
    auto p = make();
    p->continueButtonAction();
    helper_->last()->end();
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(quits_, 0);
    EXPECT_EQ(view_.last.error, std::string(text::kOlderNotStarted));
}

}  // namespace
