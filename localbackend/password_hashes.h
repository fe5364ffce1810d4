#pragma once

#include <QtCore/QString>

namespace tallisk::localbackend {

// Hashing and checking a password each cost the server tens of milliseconds. Only the
// backend's hashing pool makes one of these and hands it to the work it runs, so no hash can
// run on the thread that serves everyone.
class PasswordHashes {
public:
    QString hash(const QString& password, int rounds) const;
    bool matches(const QString& password, const QString& stored) const;

private:
    PasswordHashes() = default;
    friend class LocalBackend;
};

} // namespace tallisk::localbackend
