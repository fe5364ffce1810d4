#pragma once

class QLayout;

namespace tallisk {

// Empties a layout: its widgets leave the widget tree at once (so nothing finds the old rows
// before they go) and are deleted later.
void discardLayoutItems(QLayout* layout);

} // namespace tallisk
