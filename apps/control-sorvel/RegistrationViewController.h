#pragma once

// The registration progress screen's widgets over its presenter: three stages with their icons
// and indicator strips, the step and percentage labels, the gradient bar over its grey track,
// the error line and the two buttons.

#include <QtWidgets/QWidget>
#include <array>
#include <memory>

#include "apps/control-sorvel/core/RegistrationPresenter.h"

class QLabel;
class QPushButton;

namespace kavlo::sorvel {

// The bar: a left-to-right gradient in a rounded rectangle (radius 15).
class CustomProgressView : public QWidget {
public:
    using QWidget::QWidget;
    void shouldShow(bool show) { setVisible(show); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The track behind it: flat grey, radius 10.
class CustomProgressViewBG : public QWidget {
public:
    using QWidget::QWidget;
    void shouldShow(bool show) { setVisible(show); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A stage icon: its number in a circle, coloured once the stage is reached.
class StageIcon : public QWidget {
public:
    StageIcon(int number, QWidget* parent);
    void setActive(bool active);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int number_;
    bool active_ = false;
};

class RegistrationViewController : public QWidget {
public:
    static constexpr int kBarWidth = 360;

    RegistrationViewController(std::shared_ptr<RegistrationPresenter> presenter, QWidget* parent = nullptr);
    ~RegistrationViewController() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    void layoutContent();

    std::shared_ptr<RegistrationPresenter> presenter_;
    QLabel* registrationTitle_;
    QPushButton* tryAgainButton_;
    QPushButton* allSetToGoButton_;
    QLabel* errorMessage_;
    std::array<StageIcon*, 3> setupImages_{};
    std::array<QLabel*, 3> stageNames_{};
    std::array<QWidget*, 3> stageIndicators_{};
    QLabel* stepIndicator_;
    QLabel* progressPercentageIndicator_;
    CustomProgressView* progressView_;
    CustomProgressViewBG* progressViewBG_;
};

}  // namespace kavlo::sorvel
