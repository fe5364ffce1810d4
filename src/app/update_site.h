#pragma once

#include <QtCore/QString>

namespace tallisk {

// The update site's download folder, "https://<host>/downloads", for the host the build names;
// empty (no update offered) when it names none.
QString updateDownloadBase();
// The same for a given host ("name" or "name:port"); empty unless it is a plain host.
QString updateDownloadBaseFor(const QString& host);

} // namespace tallisk
