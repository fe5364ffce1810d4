#pragma once

#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "tests/support/async_test.h"

#include <QtTest/QTest>

namespace tallisk::test {

// The dialog opened last in window, if one is open.
inline AppDialogRoute* lastDialog(QWidget& window)
{
    const QList<AppDialogRoute*> open = window.findChildren<AppDialogRoute*>();
    return open.isEmpty() ? nullptr : open.last();
}

// Clicks the action labelled label of the dialog open last in window, once there is one; false
// when none comes or it has no such action.
inline bool answerDialog(QWidget& window, const QString& label, int timeoutMs = 30000)
{
    if (!waitUntil([&] { return lastDialog(window) != nullptr; }, timeoutMs))
        return false;
    for (QWidget* w : lastDialog(window)->shell()->shownActions())
        if (auto* b = qobject_cast<AppActionButton*>(w); b && b->text() == label) {
            QTest::mouseClick(b, Qt::LeftButton);
            return true;
        }
    return false;
}

} // namespace tallisk::test
