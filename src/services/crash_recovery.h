#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

class PreferenceStore;

// Crash markers in the preferences: the last session started and whether its process ended
// cleanly. Preference failures reach the callers.
class CrashRecovery {
public:
    // The process preferences unless set.
    static void setPreferences(PreferenceStore* store);

    static Task<void> markSessionStart(QString sessionId, std::optional<QString> userId);
    // Written by the quit sequence; the next start then finds no crash.
    static Task<void> markCleanExit();
    // The last session's id when it was started and its process never marked a clean exit.
    static Task<std::optional<QString>> detectCrash();
    static Task<std::optional<QString>> getLastSessionId();
    static Task<std::optional<QString>> getLastUserId();

    // The crash check of the previous process, made once before this process marks its first
    // session: later sessions of this process are running, not crashed. Later calls give none.
    static Task<std::optional<QString>> takePreviousCrash();
    static void resetForTests();
};

} // namespace tallisk
