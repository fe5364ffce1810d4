#include "main.h"

#include <QtWidgets/QMainWindow>

namespace tallisk {

const char* appVersion() noexcept
{
    return TALLISK_VERSION;
}

std::optional<int> appMain(const QStringList& arguments, QMainWindow& window)
{
    Q_UNUSED(arguments);
    window.setWindowTitle(QStringLiteral("Tallisk"));
    window.resize(1280, 800);
    window.show();
    return std::nullopt;
}

void appShutdown()
{
}

} // namespace tallisk
