#pragma once

// The offer to move to the newer edition: the newer edition's picture, a heading, an explanation
// and the two round buttons.

#include <QtWidgets/QWidget>
#include <memory>

#include "apps/control-sorvel/core/OptForMigrationPresenter.h"

class QLabel;
class QPushButton;

namespace kavlo::sorvel {

class OptForMigrationViewController : public QWidget {
public:
    OptForMigrationViewController(std::shared_ptr<OptForMigrationPresenter> presenter, QWidget* parent = nullptr);
    ~OptForMigrationViewController() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    void layoutContent();

    std::shared_ptr<OptForMigrationPresenter> presenter_;
    QLabel* dravikIcon_;
    QLabel* headingLabel_;
    QLabel* subheadingLabel_;
    QLabel* errorLabel_;
    QPushButton* updateNowButtonProperty_;
    QPushButton* doItLaterButtonProperty_;
};

}  // namespace kavlo::sorvel
