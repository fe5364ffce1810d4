#pragma once

#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class Clock;
class StateContainer;

// A request to show a file (at a line and column) or a web page in the coding workspace.
// Exactly one of path and url is set.
struct OpenInEditorEvent {
    std::optional<QString> path;
    std::optional<QString> url;
    std::optional<int> line; // below 1: no reveal
    std::optional<int> column;
    std::optional<bool> pinned;
    bool operator==(const OpenInEditorEvent&) const = default;
};

// The process's one-listener bus of open requests: a request made while no coding panel
// listens waits (only the last) and is delivered once one registers.
class EditorOpenNotifier {
public:
    using Handler = std::function<void(const OpenInEditorEvent&)>;
    static EditorOpenNotifier& instance();

    // Replaces any earlier handler; a waiting request follows on the next turn, not during the call.
    // The token unregisters exactly this handler.
    quint64 registerHandler(Handler handler);
    // With a token: only while that handler is still the one registered.
    void unregister(std::optional<quint64> token = std::nullopt);
    void notify(const OpenInEditorEvent& event);

    bool hasHandler() const { return bool(handler_); }
    const std::optional<OpenInEditorEvent>& pending() const { return pending_; }

private:
    Handler handler_;
    std::optional<OpenInEditorEvent> pending_;
    quint64 token_ = 0;
};

// A line and column to show once the file's tab is active; stale after 8 s.
struct PendingReveal {
    static constexpr qint64 kLifetimeMs = 8000;
    QString path;
    int line = 1;
    std::optional<int> column;
    QDateTime createdAt;
    bool isStale(const Clock& clock) const;
    bool operator==(const PendingReveal&) const = default;
};

class PendingRevealNotifier : public Notifier<std::optional<PendingReveal>> {
public:
    void clear() { set(std::nullopt); }
};

extern const Provider<PendingRevealNotifier> pendingRevealProvider;

// Opens the coding panel when it is closed, then sends the request.
void openFileInEditor(StateContainer& container, const QString& path, std::optional<int> line = std::nullopt,
                      std::optional<int> column = std::nullopt, std::optional<bool> pinned = std::nullopt);
void openUrlInEditor(StateContainer& container, const QString& url);

// What the coding panel does with a request: a web tab for a URL; for a path that exists, the
// resolved tab (an open one reused when no line is asked for) and, for a text tab, the reveal.
void applyOpenInEditorEvent(StateContainer& container, const OpenInEditorEvent& event);

} // namespace tallisk
