#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"
#include "app/coding/navigation/cc_editor_navigation_history.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <chrono>
#include <optional>

namespace tallisk {

class AppScopedContextKeysNotifier;

class Clock;
class StateContainer;

struct EditorNavigationState {
    bool canGoBack = false;
    bool canGoForward = false;
    int revision = 0; // raised on every publish, so every publish is news
    bool operator==(const EditorNavigationState&) const = default;
};

// The workspace's back and forward history. Opening an entry changes the tabs, the pending
// reveal and the caret; those echoes are recognised by path and time and not recorded again.
class EditorNavigationNotifier : public Notifier<EditorNavigationState> {
public:
    static constexpr qint64 kOpenTabEchoMs = 2000;
    static constexpr qint64 kOpenFileEchoMs = 5000;

    explicit EditorNavigationNotifier(StateContainer* container);

    void record(const QString& filePath, NavigationReason reason, std::optional<EditorNavSelection> selection, const QString& editorId);
    // With the id of the open tab of that path, or the path itself when none is open.
    void recordPath(const QString& filePath, NavigationReason reason, std::optional<EditorNavSelection> selection = std::nullopt);
    std::optional<EditorNavigationEntry> goBack();
    std::optional<EditorNavigationEntry> goForward();
    std::optional<EditorNavigationEntry> goLastEditLocation();
    bool isEchoOfNavigation(const QString& path, bool clearOnMatch = true, std::optional<int> line = std::nullopt);
    void clear();

    EditorNavigationStacks& stacks() { return stacks_; }
    void publish();

private:
    std::optional<EditorNavigationEntry> step(bool back);
    void openEntry(const EditorNavigationEntry& entry);
    void markEcho(const QString& path, qint64 windowMs, std::optional<int> line);
    void clearEcho();
    const Clock& clock() const;

    StateContainer* container_;
    EditorNavigationStacks stacks_;
    std::optional<QString> echoPath_;
    std::optional<int> echoLine_;
    std::optional<qint64> echoAt_;
    qint64 echoWindowMs_ = kOpenTabEchoMs;
};

extern const Provider<EditorNavigationNotifier> editorNavigationProvider;

struct EditorCursorSample {
    QString filePath;
    EditorNavSelection selection;
    NavigationReason reason = NavigationReason::user;
    bool operator==(const EditorCursorSample&) const = default;
};

// The text editor's caret and selection changes, with why they happened.
class EditorCursorNotifier : public Notifier<std::optional<EditorCursorSample>> {
public:
    void report(const QString& filePath, NavigationReason reason, const EditorNavSelection& selection);
};

extern const Provider<EditorCursorNotifier> editorCursorProvider;

// Within 400 ms of a programmatic reveal a caret move is the reveal's; within 400 ms of an edit
// it is typing; otherwise the user's.
NavigationReason classifyCursorChange(std::chrono::milliseconds sinceLastEdit, std::chrono::milliseconds sinceLastReveal);

// Invisible: records tab activations, reveals and caret samples into the history, and mirrors
// "canNavigateBack" and "canNavigateForward" into the scoped context keys while it lives.
class CcEditorNavigationRecorder : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kParkedRevealMs = 3000;

    CcEditorNavigationRecorder(StateContainer& container, QWidget* parent = nullptr);
    ~CcEditorNavigationRecorder() override;

    QSize sizeHint() const override { return {0, 0}; }

private:
    void onTabsChanged(const std::optional<OpenTabsState>& previous, const OpenTabsState& next);
    void onReveal(const std::optional<PendingReveal>& reveal);
    void onCursor(const std::optional<EditorCursorSample>& sample);
    void onNavigationState(const EditorNavigationState& state);
    void setKeys(const std::optional<EditorNavigationState>& state);

    struct ParkedReveal {
        qint64 at = 0;
        QString path;
        EditorNavSelection selection;
    };

    StateContainer& container_;
    QPointer<AppScopedContextKeysNotifier> keys_;
    std::optional<OpenTabsState> lastTabs_;
    std::optional<QString> lastActivePath_;
    QSet<QString> knownPaths_;
    std::optional<ParkedReveal> pendingReveal_;
};

} // namespace tallisk
