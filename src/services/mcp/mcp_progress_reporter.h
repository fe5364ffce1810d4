#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// One running MCP tool call as the chat card draws it.
struct McpToolProgress {
    QDateTime startedAt;
    std::optional<double> progress;
    std::optional<double> total;
    std::optional<QString> message;
    bool cancelRequested = false;

    // progress / total within 0..1; none without a positive total.
    std::optional<double> ratio() const;
    // A value left out (or none) keeps the old one.
    McpToolProgress copyWith(std::optional<double> progress = std::nullopt, std::optional<double> total = std::nullopt,
                             std::optional<QString> message = std::nullopt,
                             std::optional<bool> cancelRequested = std::nullopt) const;

    bool operator==(const McpToolProgress&) const = default;
};

// Running MCP calls by tool use id: the tool feeds the server's progress in, the chat card
// watches and asks to cancel. A change touches only its call's entry (a state handed out before
// keeps what it held) and says which call changed.
class McpProgressReporter : public QObject {
    Q_OBJECT
public:
    using State = QMap<QString, McpToolProgress>;

    explicit McpProgressReporter(QObject* parent = nullptr);

    const State& state() const noexcept { return state_; }
    std::optional<McpToolProgress> entry(const QString& toolUseId) const;

    void start(const QString& toolUseId);
    void report(const QString& toolUseId, std::optional<QString> message, std::optional<double> progress,
                std::optional<double> total);
    void registerCancel(const QString& toolUseId, std::function<void()> action);
    void cancel(const QString& toolUseId);
    void clear(const QString& toolUseId);

Q_SIGNALS:
    void changed();
    // After changed(), for the one call whose entry changed.
    void entryChanged(const QString& toolUseId);

private:
    void publish(const QString& toolUseId);

    State state_;
    QHash<QString, std::function<void()>> cancels_;
};

} // namespace tallisk
