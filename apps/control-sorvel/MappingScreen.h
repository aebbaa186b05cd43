#pragma once

// The content area's mapping screen: the account strip and, over it, the child-profile chooser
// for a picked account, thin over MappingPresenter. A click lifts the tile out of the strip,
// fades the strip out and opens the chooser; SAVE sends the map and brings the strip back when
// the service has answered, CANCEL (or the header's back button) at once. The flow controller
// puts it in its content area and listens: the header row for each step, the saved and cancelled
// answers, and the end of the session. Object names: "UserSelectViewController",
// "KavloProfileSelectViewController", "mappingMessageLabel" (why a save was not sent).

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

#include "apps/control-sorvel/core/MappingPresenter.h"

class QLabel;
class QPropertyAnimation;

namespace kavlo::sorvel {

class KavloProfileSelectViewController;
class UserSelectViewController;

class MappingScreen : public QWidget {
public:
    MappingScreen(std::shared_ptr<MappingPresenter> presenter, QWidget* parent = nullptr);

    MappingPresenter& presenter() { return *presenter_; }
    UserSelectViewController* strip() const { return strip_; }
    KavloProfileSelectViewController* chooser() const { return chooser_; }

    // The header's back button while the chooser is open: the choice is cancelled.
    bool backPressed();
    // Hidden under the settings page and back (the strip is built anew, as it stood).
    void fadeOut();
    void showAgain();

    std::function<void(const HeaderRow& header)> onHeaderChanged;
    // The service answered a save (a refused choice is already put back): the map as it stands.
    std::function<void(const ui::KavloMapping& mapping)> onSaved;
    std::function<void()> onCancelled;
    std::function<void()> onSessionExpired;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void accountSelected(const ui::SystemUser& user, QWidget* tile);
    void stripBack(bool reread);
    void header(const HeaderRow& row);
    void placeStrip();
    void fadeStrip(double to, int ms, std::function<void()> then);

    std::shared_ptr<MappingPresenter> presenter_;
    UserSelectViewController* strip_ = nullptr;
    QLabel* message_ = nullptr;
    QPointer<KavloProfileSelectViewController> chooser_;
    QPointer<QWidget> liftedTile_;
    QPointer<QPropertyAnimation> fadeAnimation_;
};

}  // namespace kavlo::sorvel
