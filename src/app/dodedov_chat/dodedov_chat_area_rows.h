#pragma once

class QWidget;

namespace tallisk {

struct SystemMessage;

namespace chat_area_rows {

// The row of a system message in the chat; null for the kinds the chat does not show.
QWidget* defaultSystemRow(const SystemMessage& m);

} // namespace chat_area_rows

} // namespace tallisk
