#pragma once

#include "utils/i18n/i18n.h"

#include <QtCore/QString>

namespace tallisk {

// The name a screen shows for a species, cultivar or pest: the English one on an English screen
// when the entry has one, the Chinese one otherwise. UI thread only.
template <typename Entry>
QString dictionaryName(const Entry& entry)
{
    if (I18n::locale() == QLatin1String(I18n::english) && entry.displayNameEn && !entry.displayNameEn->trimmed().isEmpty())
        return *entry.displayNameEn;
    return entry.displayNameZh;
}

} // namespace tallisk
