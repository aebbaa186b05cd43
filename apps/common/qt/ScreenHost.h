#pragma once

// The one place a window shows its screens: installing a screen makes it the content and
// destroys the one before (later, once its events are done), so a replaced screen's completions
// and subscriptions end with it. Each screen's object name is its identifier.

#include <QtCore/QPointer>

#include <QtWidgets/QWidget>
#include <functional>

namespace kavlo::apps {

class ScreenHost : public QWidget {
public:
    explicit ScreenHost(QWidget* parent = nullptr);

    // Takes ownership; `screen`'s object name must be set.
    void install(QWidget* screen);
    QWidget* current() const { return current_.data(); }
    // The current screen's identifier, "" before the first.
    QString currentIdentifier() const;

    // Called after each installation.
    std::function<void(QWidget* screen)> onInstalled;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QWidget> current_;
};

}  // namespace kavlo::apps
