#pragma once

// One of the four status panels: a fixed column of rows made from the status it was given and
// the current time, remade each second while it is on screen (and only then) so that relative
// times move on between replies. A press goes to the root; the panel itself changes nothing.

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/notifier/core/NotifierPanels.h"

class QTimer;

namespace kavlo::notifier {

class NotifierCell;

class StatusPanel : public QWidget {
public:
    using Press = std::function<void(PanelAction action)>;
    using Clock = std::function<double()>;  // seconds since 1 January 2001

    static constexpr int kWidth = 380;

    StatusPanel(KavloStatusInfo info, std::optional<std::string> macUserName, Press press, Clock clock,
                QWidget* parent = nullptr);
    PanelKind kind() const { return kind_; }
    void reload();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    KavloStatusInfo info_;
    std::optional<std::string> macUserName_;
    Press press_;
    Clock clock_;
    PanelKind kind_;
    std::vector<NotifierCell*> cells_;
    QTimer* refreshTimer_ = nullptr;
};

// Seconds since 1 January 2001 now.
double referenceNow();

}  // namespace kavlo::notifier
