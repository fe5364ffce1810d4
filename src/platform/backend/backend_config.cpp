#include "platform/backend/backend_config.h"

#include <QtCore/QProcessEnvironment>

namespace tallisk {

QString BackendConfig::defaultUrl()
{
    return QStringLiteral("http://127.0.0.1:54321");
}

BackendConfig BackendConfig::fromEnvironment()
{
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    BackendConfig c;
    c.url = env.value(QStringLiteral("TALLISK_BACKEND_URL"), defaultUrl());
    while (c.url.endsWith(QLatin1Char('/')))
        c.url.chop(1);
    // The anon key is a setting of the deployment, never built in.
    c.anonKey = env.value(QStringLiteral("TALLISK_BACKEND_ANON_KEY"));
    return c;
}

} // namespace tallisk
