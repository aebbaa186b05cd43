#include "apps/control/core/AddChildPresenter.h"

#include "apps/common/core/Validators.h"
#include "apps/control/core/ScreenIds.h"
#include "platform/log/Log.h"

namespace kavlo::control {

namespace {

std::optional<int> number(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::string> textOf(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    if (auto s = it->second.asString()) return *s;
    if (auto i = it->second.asInteger()) return std::to_string(*i);
    return std::nullopt;
}

}  // namespace

namespace {

// "07", "12". Built by inserting, not by "0" + text: GCC 12 at -O3 takes that for an overlap.
std::string twoDigits(int n) {
    std::string text = std::to_string(n);
    if (text.size() < 2) text.insert(text.begin(), '0');
    return text;
}

}  // namespace

std::vector<std::string> dayItems() {
    std::vector<std::string> out;
    for (int d = 1; d <= 31; ++d) out.push_back(twoDigits(d));
    return out;
}

std::vector<std::string> monthItems() {
    return {"January", "February", "March",     "April",   "May",      "June",
            "July",    "August",   "September", "October", "November", "December"};
}

std::vector<std::string> yearItems(int currentYear) {
    std::vector<std::string> out;
    for (int y = currentYear; y >= currentYear - 21; --y) out.push_back(std::to_string(y));
    return out;
}

std::string monthText(int index) {
    if (index < 0) return "00";
    return twoDigits(index + 1);
}

std::optional<CalendarDate> validBirthday(const std::string& day, const std::string& month, const std::string& year) {
    auto d = number(day), m = number(month), y = number(year);
    if (!d || !m || !y || year.size() != 4 || day.size() > 2 || month.size() > 2) return std::nullopt;
    if (*m < 1 || *m > 12 || *d < 1) return std::nullopt;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int limit = days[*m - 1] + (*m == 2 && leap(*y) ? 1 : 0);
    if (*d > limit) return std::nullopt;
    return CalendarDate{*y, *m, *d};
}

int ageOn(const CalendarDate& birth, const CalendarDate& today) {
    int age = today.year - birth.year;
    if (today.month < birth.month || (today.month == birth.month && today.day < birth.day)) --age;
    return age;
}

std::optional<std::string> checkChildEntries(const AddChildEntries& e, const CalendarDate& today, int* age) {
    if (e.name.empty()) return addchildtext::kEmpty;
    std::string squeezed;
    for (const char c : e.name)
        if (c != ' ') squeezed.push_back(c);
    if (!apps::isAlphanumericText(squeezed)) return addchildtext::kSpecial;
    if (squeezed.empty()) return addchildtext::kSpecial;
    if (apps::utf16Length(e.name) > 50) return addchildtext::kTooLong;
    auto birth = validBirthday(e.day, monthText(e.monthIndex), e.year);
    if (!birth) return addchildtext::kBadBirthday;
    const int years = ageOn(*birth, today);
    if (years < 1) return addchildtext::kTooYoung;
    if (years > 20) return addchildtext::kTooOld;
    if (age) *age = years;
    return std::nullopt;
}

std::shared_ptr<AddChildPresenter> AddChildPresenter::create(AddChildDependencies deps,
                                                             std::optional<ui::SystemUser> systemUser,
                                                             std::string cameFromViewController,
                                                             std::function<void()> render) {
    return std::shared_ptr<AddChildPresenter>(new AddChildPresenter(
        std::move(deps), std::move(systemUser), std::move(cameFromViewController), std::move(render)));
}

AddChildPresenter::AddChildPresenter(AddChildDependencies deps, std::optional<ui::SystemUser> systemUser,
                                     std::string cameFrom, std::function<void()> render)
    : deps_(std::move(deps)),
      systemUser_(std::move(systemUser)),
      cameFrom_(std::move(cameFrom)),
      render_(std::move(render)) {
    state_.backShown = cameFrom_ != screen::kDataDisclosureAgreement;
}

void AddChildPresenter::render() {
    if (render_) render_();
}

void AddChildPresenter::viewWillAppear() {
    state_.monitorAndManage = true;
    render();
}

void AddChildPresenter::monitorOnlyClicked() {
    state_.monitorAndManage = false;
    render();
}

void AddChildPresenter::monitorAndManageClicked() {
    state_.monitorAndManage = true;
    render();
}

void AddChildPresenter::pictureTaken(std::optional<Data> png) {
    if (!png || png->empty()) {
        log::info("User canceled picture selection!");
        return;
    }
    imageToBeSent_ = std::move(png);
    state_.pictureChosen = true;
    render();
}

void AddChildPresenter::donePressed(const AddChildEntries& entries) {
    if (state_.progressShown) return;
    state_.statusText.clear();
    int age = 0;
    const CalendarDate today = deps_.today ? deps_.today() : CalendarDate{};
    if (auto problem = checkChildEntries(entries, today, &age)) {
        state_.statusText = *problem;
        return render();
    }
    AddChildRequest request;
    request.name = entries.name;
    request.age = std::to_string(age);
    request.dob = entries.year + monthText(entries.monthIndex) + entries.day;
    // One character; a literal assigned here makes GCC 12 at -O3 see an overlap.
    request.filterLevel.assign(1, state_.monitorAndManage ? '5' : '4');
    request.timezone = deps_.timezone ? deps_.timezone() : std::string("UTC");
    request.imageData = imageToBeSent_;
    log::info("AddChild: dob ", request.dob, ", age ", request.age);
    state_.backShown = false;
    state_.progressShown = true;
    state_.doneEnabled = false;
    render();
    std::weak_ptr<AddChildPresenter> weak = weak_from_this();
    deps_.control->addChild(request, [weak](std::optional<Dictionary> reply, OptError error) {
        if (auto self = weak.lock()) self->finished(std::move(reply), std::move(error));
    });
}

void AddChildPresenter::finished(std::optional<Dictionary> reply, OptError error) {
    state_.progressShown = false;
    state_.doneEnabled = true;
    std::optional<std::string> identifier = reply ? textOf(*reply, "uuid") : std::nullopt;
    if (error || !identifier || identifier->empty()) {
        log::info("Add child failed! - ", error ? error->code : 0);
        state_.statusText = addchildtext::kFailed;
        state_.backShown = cameFrom_ != screen::kDataDisclosureAgreement;
        return render();
    }
    auto profile = std::make_shared<ui::KavloProfile>();
    profile->identifier = *identifier;
    profile->name = textOf(*reply, "name");
    profile->thumbnailURL = textOf(*reply, "thumbnail");
    if (auto age = textOf(*reply, "age")) profile->age = Value(*age);
    profile->filteringLevel = textOf(*reply, "filter_level_id");
    auto profiles = deps_.app->kavloProfiles.value_or(std::vector<ui::KavloProfilePtr>{});
    profiles.push_back(profile);
    deps_.app->kavloProfiles = std::move(profiles);
    state_.backShown = true;
    render();
    if (cameFrom_ == screen::kKavloProfileSelection) {
        ScreenRequest r(screen::kKavloProfileSelection);
        r.systemUser = systemUser_;
        return deps_.navigator->show(r);
    }
    if (cameFrom_ == screen::kDataDisclosureAgreement)
        return deps_.navigator->show(ScreenRequest(screen::kUserSelection));
    ScreenRequest r(screen::kReassignChildUserSelection);
    r.systemUser = systemUser_;
    deps_.navigator->show(r);
}

void AddChildPresenter::goBack() {
    if (state_.progressShown || cameFrom_ == screen::kDataDisclosureAgreement) return;
    ScreenRequest r(cameFrom_ == screen::kKavloProfileSelection ? screen::kKavloProfileSelection
                                                                : screen::kReassignChildUserSelection);
    r.systemUser = systemUser_;
    deps_.navigator->show(r);
}

}  // namespace kavlo::control
