#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A change a permission decision judged: the file as the call names it (absolute) and the file
// that name led to, every link on the way followed. The change is made there or not at all.
struct JudgedWrite {
    QString path;
    QString target;
    bool operator==(const JudgedWrite&) const = default;
};

// Whether path still leads to target, links followed as the decision followed them. Blocking.
bool stillLeadsTo(const QString& path, const QString& target);

} // namespace tallisk
