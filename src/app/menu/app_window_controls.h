/*
 * Declares a small controller that the title bar calls to move, resize and close its window, and
 * listens to for focus and state changes.
 */
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>

class QWidget;

namespace tallisk {

// The window manager as the title bar uses it, over one top-level widget.
class AppWindowControls : public QObject {
    Q_OBJECT
public:
    explicit AppWindowControls(QWidget* window);
    ~AppWindowControls() override;

    QWidget* window() const { return target; }
    void startDragMove();
    bool isMaximized() const;
    void maximize();
    void restore();
    void minimize();
    void requestClose();
    bool isFullScreen() const;
    void setFullScreen(bool on);

Q_SIGNALS:
    void focusLost();
    void maximized();
    void restored();
    void enteredFullScreen();
    void leftFullScreen();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Becomes null when the widget is destroyed, hence the check in each method.
    QPointer<QWidget> target;
    // The state at the last change, needed to tell which flags flipped.
    Qt::WindowStates lastStates;
};

} // namespace tallisk
