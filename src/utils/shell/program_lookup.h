#pragma once

#include <QtCore/QString>

namespace tallisk {

// The program a child runs, found as the child would find it: a name with a folder is taken as
// it is (a relative one against the child's working folder), a bare name is looked up on the
// PATH the child is given and nowhere else; empty when that PATH does not hold it.
QString programOnChildPath(const QString& program, const QString& childPath, const QString& workingFolder);

} // namespace tallisk
