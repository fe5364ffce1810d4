#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"

class QWidget;

namespace tallisk {

class StateContainer;

// The content view of an image, Markdown, PDF, DOCX or audio tab, for the editor area to keep
// under the tab's widget key; null for the other kinds.
QWidget* createCcViewerTabContent(StateContainer& container, const TabItem& tab, QWidget* parent);
// Hands a viewer its tab's new value (a rename or move keeps the view); only the image viewer
// follows a new path, the others are made afresh for one.
void updateCcViewerTabContent(QWidget* content, const TabItem& tab);

} // namespace tallisk
