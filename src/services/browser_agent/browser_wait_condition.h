#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The one condition a browser wait holds out for: a text in the page, an element (by ref, else
// selector) in a state, the exact URL, or a URL prefix.
struct BrowserWaitCondition {
    std::optional<QString> text;
    std::optional<QString> ref;
    std::optional<QString> selector;
    QString state = QStringLiteral("visible");
    std::optional<QString> url;
    std::optional<QString> urlPrefix;

    // From the tool's arguments; fails "InvalidInput" (or "InvalidURL" for a bad url).
    static BrowserWaitCondition parse(const Json& arguments);
    // The condition as a short text for the model.
    QString label() const;
    // What the page runtime checks; URL conditions never reach the page.
    Json runtimeArgs() const;
};

} // namespace tallisk
