#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

namespace tallisk {

// The machines a consolidation run heard from: lower-case short device ids and OS names. The
// run's digest fills it before its agent writes; that run's write guard reads it.
struct DreamEvidence {
    QSet<QString> deviceIds;
    QSet<QString> osNames;
};

} // namespace tallisk
