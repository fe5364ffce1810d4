#pragma once

#include "services/auth/activation_broker.h"
#include "utils/async/task.h"

#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// Keeps one instance per user profile: the first holds default.lock in the coordination
// folder and serves activation requests; a later one hands its activation over and exits.
class DesktopInstanceStartup {
public:
    bool shouldContinue = true;
    bool admissionEnabled = true;

    // The folder "instance_coordination" of the application support folder.
    static QString coordinationDir();

    static Task<DesktopInstanceStartup> start(QStringList arguments);
    // Installs what an activation does in the running instance (restore and focus the
    // window); does nothing in a second or a "--new-instance" process.
    static void setOnActivate(ActivationBroker::Callback callback);
    // At exit: stops the endpoint and removes endpoint.json when it is still ours.
    static void closeBroker();
    // When the application object goes: the endpoint and the lock, so that a later start in
    // this process is the instance again.
    static void release();

    // The second instance's side: asks the running one to come forward (20 tries).
    // Returns whether it answered "ok".
    static Task<bool> sendActivation(QString coordinationDir);
};

// For the process entry: the start-up check, awaited on the main event loop; gives the exit
// code when this process handed over to a running instance.
Task<std::optional<int>> singleInstanceStartup(QStringList arguments);

} // namespace tallisk
