#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace tallisk {

class AbortSignal;
class Clock;

// "WebFetch": fetches one page over HTTPS, turns HTML into Markdown and lets a small model
// answer the prompt from it; answers are kept for 15 minutes per conversation.
class WebFetchTool : public DataOnlyAiTool {
public:
    // The call's signal goes with the prompt: Stop ends the model call too.
    using Summariser = std::function<Task<QString>(QString prompt, std::shared_ptr<AbortSignal> signal)>;
    struct Options {
        Summariser summariser;
        // The environment's client when it has one; otherwise the tool makes its own.
        QNetworkAccessManager* http = nullptr;
        // For the whole call, every move followed included.
        int timeoutMs = 30000;
        const Clock* clock = nullptr;
    };
    static constexpr qint64 bodyLimit = 5242880;
    static constexpr int textLimit = 50000;
    // Moves on the same host followed before the call fails.
    static constexpr int maxRedirects = 10;
    // What the answer cache holds at most; the oldest answers go first.
    static constexpr int cacheEntryLimit = 64;
    static constexpr qint64 cacheByteLimit = 4 << 20;

    explicit WebFetchTool(Options options);
    ~WebFetchTool() override;

    QString name() const override { return QStringLiteral("WebFetch"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Fetch")); }
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> getActivityDescription(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    PermissionDecision checkPermissions(const Json& input) const override;

    static QString userAgent();
    static QString statusTextFromCode(int code);
    static QString makeSecondaryModelPrompt(bool preapproved, const QString& text, const QString& prompt);

protected:
    Task<Json> executeData(Json input) override;

private:
    struct CacheEntry {
        qint64 storedAtMs = 0; // monotonic: setting the wall clock neither keeps nor drops an answer
        quint64 order = 0;     // in the order stored, for dropping the oldest first
        qint64 bytes = 0;
        int code = 0;
        std::optional<QString> codeText;
        QString result;
    };
    QNetworkAccessManager* http();
    qint64 monotonicNowMs() const;
    void remember(const QString& key, CacheEntry entry);

    Options options_;
    std::unique_ptr<QNetworkAccessManager> ownHttp_;
    QHash<QString, CacheEntry> cache_;
    quint64 stored_ = 0;
};

} // namespace tallisk
