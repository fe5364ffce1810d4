#pragma once

#include "platform/outside_text.h"

#include <vector>

namespace tallisk {

// The ways a plain string reaches the screen that show it safely by themselves: plain labels and
// the widgets that draw a text they are given, by a setter or when they are made (a painted label,
// the row lists' cards, buttons, pills, a card's header). Text nobody marked as outside lands there, so each shows hidden characters as markers
// like the sinks of platform/outside_text. Each entry is a small widget showing the text the way a
// screen does, for a test to feed hostile text; tests/lint/outside_text_rules_test.cpp keeps
// the list whole.
const std::vector<OutsideTextSink>& appTextSinks();

} // namespace tallisk
