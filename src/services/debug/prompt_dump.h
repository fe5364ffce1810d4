#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>

namespace tallisk {

// A local debugging aid: every prompt about to go to a model, unredacted and readable, one file
// each in the user's folder under "qv_prompt_logs". Written only while the "ai_prompt_log" flag
// is on; the folder keeps at most the newest 200 dumps and none older than 7 days. Never part
// of an export.
class PromptDump {
public:
    PromptDump() = delete;

    static constexpr int keptFiles = 200;
    static constexpr int retentionDays = 7;

    // Whether the flag is on for a user; read at every dump, before the file is written. Until
    // the composition root sets it, nothing is written.
    using FlagReader = std::function<bool(const QString& userId)>;
    static void setFlagReader(FlagReader reader);

    // Writes one dump (an empty user id writes to "user_anon") and prunes the folder. The task
    // ends when the file is written or the attempt failed; it never fails, and a caller may
    // drop it to go on without waiting. Encoding and file work run on a worker.
    static Task<void> dump(Json record, QString userId);
};

} // namespace tallisk
