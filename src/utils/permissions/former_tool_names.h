#pragma once

#include <QtCore/QStringList>

namespace tallisk {

// A tool that went by other names before: the user's deny and ask rules written for those names
// still reach it. An allow written for an old name may have meant another tool now, so allows
// see only the tool's name.
class FormerToolNames {
public:
    virtual ~FormerToolNames() = default;
    virtual QStringList formerNames() const = 0;
};

} // namespace tallisk
