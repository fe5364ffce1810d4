#pragma once

#include "services/sync/dodedov_chat/log_option.h"
#include "types/message.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

class LlmJsonClient;
class SessionCostAccumulator;
class SessionStore;

// Name-to-count map that keeps first-seen order.
using CountMap = std::vector<std::pair<QString, qint64>>;
void addCount(CountMap& map, const QString& key, qint64 by = 1);

struct SessionMeta {
    QString sessionId;
    qint64 userMessageCount = 0;
    double durationMinutes = 0;
    std::optional<QString> startTime;
    std::optional<QString> endTime;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    CountMap toolCounts;
    CountMap languages;
    qint64 gitCommits = 0;
    qint64 gitPushes = 0;
    std::optional<QString> projectPath;
    std::optional<QString> summary;
    std::optional<QString> firstPrompt;
    qint64 userInterruptions = 0;
    qint64 toolErrors = 0;
    CountMap toolErrorCategories;
    QList<double> userResponseTimes;
    bool usesTaskAgent = false;
    bool usesMcp = false;
    bool usesWebFetch = false;
    qint64 linesAdded = 0;
    qint64 linesRemoved = 0;
    QStringList filesModified;
    QList<int> messageHours;
    QStringList userMessageTimestamps;

    Json toJson() const;
    // None when the object cannot be read back as a meta record.
    static std::optional<SessionMeta> fromJson(const Json& obj);
};

struct SessionFacets {
    QString sessionId;
    QString underlyingGoal;
    CountMap goalCategories;
    QString outcome = QStringLiteral("unclear_from_transcript");
    CountMap userSatisfactionCounts;
    QString helpfulness = QStringLiteral("unclear");
    QString sessionType = QStringLiteral("quick_question");
    CountMap frictionCounts;
    QString frictionDetail;
    QString primarySuccess = QStringLiteral("none");
    QString briefSummary;

    Json toJson() const;
    static std::optional<SessionFacets> fromJson(const Json& obj);
};

struct AggregatedData {
    qint64 sessions = 0;
    QString firstDate;
    QString lastDate;
    qint64 totalMessages = 0;
    double totalDurationHours = 0;
    qint64 gitCommits = 0;
    qint64 gitPushes = 0;
    CountMap toolCounts;
    CountMap languages;
    CountMap outcomes;
    CountMap sessionTypes;
    CountMap friction;
    qint64 toolErrors = 0;
    CountMap toolErrorCategories;
    qint64 interruptions = 0;
    double avgResponseTime = 0;
    qint64 daysActive = 0;
    double messagesPerDay = 0;
    qint64 sessionsUsingAgent = 0;
    qint64 sessionsUsingMcp = 0;
    qint64 sessionsUsingWeb = 0;
    qint64 linesAdded = 0;
    qint64 linesRemoved = 0;
    qint64 filesModified = 0;
};

struct InsightResults {
    std::optional<Json> atAGlance;
    std::optional<Json> projectAreas;
    std::optional<Json> interactionStyle;
    std::optional<Json> whatWorks;
    std::optional<Json> frictionAnalysis;
    std::optional<Json> suggestions;
    std::optional<Json> onTheHorizon;
};

struct InsightsReport {
    bool hasData = false;
    int sessionCount = 0;
    QString html;
    QString atAGlance;
};

struct JsonCompletionOptions {
    std::shared_ptr<SessionCostAccumulator> cost;
    std::optional<qint64> maxTokens;
    int retries = 2;
};

// What the report reads and asks: the stored conversations, one conversation's messages, and
// one JSON completion of the model (system text, prompt, options).
struct InsightsSources {
    std::function<Task<QList<LogOption>>()> listSessions;
    std::function<Task<QList<MessagePtr>>(QString sessionId)> loadMessages;
    std::function<Task<Json>(QString system, QString prompt, JsonCompletionOptions options)> completeJson;
};

// The usage report over every stored conversation of one user. The caches live under the
// user's own folder so two accounts on one machine never read each other's conversations, and
// extraction, cache files and rendering run on a worker thread.
class InsightsService {
public:
    InsightsService(InsightsSources sources, QString userId, std::shared_ptr<SessionCostAccumulator> cost,
                    QString supportRoot);

    Task<InsightsReport> generate();

    static SessionMeta extractSessionMeta(const LogOption& entry, const QList<MessagePtr>& messages);
    static AggregatedData aggregateData(const QList<SessionMeta>& metas, const std::map<QString, SessionFacets>& facets);
    // Throws std::invalid_argument when an answer has the wrong shape.
    static QString generateHtmlReport(const AggregatedData& data, const InsightResults& results);
    static QString atAGlanceText(const std::optional<Json>& atAGlance);
    static QString dataContext(const AggregatedData& data, const QList<SessionFacets>& facets);
    static QString formatTranscript(const QList<MessagePtr>& messages);
    static std::pair<qint64, qint64> diffLineCounts(const QString& oldText, const QString& newText);
    static QString toolErrorCategory(const QString& content);
    static bool looksLikeToolError(const QString& content);

    QString sessionMetaDir() const;
    QString facetsDir() const;

private:
    Task<std::optional<SessionFacets>> extractFacets(SessionMeta meta, QList<MessagePtr> messages);
    Task<std::optional<Json>> generateSectionInsight(QString prompt, qint64 maxTokens);
    Task<InsightResults> generateParallelInsights(AggregatedData data, QList<SessionFacets> facets);

    InsightsSources sources_;
    QString userId_;
    std::shared_ptr<SessionCostAccumulator> cost_;
    QString supportRoot_;
};

// The /insights answer: runs the report, writes its HTML into the support folder (off the UI
// thread) and gives the Markdown shown in the chat. Once stop is aborted it writes nothing and
// ends with CancelledError.
Task<QString> runInsightsCommand(std::function<Task<InsightsReport>()> generate, QString supportRoot, QDateTime now, AbortSignal stop);

// The report over the conversations of one user's store (its caches kept under that user), its
// questions asked of the client.
// stop ends the report's model calls; each call also ends after kInsightsCallTimeoutMs.
inline constexpr int kInsightsCallTimeoutMs = 2 * 60 * 1000;
Task<InsightsReport> generateInsightsReport(std::shared_ptr<SessionStore> store, std::shared_ptr<LlmJsonClient> client,
                                            std::shared_ptr<SessionCostAccumulator> cost, QString supportRoot, AbortSignal stop);

} // namespace tallisk
