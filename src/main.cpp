#include "main.h"

#include "platform/backend/backend_client.h"

#include <QtWidgets/QMainWindow>

#include <cstdio>

namespace tallisk {

const char* appVersion() noexcept
{
    return TALLISK_VERSION;
}

std::optional<int> appMain(const QStringList& arguments, QMainWindow& window)
{
    Q_UNUSED(arguments);
    // The process-wide backend client; it starts signed out.
    auto* backend = new BackendClient(BackendConfig::fromEnvironment(), &window);
    backend->setObjectName(QStringLiteral("backendClient"));
    std::fprintf(stderr, "[init] backend %s\n", qPrintable(backend->config().url));
    window.setWindowTitle(QStringLiteral("Tallisk"));
    window.resize(1280, 800);
    window.show();
    return std::nullopt;
}

void appShutdown()
{
}

} // namespace tallisk
