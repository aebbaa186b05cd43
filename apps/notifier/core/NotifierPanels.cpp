#include "apps/notifier/core/NotifierPanels.h"

#include <cmath>
#include <ctime>

namespace kavlo::notifier {

namespace {

constexpr const char* kStatusCell = "CustomFilteringTableCellView";
constexpr const char* kExemptedStatusCell = "CustomNetworkExemptionFilteringTableCellView";
constexpr const char* kParentModeOffCell = "CustomParentModeDisabledTableCellView";
constexpr const char* kParentModeOnCell = "CustomParentModeEnabledTableCellView";
constexpr const char* kAccountCell = "CustomMyAccountTableCellView";
constexpr const char* kRefreshCell = "CustomRefreshTableCellView";
constexpr const char* kAboutCell = "CustomAboutKavloTableCellView";

struct RowSpec {
    const char* identifier;
    int height;
};

std::vector<RowSpec> rowsOf(PanelKind kind) {
    switch (kind) {
        case PanelKind::filterEnabled:
            return {
                {kStatusCell, 81}, {kParentModeOffCell, 53}, {kAccountCell, 53}, {kRefreshCell, 62}, {kAboutCell, 90}};
        case PanelKind::parentMode:
            return {
                {kStatusCell, 81}, {kParentModeOnCell, 62}, {kAccountCell, 53}, {kRefreshCell, 62}, {kAboutCell, 90}};
        case PanelKind::networkExempted:
            return {{kExemptedStatusCell, 96}, {kAccountCell, 53}, {kRefreshCell, 62}, {kAboutCell, 90}};
        case PanelKind::filteringDisabled:
            return {{kStatusCell, 81}, {kAccountCell, 53}, {kRefreshCell, 62}, {kAboutCell, 90}};
    }
    return {};
}

void statusRow(PanelKind kind, PanelRow& row, const KavloStatusInfo& info, const std::optional<std::string>& user) {
    row.labels.push_back({"MacUserNameLabel", FontRole::bold14, user, std::nullopt});
    CellLabel profile{"kavloProfileNameLabel", FontRole::semiBold12, info.filteringProfile, std::nullopt};
    CellLabel status{"filterStatusLabel", FontRole::regular12, std::nullopt, std::nullopt};
    switch (kind) {
        case PanelKind::filterEnabled:
            row.statusIcon = "iconEnable.png";
            status.text = info.filteringStatus;
            row.buttons.push_back(
                {"reassignChildButton", "Reassign child user", ButtonLook::standard, PanelAction::reassignChild});
            break;
        case PanelKind::parentMode:
            row.statusIcon = "iconParentModeEnable.png";
            row.buttons.push_back(
                {"reassignChildButton", "Reassign child user", ButtonLook::inactive, PanelAction::inactive});
            break;
        case PanelKind::networkExempted:
            row.statusIcon = "networkExemptionMode.png";
            row.labels.push_back({"networkExemptedLabel", FontRole::regular12, std::nullopt, std::nullopt});
            row.buttons.push_back(
                {"reassignChildButton", "Reassign child user", ButtonLook::standard, PanelAction::reassignChild});
            break;
        case PanelKind::filteringDisabled:
            row.statusIcon = "iconDisabled.png";
            profile.visible = false;
            status.text = info.filteringStatus ? *info.filteringStatus : std::string("Filtering disabled");
            row.buttons.push_back(
                {"reassignChildButton", "Enable", ButtonLook::inverted, PanelAction::enableFiltering});
            break;
    }
    row.labels.push_back(profile);
    row.labels.push_back(status);
}

void refreshRow(PanelRow& row, const KavloStatusInfo& info, double now) {
    row.labels.push_back({"refreshHeadingLabel", FontRole::bold14, std::nullopt, std::nullopt});
    CellLabel last{"lastSyncTimeIndicatorLabel", FontRole::regular12, std::nullopt, std::nullopt};
    const double syncTime = info.lastSyncTime.value_or(0);
    if (info.syncInProgress.value_or(false)) {
        last.text = info.lastSyncStatus;
    } else if (syncTime > 0) {
        last.text = "Last Synced:" + relativeTimeText(syncTime, now);
        last.visible = true;
    } else {
        last.visible = false;
    }
    row.labels.push_back(last);
    row.buttons.push_back({"syncNowButton", "Sync now", ButtonLook::standard, PanelAction::refresh});
}

void aboutRow(PanelRow& row, const KavloStatusInfo& info, double now) {
    row.separator = false;
    row.labels.push_back({"currentVersionLabel", FontRole::semiBold12, info.packageVersion, std::nullopt});
    row.labels.push_back({"versionStatusLabel", FontRole::bold12, info.updateAvailabilityStatus, std::nullopt});
    std::optional<std::string> checked;
    if (info.lastUpdateCheckTime) checked = "Updated: " + relativeTimeText(*info.lastUpdateCheckTime, now);
    row.labels.push_back({"versionUpdatedTimeIndicatorLabel", FontRole::regular12, checked, std::nullopt});
    row.buttons.push_back(versionButton(info));
}

}  // namespace

const CellLabel* PanelRow::label(const std::string& outlet) const {
    for (const auto& l : labels) {
        if (l.outlet == outlet) return &l;
    }
    return nullptr;
}

const CellButton* PanelRow::button(const std::string& outlet) const {
    for (const auto& b : buttons) {
        if (b.outlet == outlet) return &b;
    }
    return nullptr;
}

PanelKind panelFor(const KavloStatusInfo& info) {
    const std::string status = info.filteringStatus.value_or("");
    if (status == "Filtering Enabled") return PanelKind::filterEnabled;
    if (status == "Exempted network!") return PanelKind::networkExempted;
    if (status == "Parent Mode") return PanelKind::parentMode;
    return PanelKind::filteringDisabled;
}

const char* panelClassName(PanelKind kind) {
    switch (kind) {
        case PanelKind::filterEnabled: return "ContainerFilterEnabledViewController";
        case PanelKind::parentMode: return "ContainerParentModeEnabledViewController";
        case PanelKind::networkExempted: return "ContainerNetworkExemptionModeEnabledViewController";
        case PanelKind::filteringDisabled: return "ContainerFilteringDisabledViewController";
    }
    return "";
}

int numberOfRows(PanelKind kind) { return static_cast<int>(rowsOf(kind).size()); }

int heightOfRow(PanelKind kind, int row) {
    const auto rows = rowsOf(kind);
    if (row < 0 || row >= static_cast<int>(rows.size())) return 0;
    return rows[static_cast<std::size_t>(row)].height;
}

int panelHeight(PanelKind kind) {
    int total = 0;
    for (const auto& r : rowsOf(kind)) total += r.height;
    return total;
}

CellButton versionButton(const KavloStatusInfo& info) {
    CellButton b{"checkVersionNowButton", "Check now", ButtonLook::standard, PanelAction::checkForUpdate};
    if (info.showProgress.value_or(false)) {
        b.title = "Downloading";
        b.action = PanelAction::downloading;
    } else if (info.showDownloadButton.value_or(false)) {
        b.title = "Download Now";
        b.action = PanelAction::downloadNow;
    } else if (info.showUpdateButton.value_or(false)) {
        b.title = "Update Now";
        b.action = PanelAction::updateNow;
    }
    return b;
}

PanelRow makeRow(PanelKind kind, int index, const KavloStatusInfo& info, const std::optional<std::string>& macUserName,
                 double now) {
    const auto rows = rowsOf(kind);
    const int last = static_cast<int>(rows.size()) - 1;
    const int at = index < 0 ? 0 : index > last ? last : index;
    PanelRow row;
    row.identifier = rows[static_cast<std::size_t>(at)].identifier;
    row.height = heightOfRow(kind, index);
    if (row.identifier == kStatusCell || row.identifier == kExemptedStatusCell) {
        statusRow(kind, row, info, macUserName);
    } else if (row.identifier == kParentModeOffCell) {
        row.labels.push_back({"parentModeHeadingLabel", FontRole::bold14, std::nullopt, std::nullopt});
        row.buttons.push_back({"enableButton", "Enable", ButtonLook::standard, PanelAction::enableParentMode});
    } else if (row.identifier == kParentModeOnCell) {
        row.labels.push_back({"parentModeHeadingLabel", FontRole::bold14, std::nullopt, std::nullopt});
        std::optional<std::string> until = info.parentModeDuration;
        if (until && *until == "System Sleep") until = "On until " + *until;
        row.labels.push_back({"timeIndicatorLabel", FontRole::regular12, until, std::nullopt});
        row.buttons.push_back({"disableButton", "Disable", ButtonLook::inverted, PanelAction::disableParentMode});
    } else if (row.identifier == kAccountCell) {
        row.labels.push_back({"myAccountHeadingLabel", FontRole::bold14, std::nullopt, std::nullopt});
        row.buttons.push_back({"viewButton", "View", ButtonLook::standard, PanelAction::viewMyAccount});
    } else if (row.identifier == kRefreshCell) {
        refreshRow(row, info, now);
    } else {
        aboutRow(row, info, now);
    }
    return row;
}

std::string relativeTimeText(double since, double now) {
    const double d = now - since;
    if (!(d > 1)) return "Just now";
    if (d < 60) return std::to_string(static_cast<long long>(d)) + " secs ago";
    if (d < 120) return "1 min ago";
    if (d < 3600) return std::to_string(static_cast<long long>(d / 60)) + " mins ago";
    if (d < 7200) return "1 hr ago";
    if (d < 86400) return std::to_string(static_cast<long long>(d / 3600)) + " hrs ago";
    if (d < 172800) return "1 day ago";
    if (d > 31536000) return {};
    return apps::formatReferenceDate(since);
}

PanelCommand commandFor(PanelAction action, const KavloStatusInfo& info) {
    switch (action) {
        case PanelAction::reassignChild:
        case PanelAction::enableFiltering: return {PanelCommand::openControlApplication, "reassign"};
        case PanelAction::enableParentMode:
        case PanelAction::disableParentMode: return {PanelCommand::openControlApplication, "parentmode"};
        case PanelAction::viewMyAccount: return {PanelCommand::openControlApplication, "account"};
        case PanelAction::refresh: return {PanelCommand::sync, {}};
        case PanelAction::checkForUpdate: return {PanelCommand::updateCheck, {}};
        case PanelAction::downloadNow: return {PanelCommand::download, {}};
        case PanelAction::updateNow:
            if (info.updatePath) return {PanelCommand::updateWithPath, *info.updatePath};
            return {};
        case PanelAction::downloading:
        case PanelAction::inactive: return {};
    }
    return {};
}

}  // namespace kavlo::notifier
