#pragma once

#include <QtCore/QString>

#include <functional>

namespace tallisk {

// Timing of one agent query at a time, switched on by the "ai_prompt_log" flag; while it is
// off these record nothing and log nothing.
void startQueryProfile();
void queryCheckpoint(const QString& name);
// Writes the report to the debug log.
void logQueryProfileReport();
// The report as logged; "No query profiling checkpoints recorded" without marks.
QString queryProfileReport();
// A monotonic microsecond source in place of the system's.
void setQueryProfilerClock(std::function<qint64()> nowUs);

} // namespace tallisk
