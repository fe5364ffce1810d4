#pragma once

#include "utils/async/task.h"

#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtCore/QSizeF>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace tallisk {

// The window manager and screen geometry calls of the layout manager, in logical pixels. Any
// call may throw when the platform refuses it.
class AppWindowControl {
public:
    virtual ~AppWindowControl();
    virtual void setMinimumSize(QSizeF size) = 0;
    virtual QPointF position() = 0;
    virtual void setPosition(QPointF position) = 0;
    virtual QSizeF size() = 0;
    virtual void setSize(QSizeF size) = 0;
    // The primary display's full size (not its work area); nothing when unknown.
    virtual Task<std::optional<QSizeF>> primaryScreenSize() = 0;
};

// The application's top-level widget; sizes are of its outer frame.
class WidgetWindowControl : public AppWindowControl {
public:
    explicit WidgetWindowControl(QWidget* window);
    void setMinimumSize(QSizeF size) override;
    QPointF position() override;
    void setPosition(QPointF position) override;
    QSizeF size() override;
    void setSize(QSizeF size) override;
    Task<std::optional<QSizeF>> primaryScreenSize() override;

private:
    QWidget& window();
    QPointer<QWidget> window_;
};

// A window that only remembers; for tests and for runs without a window.
class InMemoryAppWindow : public AppWindowControl {
public:
    struct Call {
        QString name; // "setMinimumSize", "setPosition" or "setSize"
        QSizeF size;
        QPointF position;
    };

    QPointF pos;
    QSizeF frameSize{800, 600};
    QSizeF minimumSize;
    std::optional<QSizeF> screen = QSizeF(1920, 1080);
    std::vector<Call> calls;
    // Names of calls that throw.
    QStringList failing;
    // When set, primaryScreenSize waits for it first.
    std::function<Task<void>()> beforeScreen;

    void setMinimumSize(QSizeF size) override;
    QPointF position() override;
    void setPosition(QPointF position) override;
    QSizeF size() override;
    void setSize(QSizeF size) override;
    Task<std::optional<QSizeF>> primaryScreenSize() override;

private:
    void check(const QString& name) const;
};

class StateContainer;

// Hands the layout manager the window and forwards the user's moves and resizes of it, each
// for the container current at that moment.
void installLayoutWindowListener(QWidget* window, std::function<StateContainer*()> currentContainer);

} // namespace tallisk
