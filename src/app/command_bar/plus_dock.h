#pragma once

#include "utils/delay_timer.h"

#include <QtGui/QIcon>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include <functional>

class QToolButton;

namespace tallisk {

// One action of the composer's plus grid; the label is the catalog's source text, translated when
// shown and again when the interface language changes.
struct CommandBarPlusAction {
    QIcon icon;
    QString label;
    std::function<void()> onTap;
};

// The plus grid: tiles in the order of the actions; the AI chat adds "Permissions" last.
class PlusDockPanel : public QWidget {
    Q_OBJECT
public:
    PlusDockPanel(QList<CommandBarPlusAction> actions, QWidget* parent = nullptr);
    static CommandBarPlusAction permissionsAction(std::function<void()> open);

Q_SIGNALS:
    // Before the action runs: the composer closes the grid.
    void picked(int index);

private:
    void retranslate();

    QList<CommandBarPlusAction> actions_;
    QList<QToolButton*> tiles_;
};

// The hold-to-talk button shown instead of the input box in voice mode.
class HoldToTalkButton : public QAbstractButton {
    Q_OBJECT
public:
    HoldToTalkButton(std::function<void()> onStart, std::function<void()> onEnd, std::function<void()> onCancel,
                     QWidget* parent = nullptr);
    void setState(bool recording, bool busy);
    QString label() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::function<void()> onStart_, onEnd_, onCancel_;
    DelayTimer* longPress_;
    bool recording_ = false;
    bool busy_ = false;
    bool pressing_ = false;
    bool longPressed_ = false;
};

} // namespace tallisk
