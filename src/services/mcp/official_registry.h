#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <optional>

namespace tallisk {

// The set of remote MCP server URLs that the model vendor's public registry lists, loaded once
// per process for the "official" badge of the settings page.
Task<void> ensureOfficialRegistryLoaded();
bool isOfficialMcpUrl(const QString& url);
std::optional<QString> normalizeRegistryUrl(const QString& url);

// Where the registry is asked (scheme, host and port); the vendor's API host unless set.
void setOfficialRegistryBaseUrl(const QUrl& base);
// Forgets a loaded set, so a test starts from a fresh process state.
void resetOfficialRegistryForTests();

} // namespace tallisk
