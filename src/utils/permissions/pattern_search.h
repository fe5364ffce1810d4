#pragma once

// Searching command texts with the checks' ECMAScript patterns. A pattern that gives up on a huge
// input answers with the caller's safe side instead of throwing through a permission check.

#include "utils/js_regexp.h"

#include <string_view>

namespace tallisk {

inline bool patternFound(const JsRegExp& re, const QString& text, bool onGiveUp)
{
    try {
        return re.matchFrom(text, 0).has_value();
    } catch (const JsRegExpMatchError&) {
        return onGiveUp;
    }
}

inline bool patternFound(const JsRegExp& re, std::string_view text, bool onGiveUp)
{
    return patternFound(re, QString::fromUtf8(text.data(), qsizetype(text.size())), onGiveUp);
}

} // namespace tallisk
