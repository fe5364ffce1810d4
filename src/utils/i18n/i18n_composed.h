#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

// A text put together from catalog texts and values outside one template (a date in the
// interface language, a sentence and a list): compose runs now, and again at each change of the
// language wherever the text is still shown. compose must read only what stays valid (copies), and
// says "-> QString": a joined text would otherwise return a builder of parts gone by then.
QString IComposed(std::function<QString()> compose);

// Parts joined with a separator, composed: each part and the separator that the catalog gave (or
// that was composed) is read again in the language of each change, and any other part (a name, a
// number) stays as it is. The one way to join catalog texts into a list.
QString IJoined(QStringList parts, const QString& separator);
QString IJoined(QStringList parts, QChar separator);

} // namespace tallisk
