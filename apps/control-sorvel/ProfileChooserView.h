#pragma once

// The child-profile chooser's widget ("KavloProfileSelectViewController"), thin over
// ProfileChooserPresenter: the picked account tile glides to its place on the left while the list
// of profiles fades in; a click on a row selects it or clears it; SAVE and CANCEL go to the
// presenter's answers. Pictures given only as addresses come from the shared loader behind the
// placeholder. Object names: "referenceProfileView", "profilesScrollView", "saveButton",
// "cancelButton", per row i "profileRow<i>" with "profileName<i>", "profileAge<i>",
// "profileLevel<i>", "profileAvatar<i>" (its accessible description "picture", "download",
// "initials" or "placeholder"), "initialsLabel<i>" and "radio<i>" ("selected" or "normal").

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>
#include <vector>

#include "apps/control-sorvel/core/ProfileChooserPresenter.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QGraphicsOpacityEffect;

namespace kavlo::apps {
class CircleImage;
}

namespace kavlo::sorvel {

class KavloProfileSelectViewController : public QWidget {
public:
    // `profileView`: the account tile lifted out of the strip (it moves into this screen), or none.
    KavloProfileSelectViewController(std::unique_ptr<ProfileChooserPresenter> presenter, QWidget* profileView,
                                     QWidget* parent = nullptr);

    ProfileChooserPresenter& presenter() { return *presenter_; }
    QScrollArea* profilesScrollView() const { return scroll_; }
    QPushButton* saveButton() const { return save_; }
    QWidget* row(int index) const;
    // The glide-in has ended (at once when the screen was shown without a tile).
    bool settled() const { return settled_; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setupScrollViewWithProfiles();
    void paintRow(int index, bool selected);
    void rowClicked(int index);
    void placeChildren();
    void glideIn();

    std::unique_ptr<ProfileChooserPresenter> presenter_;
    QPointer<QWidget> profileView_;
    QWidget* referenceProfileView_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* documentView_ = nullptr;
    QGraphicsOpacityEffect* fade_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::vector<QWidget*> rows_;
    std::vector<QLabel*> radios_;
    bool glided_ = false;
    bool settled_ = false;
};

}  // namespace kavlo::sorvel
