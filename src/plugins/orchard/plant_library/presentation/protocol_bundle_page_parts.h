#pragma once

// What the protocol bundle pages' files share.

class QLabel;
class QString;
class QWidget;

namespace tallisk {

namespace bundle_page_parts {

QLabel* greyChip(const QString& text, QWidget* parent);

} // namespace bundle_page_parts

} // namespace tallisk
