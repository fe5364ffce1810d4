#pragma once

#include <QtCore/QtGlobal>

namespace tallisk {

// A command's output file stops growing here; past it the oldest output goes and the file says so.
constexpr qint64 kShellOutputFileCapBytes = 32LL << 20;

} // namespace tallisk
