#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Stand-in for the shell subsystem's process environment until it lands: the parent
// environment (the application's by default) with the overlay and then the explicit entries
// laid over it, every name once regardless of letter case. No work-environment overlay exists
// yet, so the default overlay is empty.
struct ProcessEnvironmentOptions {
    std::optional<QMap<QString, QString>> parentEnvironment;
    std::optional<QMap<QString, QString>> overlay;
    QMap<QString, QString> explicitEnvironment;
};

QMap<QString, QString> buildProcessEnvironment(const ProcessEnvironmentOptions& options = {});

} // namespace tallisk
