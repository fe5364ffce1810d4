#pragma once

#include <QtCore/QStringList>

namespace tallisk {

// The caller's stack, innermost frame first, at most `count` lines, each one frame as
// "module(function+offset)" (the module without its folder). Empty where the platform keeps
// no stack.
QStringList stackTraceLines(int count);

} // namespace tallisk
