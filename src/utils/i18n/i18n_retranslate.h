#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A text this process's I() gave, looked up again in the current locale with the same
// placeholders; none when the text did not come from I(). Lets a screen built in one language be
// read again in another without being built anew. UI thread only.
std::optional<QString> i18nRetranslated(const QString& shown);

// Whether the text is one this process's I() (or IComposed) gave, without reading it again.
bool isI18nGivenText(const QString& shown);

} // namespace tallisk
