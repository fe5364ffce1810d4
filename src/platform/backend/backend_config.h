#pragma once

#include <QtCore/QString>

namespace tallisk {

// Where the hosted backend client connects. TALLISK_BACKEND_URL and TALLISK_BACKEND_ANON_KEY
// override the embedded defaults (scripts/run points them at the local backend).
struct BackendConfig {
    QString url;
    QString anonKey;

    static BackendConfig fromEnvironment();
    static QString defaultUrl();
};

} // namespace tallisk
