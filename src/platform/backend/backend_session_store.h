#pragma once

#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtCore/QString>

namespace tallisk {

class BackendAuth;
class SecureStore;

// Keeps the signed-in session in the secure store so that a restart stays signed in: every
// new, refreshed or updated session is saved, a sign-out removes it.
class BackendSessionStore : public QObject {
    Q_OBJECT
public:
    // Neither auth nor secrets is owned; both must outlive this object.
    BackendSessionStore(BackendAuth* auth, SecureStore* secrets, QObject* parent = nullptr);

    // Puts the kept session back into auth (which refreshes it when due). False when none is
    // kept or the store cannot be read; an unusable entry is removed.
    Task<bool> restore();
    // Waits until the saves and removals started so far are done.
    Task<void> flush();

    static const QString kKey;

private:
    void onAuthStateChanged(int event);

    BackendAuth* auth_;
    SecureStore* secrets_;
    bool restoring_ = false;
};

} // namespace tallisk
