#pragma once

#include <QtCore/QString>
#include <QtCore/QStringView>

namespace tallisk {

// A random (version 4) UUID as 36 lower-case characters, e.g.
// "3f2b8c1e-9a4d-4e7f-b2c6-1d0e5a9f8b7c"; drawn from the system's cryptographic source.
QString newUuidV4();

// True for the canonical 8-4-4-4-12 hexadecimal form, in either case.
bool isUuid(QStringView text);

} // namespace tallisk
