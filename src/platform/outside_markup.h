#pragma once

#include "platform/outside_text.h"

namespace tallisk {

// Outside text for a place that reads markup (a rich-text label, a notification server): what
// displayText shows, hidden characters as markers and the length bounded, then escaped. The one
// way such a place takes outside text (tests/lint/outside_markup_rules_test.cpp).
inline QString outsideMarkup(const OutsideText& text, OutsideLines lines = OutsideLines::one, qsizetype maxChars = -1)
{
    return markupEscaped(displayText(text, lines, maxChars));
}

} // namespace tallisk
