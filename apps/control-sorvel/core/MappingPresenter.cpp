#include "apps/control-sorvel/core/MappingPresenter.h"

#include <algorithm>
#include <cstdio>

#include "apps/common/core/LocalUsers.h"
#include "platform/accounts/LocalAccounts.h"

namespace kavlo::sorvel {

Frame profileNameFrame(double fittedWidth, double fittedHeight) {
    const double width = std::min(fittedWidth, kProfileNameMaxWidth) + 4;
    const double height = std::min(fittedHeight, kProfileNameMaxHeight) + 4;
    return {(kTileWidth - width) / 2, 10, width, height};
}

Frame filterIconFrame(const Frame& profileName) {
    return {profileName.x - kFilterIconSize, 10 + (profileName.height - kFilterIconSize) / 2, kFilterIconSize,
            kFilterIconSize};
}

TileModel tileFor(const ui::SystemUser& user) {
    TileModel t;
    t.name = user.name;
    t.kind = apps::accountTypeText(user.type);
    if (user.kavloProfile) t.profileName = user.kavloProfile->name.value_or("");
    return t;
}

HeaderRow stripHeader(bool opening) {
    HeaderRow h;
    h.title = text::kSelectUser;
    h.subtitle = text::kChooseUser;
    h.settingsShown = true;
    if (opening) h.logoShown = false;
    h.textX = 20;
    return h;
}

HeaderRow chooserHeader() {
    HeaderRow h;
    h.backShown = true;
    h.title = text::kEnableFilter;
    h.subtitle = text::kSelectFilterProfile;
    h.textX = 50;
    return h;
}

HeaderRow settingsHeader() {
    HeaderRow h;
    h.backShown = true;
    h.title = text::kSettings;
    h.subtitle = text::kChangeSettings;
    h.textX = 50;
    return h;
}

HeaderRow sessionExpiredHeader() {
    HeaderRow h;
    h.logoShown = true;
    return h;
}

std::shared_ptr<MappingPresenter> MappingPresenter::create(MappingDependencies deps,
                                                           std::vector<ui::KavloProfilePtr> profiles,
                                                           ui::KavloMapping mapping) {
    return std::shared_ptr<MappingPresenter>(
        new MappingPresenter(std::move(deps), std::move(profiles), std::move(mapping)));
}

MappingPresenter::MappingPresenter(MappingDependencies deps, std::vector<ui::KavloProfilePtr> profiles,
                                   ui::KavloMapping mapping)
    : deps_(std::move(deps)), profiles_(std::move(profiles)), mapping_(std::move(mapping)) {}

void MappingPresenter::loadSystemUserInfo() {
    if (!deps_.accounts) return;
    apps::loadSystemUserInfo(*deps_.accounts, systemUsers_, &mapping_, apps::AccountOrder::directory);
}

StripGeometry stripGeometry(std::size_t accounts, double lastScrollX, double scrollWidth, double clipWidth) {
    StripGeometry g;
    const apps::StripLayout l = apps::stripLayout(accounts, kTileWidth, scrollWidth, true);
    g.documentWidth = l.documentWidth;
    for (std::size_t i = 0; i < accounts; ++i) {
        g.tiles.push_back({l.offset + static_cast<double>(i) * kTileWidth, 0, kTileWidth, kTileHeight});
    }
    // The strip comes back where it stood, as far as the new document lets it.
    g.scrollX = std::clamp(lastScrollX, 0.0, std::max(0.0, g.documentWidth - clipWidth));
    g.arrows = apps::arrowsAtOpen(accounts, kTileWidth, g.scrollX, clipWidth);
    return g;
}

StripGeometry MappingPresenter::layout(double scrollWidth, double clipWidth) const {
    return stripGeometry(systemUsers_.size(), lastScrollX_, scrollWidth, clipWidth);
}

apps::PageStep MappingPresenter::scroll(int count, int direction, double documentWidth, double clipX,
                                        double clipWidth) const {
    return apps::pageTarget(count, direction, documentWidth, clipX, clipWidth, kTileWidth);
}

std::optional<ui::SystemUser> MappingPresenter::tileClicked(int index, bool stripShown, double visibleX) {
    if (!stripShown || systemUsers_.empty() || index < 0 || static_cast<std::size_t>(index) >= systemUsers_.size())
        return std::nullopt;
    lastScrollX_ = visibleX;
    return systemUsers_[static_cast<std::size_t>(index)];
}

std::vector<std::string> MappingPresenter::resolveUids() {
    std::vector<std::string> missing;
    std::optional<std::vector<ui::SystemUser>> listed;
    bool read = false;
    for (auto& [uuid, entry] : mapping_) {
        // Entries without a profile identifier are not sent, so they need no uid.
        if (!entry || !entry->kavloProfile || entry->kavloProfile->identifier.empty()) continue;
        if (entry->uid && !entry->uid->empty()) continue;
        auto shown = std::find_if(systemUsers_.begin(), systemUsers_.end(),
                                  [&](const ui::SystemUser& u) { return u.uuid == uuid; });
        if (shown != systemUsers_.end() && !shown->uid.empty()) {
            entry->uid = shown->uid;
            continue;
        }
        if (!read && deps_.accounts) listed = apps::listSystemUsers(*deps_.accounts);
        read = true;
        const ui::SystemUser* found = nullptr;
        if (listed) {
            for (const auto& u : *listed) {
                if (u.uuid == uuid && !u.uid.empty()) found = &u;
            }
        }
        if (found) {
            entry->uid = found->uid;
        } else {
            missing.push_back(entry->kavloProfile->name.value_or(entry->kavloProfile->identifier));
        }
    }
    return missing;
}

void MappingPresenter::save(const ui::SystemUser& user, ui::KavloProfilePtr profile) {
    if (expired_) return;
    message_.reset();
    std::optional<ui::KavloProfileUIDPtr> previous;
    if (auto it = mapping_.find(user.uuid); it != mapping_.end()) previous = it->second;
    auto undo = [this, uuid = user.uuid, previous] {
        if (previous) mapping_[uuid] = *previous;
        else mapping_.erase(uuid);
    };
    if (profile) {
        auto entry = std::make_shared<ui::KavloProfileUID>();
        entry->kavloProfile = std::move(profile);
        entry->uid = user.uid;
        mapping_[user.uuid] = std::move(entry);
    } else {
        mapping_.erase(user.uuid);
    }
    const std::vector<std::string> missing = resolveUids();
    if (!missing.empty()) {
        undo();
        std::string names;
        for (const auto& n : missing) {
            if (!names.empty()) names += ", ";
            names += n;
        }
        char line[512];
        std::snprintf(line, sizeof line, text::kAccountMissing, names.c_str());
        message_ = line;
        showStrip(false);
        return;
    }
    ++saving_;
    std::weak_ptr<MappingPresenter> weak = weak_from_this();
    deps_.commands->map(mapping_, [weak, undo](OptError error) {
        auto self = weak.lock();
        if (!self) return;
        --self->saving_;
        if (self->expired_) return;
        if (sessionEnded(error)) {
            self->expired_ = true;
            self->profiles_.clear();
            self->mapping_.clear();
            self->systemUsers_.clear();
            if (self->onSessionExpired) self->onSessionExpired();
            return;
        }
        if (error) undo();
        self->showStrip(true);
    });
}

void MappingPresenter::cancel() {
    if (expired_) return;
    showStrip(false);
}

void MappingPresenter::showStrip(bool reread) {
    if (reread) loadSystemUserInfo();
    if (onShowStrip) onShowStrip(reread);
}

}  // namespace kavlo::sorvel
