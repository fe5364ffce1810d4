#pragma once

#include <QtCore/QString>

namespace tallisk {

class SessionCostAccumulator;
struct ContextUsageData;

// Texts of the local built-in commands.

// 12345 gives "12,345".
QString formatTokens(qint64 tokens);
QString formatContextAsMarkdown(const ContextUsageData& data);
// "$1.50" above half a dollar, "$0.0123" below.
QString formatCostText(double usd);
// Milliseconds as "0s", "59s", "1m 1s", "1h 0m 0s", "1d 1h 0m".
QString formatDurationText(double ms);
// Up to 999 as is, then "1.2k", "1.5m" and so on.
QString formatCompactCount(qint64 n);
QString formatCostReport(const SessionCostAccumulator& cost);
// The notes of a release-notes file, or "No release notes available." for anything unreadable.
QString releaseNotesText(const QString& path);

} // namespace tallisk
