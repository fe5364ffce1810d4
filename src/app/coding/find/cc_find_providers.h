#pragma once

#include "services/search/find_where.h"
#include "services/search/ripgrep_text_search.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

#include <memory>
#include <optional>

class QTimer;

namespace tallisk {

class StateContainer;

enum class FindStatus { idle, searching, done };

// What one rendering of the results tab shows. Two snapshots are equal when their revisions are.
struct FindResultsSnapshot {
    QString header;
    std::optional<QString> whereLine;
    QList<FileMatches> files;
    std::optional<QString> footer;
    std::optional<QString> baseDir;
    int revision = 0;
    bool operator==(const FindResultsSnapshot& o) const { return revision == o.revision; }
};

struct FindState {
    bool visible = false;
    int focusTick = 0;
    QString query;
    QString where;
    QString replace;
    bool isRegex = false;
    bool caseSensitive = false;
    bool wholeWord = false;
    bool showContext = true;
    FindStatus status = FindStatus::idle;
    std::optional<TextSearchSummary> summary;
    std::optional<FindResultsSnapshot> results;
    // While a replace runs: the files it has gone through of those it will.
    std::optional<std::pair<int, int>> replaceProgress;
    bool operator==(const FindState&) const = default;
};

struct ReplaceReport {
    int filesChanged = 0;
    int matchesReplaced = 0;
    QHash<QString, QString> skipped; // path -> reason
    QHash<QString, QString> failed;
    // Files a Stop left untouched.
    int notReached = 0;
};

// Find in files: the bar's fields and toggles, the running search, its streamed results and the
// replace run. One per account.
class FindController : public Notifier<FindState> {
public:
    static constexpr int kFlushMs = 120;
    static constexpr int kHistoryMax = 12;
    static constexpr int kResultLimit = 20000;

    explicit FindController(StateContainer* container);
    ~FindController() override;

    void show();
    void hide();
    void setQuery(const QString& text);
    void setWhere(const QString& text);
    void setReplace(const QString& text);
    void toggleRegex();
    void toggleCaseSensitive();
    void toggleWholeWord();
    void toggleShowContext();

    // The summary of the search it ran; none when none was started (also while a replace runs,
    // since its results are what the replace works through).
    Task<std::optional<TextSearchSummary>> search();
    // Stops the running search, or the running replace before its next file.
    void cancel();
    void publishExternal(QList<FileMatches> files, QString header);
    // Files whose path names one in skipPaths (however spelled) are left alone. None while another
    // replace runs: a second run would search the text the first has written.
    Task<std::optional<ReplaceReport>> replaceInResults(QSet<QString> skipPaths);
    // Open text tabs with unsaved changes whose file is among the results, in tab order.
    QStringList dirtyOpenFilesInResults() const;
    bool hasDirtyTab(const QString& path) const;

    const QStringList& queryHistory() const { return queryHistory_; }
    const QStringList& whereHistory() const { return whereHistory_; }
    const QStringList& replaceHistory() const { return replaceHistory_; }

    // The ripgrep executable; the process's resolved one unless a test sets another.
    void setExecutableForTests(std::optional<QString> path) { executableOverride_ = std::move(path); }

private:
    std::optional<QString> executable() const;
    FindResultsSnapshot snapshot(std::optional<QString> footer);
    void publishError(const QString& message);
    void openResultsTab();
    void scheduleFlush(quint64 generation, std::function<QString()> footer);
    void update(const std::function<void(FindState&)>& change);

    StateContainer* container_;
    std::shared_ptr<TextSearchSession> activeSearch_;
    quint64 generation_ = 0;
    int revision_ = 0;
    QTimer* flushTimer_ = nullptr;
    std::function<QString()> flushFooter_;
    quint64 flushGeneration_ = 0;
    bool disposed_ = false;
    bool stopReplace_ = false;
    QList<FileMatches> files_;
    QString header_;
    std::optional<QString> whereLine_;
    std::optional<QString> baseDir_;
    QStringList queryHistory_, whereHistory_, replaceHistory_;
    std::optional<std::optional<QString>> executableOverride_;
    TaskScope scope_;
};

extern const Provider<FindController> findProvider;

// " (regex, case sensitive, whole word)" with the flags that are on; empty with none.
QString describeFindFlags(bool caseSensitive, bool isRegex, bool wholeWord);
QString describeSummary(const TextSearchSummary& summary);
// "1 match" / "3 matches", "1 file" / "2 files", in the screen's language.
QString findMatchCount(int n);
QString findFileCount(int n);
// "Replaced 3 matches in 2 files".
QString replacedText(int matches, int files);
// One line per file not replaced, its path under baseDir and why; the first shownAtMost of them.
QString notReplacedText(const ReplaceReport& report, const QString& baseDir, int shownAtMost = 10);

} // namespace tallisk
