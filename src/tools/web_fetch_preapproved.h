#pragma once

#include <QtCore/QString>

namespace tallisk {

// Documentation sites the web fetch tool may read without asking. Exact, case-sensitive
// comparison: the host as parsed (lower case) and the URL's path.
bool isPreapprovedWebFetchHost(const QString& host, const QString& path);

} // namespace tallisk
