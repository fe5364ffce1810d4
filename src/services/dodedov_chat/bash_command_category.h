#pragma once

#include <QtCore/QString>

namespace tallisk {

// What a shell command does as far as the chat's tool rows care; all false for anything the
// tables do not know.
struct BashCommandCategory {
    bool search = false;
    bool read = false;
    bool list = false;
    bool operator==(const BashCommandCategory&) const = default;
};

BashCommandCategory categorizeBashCommand(const QString& command);

} // namespace tallisk
