#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

class PreferenceStore;

// Crash markers in each account's preferences: the account's last session started and whether
// its process ended cleanly; the machine keeps which account started the last session.
// Preference failures reach the callers.
class CrashRecovery {
public:
    // The process preferences unless set.
    static void setPreferences(PreferenceStore* store);

    static Task<void> markSessionStart(QString sessionId, std::optional<QString> userId);
    // Written by the quit sequence; the next start then finds no crash.
    static Task<void> markCleanExit();
    // userId's last session when it was started and its process never marked a clean exit;
    // another account's crash is never given.
    static Task<std::optional<QString>> detectCrash(std::optional<QString> userId);
    // The last session on this machine, of the account getLastUserId names.
    static Task<std::optional<QString>> getLastSessionId();
    static Task<std::optional<QString>> getLastUserId();

    // The crash check of the previous process, made once before this process marks its first
    // session: later sessions of this process are running, not crashed. Later calls give none.
    static Task<std::optional<QString>> takePreviousCrash(std::optional<QString> userId);
    static void resetForTests();
};

} // namespace tallisk
