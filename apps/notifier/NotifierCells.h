#pragma once

// The rows of the notifier's status panels: one widget per cell class, holding its outlets (each
// named by its outlet as object and accessible name) and laid out in code. A cell draws nothing
// of its own; every time its row is made, the panel sets fonts, looks, texts and actions again.

#include <QtWidgets/QWidget>

#include <functional>
#include <map>
#include <string>

#include "apps/notifier/core/NotifierPanels.h"

class QLabel;
class QPushButton;

namespace kavlo::notifier {

class NotifierCell : public QWidget {
public:
    using Press = std::function<void(PanelAction action)>;

    // `identifier`: one of the seven cell classes; `width`: the panel's.
    NotifierCell(const std::string& identifier, int width, QWidget* parent = nullptr);

    void apply(const PanelRow& row, const Press& press);
    const std::string& identifier() const { return identifier_; }

private:
    QLabel* addLabel(const std::string& outlet, const QString& layoutText);
    QPushButton* addButton(const std::string& outlet);

    std::string identifier_;
    QLabel* statusIconImageView_ = nullptr;
    QWidget* separatorView_ = nullptr;
    std::map<std::string, QLabel*> labels_;
    std::map<std::string, QPushButton*> buttons_;
};

}  // namespace kavlo::notifier
