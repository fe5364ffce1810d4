#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <optional>

namespace tallisk {

// Why a location was recorded; the order routes it (user: the all stack only; navigation and
// jump: also the navigation stack; edit: also the edits stack).
enum class NavigationReason { user, navigation, jump, edit };
enum class GoFilter { none, edits, navigation };
enum class SelectionRelation { identical, similar, different };

QString navigationReasonName(NavigationReason reason);

// 1-based, as the code editor reports them; a caret starts where it ends.
struct EditorNavSelection {
    int startLineNumber = 1;
    int startColumn = 1;
    int endLineNumber = 1;
    int endColumn = 1;
    bool operator==(const EditorNavSelection&) const = default;
    static EditorNavSelection caret(int line, int column) { return {line, column, line, column}; }
    // Lines 10 or more apart are different; columns only tell identical ones apart.
    SelectionRelation relationTo(const EditorNavSelection& other) const;
    QString text() const; // "12:5-12:5"
};

struct EditorNavigationEntry {
    QString editorId; // the tab that showed it, or the path when none did
    QString filePath;
    std::optional<EditorNavSelection> selection;
    bool operator==(const EditorNavigationEntry&) const = default;
    EditorNavigationEntry copyWith(const QString& newPath) const { return {editorId, newPath, selection}; }
    QString text() const; // "Entry(/a.ts 12:5-12:5)"
};

// At most 50 entries, oldest first, with a cursor; paths compare as plain text.
class EditorNavigationStack {
public:
    static constexpr int kLimit = 50;

    QList<EditorNavigationEntry> entries() const { return entries_; }
    bool isNotEmpty() const { return !entries_.isEmpty(); }
    int index() const { return index_; }
    bool navigating() const { return navigating_; }
    const EditorNavigationEntry* current() const;

    void addOrReplace(const EditorNavigationEntry& entry, std::optional<bool> replace = std::nullopt);
    bool shouldReplace(const EditorNavigationEntry& entry) const;
    bool justifiesNewNavigationEntry(const EditorNavigationEntry& entry, NavigationReason reason) const;
    // Runs step with navigating set; the earlier value comes back even when step throws.
    void navigate(const std::function<void()>& step);
    std::optional<EditorNavigationEntry> goBack();
    std::optional<EditorNavigationEntry> goForward();
    std::optional<EditorNavigationEntry> goLast();
    void movePath(const QString& from, const QString& to);
    void clear();

private:
    QList<EditorNavigationEntry> entries_;
    int index_ = -1;
    bool navigating_ = false;
};

class EditorNavigationStacks {
public:
    EditorNavigationStacks();

    void add(const EditorNavigationEntry& entry, NavigationReason reason);
    bool canGoBack() const;
    bool canGoForward() const;
    void movePath(const QString& from, const QString& to);
    void clear();
    EditorNavigationStack& stack(GoFilter filter) { return stacks_.at(filter); }
    const EditorNavigationStack& stack(GoFilter filter) const { return stacks_.at(filter); }

private:
    std::map<GoFilter, EditorNavigationStack> stacks_;
};

} // namespace tallisk
