#pragma once

#include <QtCore/QString>

#include <functional>

namespace tallisk {

// The debug log of the language-server layer. Lines go to Qt's debug output under
// "tallisk.lsp" unless a sink is installed (the diagnostics page, tests).
void lspDebugLog(const QString& line);
// Installs a sink and returns the one it replaces; an empty function restores the default.
std::function<void(const QString&)> setLspDebugSink(std::function<void(const QString&)> sink);

} // namespace tallisk
