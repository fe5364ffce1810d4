#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"
#include "utils/async/task.h"

#include <QtCore/QPoint>
#include <QtCore/QString>

class QWidget;

namespace tallisk {

class StateContainer;

// Shows the tab's file in another editor, in the tab's place (or activates the tab that already
// shows it there). A dirty text tab refuses with a toast. True when the tab was reopened.
bool reopenActiveEditorWith(QWidget* context, StateContainer& container, const TabItem& tab, const QString& editorId);
// The menu that makes one editor the default for the file's extension.
Task<void> showSetDefaultEditorMenu(QWidget* context, StateContainer& container, TabItem tab, QPoint globalPos);
// Stores the default for "*.<ext>" (nothing without an extension), then reopens the tab.
void setEditorTypeDefault(QWidget* context, StateContainer& container, const TabItem& tab, const QString& editorId);

} // namespace tallisk
