#pragma once

// A text the user reads in the screen's language while the model and the logs keep its English:
// a catalog template with "{name}" placeholders and the values that fill them.

#include <QtCore/QString>

#include <vector>

namespace tallisk {

struct ShownTextArg {
    QString name;
    QString value;
    bool isText = false; // the value is itself a catalog text, translated where it is drawn
    bool operator==(const ShownTextArg&) const = default;
};

struct ShownText {
    QString source;
    std::vector<ShownTextArg> args;
    bool operator==(const ShownText&) const = default;

    QString english() const;
    // In the current locale. UI thread only.
    QString translated() const;
};

} // namespace tallisk
