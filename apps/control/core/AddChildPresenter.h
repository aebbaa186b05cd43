#pragma once

// Adding a child ("AddChildUserViewController") without widgets: the checks of the name and the
// birthday in their fixed order and texts (the age from an injected clock), the supervision
// choice, the picture, "addchild", the new profile appended to the account's profiles, and
// where the screen goes by who opened it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/control/core/AppState.h"
#include "apps/control/core/ControlPort.h"
#include "apps/control/core/Screens.h"

namespace kavlo::control {

namespace addchildtext {
inline constexpr const char* kEmpty = "Sorry, none of the fields can be empty!";
inline constexpr const char* kSpecial = "Special characters not allowed!";
inline constexpr const char* kTooLong = "Maximum 50 characters allowed!";
inline constexpr const char* kBadBirthday = "Please enter a valid Birthday!";
inline constexpr const char* kTooYoung = "Sorry, minimum age allowed is 1 year!";
inline constexpr const char* kTooOld = "Sorry, maximum age allowed is 20!";
inline constexpr const char* kFailed = "Add child failed!";
}  // namespace addchildtext

struct CalendarDate {
    int year = 0, month = 0, day = 0;
};

// The list items: days "01".."31", the months' names, the years from this one back 21.
std::vector<std::string> dayItems();
std::vector<std::string> monthItems();
std::vector<std::string> yearItems(int currentYear);
// "01".."12" for list index 0..11; "00" for no selection.
std::string monthText(int index);
// Whether day/month/year texts name a real date.
std::optional<CalendarDate> validBirthday(const std::string& day, const std::string& month, const std::string& year);
// Whole years from `birth` to `today`.
int ageOn(const CalendarDate& birth, const CalendarDate& today);

struct AddChildEntries {
    std::string name;  // as typed
    std::string day;   // the selected item's text
    int monthIndex = -1;
    std::string year;
};

// The first failing check's text; none when the entries may be sent. `age` gets the age.
std::optional<std::string> checkChildEntries(const AddChildEntries& entries, const CalendarDate& today, int* age);

struct AddChildViewState {
    std::string statusText;
    bool progressShown = false;
    bool doneEnabled = true;
    bool backShown = true;
    bool monitorAndManage = true;
    bool pictureChosen = false;
};

struct AddChildDependencies {
    std::shared_ptr<ControlPort> control;
    AppState* app = nullptr;
    Navigator* navigator = nullptr;
    std::function<CalendarDate()> today;
    std::function<std::string()> timezone;
};

class AddChildPresenter : public std::enable_shared_from_this<AddChildPresenter> {
public:
    static std::shared_ptr<AddChildPresenter> create(AddChildDependencies deps,
                                                     std::optional<ui::SystemUser> systemUser,
                                                     std::string cameFromViewController, std::function<void()> render);

    const AddChildViewState& state() const { return state_; }
    const std::string& cameFromViewController() const { return cameFrom_; }

    void viewWillAppear();
    void monitorOnlyClicked();
    void monitorAndManageClicked();
    // A picture the parent accepted, already a 300 x 300 PNG; a picture that could not be made
    // (none) keeps the earlier one.
    void pictureTaken(std::optional<Data> png);
    void donePressed(const AddChildEntries& entries);
    void goBack();

private:
    AddChildPresenter(AddChildDependencies deps, std::optional<ui::SystemUser> systemUser, std::string cameFrom,
                      std::function<void()> render);
    void finished(std::optional<Dictionary> reply, OptError error);
    void render();

    AddChildDependencies deps_;
    std::optional<ui::SystemUser> systemUser_;
    std::string cameFrom_;
    std::function<void()> render_;
    AddChildViewState state_;
    std::optional<Data> imageToBeSent_;
};

}  // namespace kavlo::control
