#pragma once

#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Checks of the crash files the runner leaves in the journal folder. Nothing of such a file
// is trusted: each check rebuilds the exported form from the parsed source or throws a parse
// Error naming what was wrong. Pure functions of the bytes, except the pending count.
class DiagnosticNativeCrash {
public:
    static constexpr qint64 maxDumpBytes = 33554432;
    static constexpr qint64 maxDumpTotalBytes = 67108864;

    static Json validateCaptureStatus(const QByteArray& bytes);
    static Json validateCrashMetadata(const QString& fileName, const QByteArray& bytes);
    static bool isNativeHex(const Json& value);
    static bool isValidMinidump(const QByteArray& bytes);
    // ".dmp" files still in "pending" of the capture folder; 0 when that folder is absent, none
    // when the capture folder is unknown or "pending" is not a plain folder.
    static std::optional<int> pendingDumpCount(const QString& captureFolder);

    // A date-time text re-written as UTC ISO-8601; none for anything else.
    static std::optional<QString> safeTime(const Json& value);
    static bool isUnsigned32(const Json& value);
};

} // namespace tallisk
