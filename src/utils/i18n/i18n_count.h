#pragma once

#include "utils/i18n/i18n.h"

namespace tallisk {

// A text that shows a number: `one` when count is 1, else `many`, both whole sentences so that a
// catalog can word each its own way; {count} is the number.
QString ICount(qint64 count, const QString& one, const QString& many, I18nArgs args = {});

} // namespace tallisk
