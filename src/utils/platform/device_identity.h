#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

namespace tallisk {

// How this computer names itself in shared memory notes and the model's runtime context.
struct DeviceIdentity {
    QString displayName;
    QString shortId;
    QString platform;
    bool operator==(const DeviceIdentity&) const = default;

    QString label() const { return displayName + QStringLiteral(" (id ") + shortId + QLatin1Char(')'); }
    QString runtimeLine() const { return label() + QStringLiteral(", ") + platform; }
    // The first 8 characters, lower-cased.
    static QString shortIdOf(const QString& deviceId);
    // Parentheses and line breaks become blanks; runs of white space one blank; trimmed.
    static QString sanitizeName(const QString& name);
};

// The computer name, else the host name, else "windows"; cleaned.
Task<QString> resolveDeviceDisplayName();

} // namespace tallisk
