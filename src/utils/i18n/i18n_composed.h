#pragma once

#include <QtCore/QString>

#include <functional>

namespace tallisk {

// A text put together from catalog texts and values outside one template (a date in the
// interface language, a sentence and a list): compose runs now, and again at each change of the
// language wherever the text is still shown. compose must read only what stays valid (copies), and
// says "-> QString": a joined text would otherwise return a builder of parts gone by then.
QString IComposed(std::function<QString()> compose);

} // namespace tallisk
