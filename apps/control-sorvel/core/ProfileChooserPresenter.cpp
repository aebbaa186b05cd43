#include "apps/control-sorvel/core/ProfileChooserPresenter.h"

#include <algorithm>
#include <cctype>

#include "apps/common/core/Initials.h"
#include "apps/common/core/TileStrip.h"
#include "common/TextForm.h"
#include "platform/value/Json.h"

namespace kavlo::sorvel {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

std::optional<std::string_view> stringMember(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString()) return std::nullopt;
    return std::string_view(*it->second.asString());
}

}  // namespace

ListPlacement listPlacement(std::size_t profiles, double scrollHeight, std::optional<std::size_t> current) {
    ListPlacement p;
    p.documentHeight = std::max(kRowHeight * static_cast<double>(profiles), scrollHeight);
    double target = p.documentHeight;
    if (current && *current < profiles) {
        target = rowFrame(*current, p.documentHeight).y + 2 * kRowHeight;
    }
    if (target > p.documentHeight) target = p.documentHeight;
    else if (scrollHeight > target) target = scrollHeight;
    p.scrollY = target - scrollHeight;
    return p;
}

Frame rowFrame(std::size_t index, double documentHeight) {
    return {0, documentHeight - kRowHeight * static_cast<double>(index + 1), kRowWidth, kRowHeight};
}

std::string chooserInitials(std::string_view name) { return apps::colouredBadgeInitials(name, name); }

Avatar avatarFor(const ui::KavloProfile& profile) {
    Avatar a;
    if (profile.thumbnail && !profile.thumbnail->empty()) {
        a.kind = AvatarKind::picture;
        return a;
    }
    const std::string address = profile.thumbnailURL.value_or("");
    if (address.empty()) return a;
    if (apps::hasSchemeAndHost(address)) {
        // Only the web's own schemes are fetched; file:, ftp: and the like keep the placeholder.
        if (startsWithNoCase(address, "https://") || startsWithNoCase(address, "http://")) {
            a.kind = AvatarKind::download;
            a.url = address;
        }
        return a;
    }
    auto parsed = Json::parse(address, 64 * 1024, 8);
    if (!parsed || !parsed.value.isDictionary()) return a;
    const Dictionary& d = *parsed.value.asDictionary();
    a.kind = AvatarKind::initials;
    a.background = apps::colourFromRGBString(stringMember(d, "bg_color"));
    a.text = apps::colourFromRGBString(stringMember(d, "text_color"));
    a.initials = chooserInitials(profile.name.value_or(""));
    return a;
}

RowTexts rowTexts(const ui::KavloProfile& profile) {
    RowTexts t;
    t.name = profile.name.value_or("");
    if (profile.age && !profile.age->isNull()) {
        t.age = describe(*profile.age);
        t.age += " years";
    }
    if (profile.filteringLevel) t.level = apps::capitalised(*profile.filteringLevel);
    return t;
}

ProfileChooserPresenter::ProfileChooserPresenter(ui::SystemUser user, std::vector<ui::KavloProfilePtr> profiles)
    : user_(std::move(user)), profiles_(std::move(profiles)) {
    const std::string current = user_.kavloProfile ? user_.kavloProfile->identifier : std::string();
    if (!current.empty()) {
        for (std::size_t i = 0; i < profiles_.size(); ++i) {
            if (profiles_[i] && profiles_[i]->identifier == current) original_ = i;
        }
    }
    selected_ = original_;
}

ListPlacement ProfileChooserPresenter::placement(double scrollHeight) const {
    return listPlacement(profiles_.size(), scrollHeight, original_);
}

void ProfileChooserPresenter::rowClicked(std::size_t row) {
    if (row >= profiles_.size()) return;
    if (selected_ == row) selected_.reset();
    else selected_ = row;
}

void ProfileChooserPresenter::saveReleased() {
    if (!onSave) return;
    ui::KavloProfilePtr chosen = selected_ ? profiles_[*selected_] : nullptr;
    onSave(std::move(chosen), user_);
}

void ProfileChooserPresenter::cancelReleased() {
    if (onCancel) onCancel();
}

}  // namespace kavlo::sorvel
