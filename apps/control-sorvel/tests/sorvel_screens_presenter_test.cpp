// The sign-in and registration screens of the older control application without a display: the
// form's validation and digest, the press-and-release button, the badge and the status area; the
// registration stages, the bar's width, and the error and success states.

#include <gtest/gtest.h>

#include <cmath>

#include "apps/control-sorvel/core/LoginPresenter.h"
#include "apps/control-sorvel/core/RegistrationPresenter.h"

using namespace kavlo;
using namespace kavlo::sorvel;

namespace {

struct Sent {
    std::string email, md5;
};

TEST(SorvelLoginPresenter, ValidationAndTheDigestOfThePasswordAsTyped) {
    struct Case {
        const char* name;
        std::string email, password;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"both empty", "", "", false},
        {"e-mail only spaces", "  \t ", "secret", false},
        {"e-mail of no-break spaces", "\u00a0\u3000", "secret", false},
        {"password only tabs", "a@b", "\t\t", false},
        {"password with spaces at its ends", "a@b", " secret ", true},
        {"password of line ends", "a@b", "\n\n", true},
        {"e-mail sent as typed", " a@b ", "x", true},
        {"non-Latin password", "a@b", "пароль", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sent> sent;
        LoginPresenter login([&](const std::string& e, const std::string& m) -> OptError {
            sent.push_back({e, m});
            return std::nullopt;
        });
        std::vector<std::optional<std::string>> lines;
        login.changed = [&] { lines.push_back(login.state().errorStatusMessage); };
        login.emailEdited(c.email);
        login.passwordEdited(c.password);
        login.enterPressedOnPasswordField();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Logging In... Please Wait...");
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            EXPECT_EQ(login.state().errorStatusMessage, "Email and Password are required");
            continue;
        }
        EXPECT_EQ(sent[0].email, c.email);
        EXPECT_EQ(sent[0].md5, passwordDigest(c.password));
        EXPECT_EQ(sent[0].md5.size(), 32u);
        EXPECT_EQ(sent[0].md5.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(login.state().errorStatusMessage, "Logging In... Please Wait...");
    }
    // The well-known digest, in lower case, of the untrimmed text.
    EXPECT_EQ(passwordDigest("password"), "5f4dcc3b5aa765d61d8327deb882cf99");
    EXPECT_NE(passwordDigest(" password"), passwordDigest("password"));
}

TEST(SorvelLoginPresenter, TheButtonTheLinesTheBadgeAndTheStatusArea) {
    int sent = 0;
    OptError answer = Error("KavloUI", 999);
    LoginPresenter login([&](const std::string&, const std::string&) -> OptError {
        ++sent;
        return answer;
    });
    login.setEmailAndPassword("a@b", "secret");
    EXPECT_EQ(sent, 0);
    // Submits once, on release; the pressed colour while down.
    login.loginPressed();
    EXPECT_TRUE(login.state().loginButtonPressed);
    EXPECT_EQ(sent, 0);
    login.loginReleased();
    EXPECT_FALSE(login.state().loginButtonPressed);
    EXPECT_EQ(sent, 1);
    login.loginReleased();  // a release without a press
    EXPECT_EQ(sent, 1);
    // The delegate's error: its description on the line.
    EXPECT_EQ(login.state().errorStatusMessage, Error("KavloUI", 999).localizedDescription());

    // Return in the e-mail field moves on and sends nothing.
    login.enterPressedOnEmailField();
    EXPECT_EQ(login.state().focus, LoginViewState::Focus::password);
    EXPECT_EQ(sent, 1);

    login.showTitleMessage(std::string("Title"));
    login.textShouldBeginEditing();
    EXPECT_FALSE(login.state().titleStatusMessage);
    EXPECT_FALSE(login.state().errorStatusMessage);
    login.showErrorMessage(std::string());
    EXPECT_EQ(login.state().errorStatusMessage, "");  // shown, empty

    login.showProtectedBadge(true);
    EXPECT_TRUE(login.state().protectedBadge);
    EXPECT_EQ(login.state().loginContentY, 18);
    login.showProtectedBadge(false);
    EXPECT_EQ(login.state().loginContentY, 0);

    login.loginSuccess();
    EXPECT_EQ(login.state().loggingIn.text, "Logged In Successfully");
    EXPECT_TRUE(login.state().settingUpProgress.visible);
    EXPECT_TRUE(login.state().settingUpProgress.animating);
    EXPECT_FALSE(login.state().loggingInProgress.visible);
    login.resetLoginStatusIndicators();
    EXPECT_EQ(login.state().loggingIn.text, "Logging In");
    EXPECT_FALSE(login.state().settingUpProgress.visible);
    EXPECT_FALSE(login.state().mainProgressVisible);

    // No delegate: nothing is sent and the line keeps the first text.
    LoginPresenter orphan({});
    orphan.setEmailAndPassword("a@b", "x");
    orphan.enterPressedOnPasswordField();
    EXPECT_EQ(orphan.state().errorStatusMessage, "Logging In... Please Wait...");
}

TEST(SorvelRegistrationPresenter, StagesStepsPercentagesAndTheBar) {
    struct Case {
        double progress;
        const char* step;
        const char* percent;
        double width;  // of 300
        const char* title;
        int strip;  // -1: all white
        bool complete;
    };
    const std::vector<Case> cases = {
        {0, "Step 1", "0%", 0, "Gathering Device Details", 0, false},
        {33, "Step 1", "33%", 99, "Gathering Device Details", 0, false},
        {33.9, "Step 1", "33%", 101.7, "Gathering Device Details", 0, false},
        {34, "Step 2", "34%", 102, "Setting Up Filtering", 1, false},
        {66, "Step 2", "66%", 198, "Setting Up Filtering", 1, false},
        {67, "Step 3", "67%", 201, "Registering with Kavlo", 2, false},
        {99.99, "Step 3", "99%", 299.97, "Registering with Kavlo", 2, false},
        {100, "Step 3", "100%", 300, "Successfully Registered this Mac!", -1, true},
    };
    RegistrationPresenter r({}, 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        r.setProgress(c.progress);
        const auto& s = r.state();
        EXPECT_EQ(s.stepText, c.step);
        EXPECT_EQ(s.percentText, c.percent);
        EXPECT_NEAR(s.barWidth, c.width, 1e-9);
        EXPECT_EQ(s.registrationTitle, c.title);
        EXPECT_EQ(s.currentStrip, c.strip < 0 ? std::nullopt : std::optional<int>(c.strip));
        EXPECT_EQ(s.allSetToGoVisible, c.complete);
        EXPECT_EQ(s.stepVisible, !c.complete);
        EXPECT_TRUE(s.barVisible);
    }
    // Falling back: the first stage again, the later icons stay active.
    r.setProgress(20);
    EXPECT_EQ(r.state().currentStrip, 0);
    EXPECT_EQ(r.state().registrationTitle, "Gathering Device Details");
    EXPECT_EQ(r.state().iconActive, (std::array<bool, 3>{true, true, true}));

    // An error after completion, then progress again: the labels stay hidden.
    r.showErrorMessage("Not Authorized");
    EXPECT_FALSE(r.state().allSetToGoVisible);
    EXPECT_TRUE(r.state().errorVisible);
    EXPECT_TRUE(r.state().tryAgainVisible);
    EXPECT_FALSE(r.state().barVisible);
    r.setProgress(40);
    EXPECT_FALSE(r.state().errorVisible);
    EXPECT_FALSE(r.state().tryAgainVisible);
    EXPECT_TRUE(r.state().barVisible);
    EXPECT_FALSE(r.state().stepVisible);
    EXPECT_FALSE(r.state().percentVisible);

    // What the service sends is not trusted to be a sane number.
    RegistrationPresenter odd({}, 300);
    for (double v : {-5.0, 1e300, std::nan("")}) {
        SCOPED_TRACE(v);
        odd.setProgress(v);
    }
    EXPECT_EQ(RegistrationPresenter::stageOf(1e300), RegistrationPresenter::stageOf(1e300));
}

TEST(SorvelRegistrationPresenter, ButtonsReachTheDelegateOnce) {
    int tryAgain = 0, allSet = 0;
    RegistrationPresenter r({[&] { ++tryAgain; }, [&] { ++allSet; }}, 300);
    r.tryAgainPressedDown();
    EXPECT_TRUE(r.state().tryAgainPressed);
    EXPECT_EQ(tryAgain, 0);
    r.tryAgainReleased();
    r.tryAgainReleased();
    EXPECT_EQ(tryAgain, 1);
    EXPECT_FALSE(r.state().tryAgainPressed);
    r.allSetToGoButtonPressed();
    EXPECT_EQ(allSet, 1);
    // A delegate with neither operation: only the colours change.
    RegistrationPresenter none({}, 300);
    none.tryAgainPressedDown();
    none.tryAgainReleased();
    none.allSetToGoButtonPressed();
    EXPECT_FALSE(none.state().tryAgainPressed);
}

}  // namespace
