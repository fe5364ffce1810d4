#pragma once

// A rule layer's name inside a message the user reads: the English keeps the name the rules use
// ("user", "project" …), the screen draws the layer's catalog text.

#include "utils/shown_text.h"

#include <string>

namespace tallisk {

ShownTextArg ruleLayerArg(const std::string& layer);

} // namespace tallisk
