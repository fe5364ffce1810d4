#pragma once

#include "app/coding/browser/cc_browser_bookmark_menu.h"

#include <QtCore/QDateTime>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <atomic>
#include <memory>
#include <tuple>
#include <vector>

class QLabel;
class QTimer;

namespace tallisk {

class AppDialogRoute;
class AppRowListModel;
class AppRowListView;
class AppSelect;
class AppTextField;
class BrowserLibraryController;
class StateContainer;

enum class BrowserLibrarySection { bookmarks, history };

// Where bookmark files come from and go to; the system's file dialogs unless replaced.
class BrowserBookmarkFilePicker {
public:
    virtual ~BrowserBookmarkFilePicker() = default;
    // One existing file; none when cancelled.
    virtual Task<std::optional<QString>> openFile(QWidget* context) = 0;
    // A target path; none when cancelled.
    virtual Task<std::optional<QString>> saveFile(QWidget* context, QString suggestedName) = 0;
};
void setBrowserBookmarkFilePicker(std::shared_ptr<BrowserBookmarkFilePicker> picker);

// Reads and parses a bookmark file (runs on a worker): at most 20 MiB of UTF-8.
std::vector<BrowserBookmark> readBrowserBookmarkFile(const QString& path, const std::atomic<bool>* cancelled = nullptr);

// "2025-03-07 09:05  https://…": the visit in local time, then the address.
QString browserHistorySubtitle(const BrowserHistoryEntry& entry);

// The bookmark manager and history browser: a section select, a search field, the section's
// header and list. Whoever opens it decides what opening an address means.
class CcBrowserLibraryView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHistoryPage = 100;

    CcBrowserLibraryView(StateContainer& container, BrowserLibrarySection section, BrowserUrlOpener onOpen, QWidget* parent = nullptr);
    ~CcBrowserLibraryView() override;

    BrowserLibrarySection section() const { return section_; }
    void setSection(BrowserLibrarySection section);
    const std::optional<QString>& folderId() const { return folderId_; }
    void openFolder(const std::optional<QString>& id);
    void goBack();
    const QString& query() const { return query_; }
    AppTextField* searchField() const { return search_; }
    AppSelect* sectionSelect() const { return sectionSelect_; }
    // The path in the header of the bookmarks section.
    QString headerPath() const;
    const std::vector<BrowserHistoryEntry>& historyEntries() const { return historyEntries_; }
    bool historyLoading() const { return historyLoading_; }
    bool historyHasMore() const { return historyHasMore_; }
    const std::optional<QString>& historyError() const { return historyError_; }
    // The list of the shown section; its rows are painted from the model, never widgets.
    AppRowListView* listView() const;

    // Calls the opener, then closes the dialog.
    void open(const QString& url);
    Task<void> loadHistory(bool more = false, bool preserveRange = false);
    Task<void> clearHistory();
    Task<void> importBookmarks();
    Task<void> exportBookmarks();
    // Ends every running history load; the view is going.
    void invalidate();

Q_SIGNALS:
    void openRequested();
    void historyLoaded();

private:
    void searchChanged(const QString& text);
    void rebuild();
    void rebuildHeader();
    QWidget* buildBookmarks(bool inPlace);
    QWidget* buildHistory(bool inPlace);
    void historyMenu(const BrowserHistoryEntry& entry, QPoint global, QPointer<QWidget> row);
    void bookmarkActivated(const QString& id);
    void bookmarkMenu(const QString* id, QPoint global);
    void bookmarksListed();
    void headerMenu(const QVariant& value);
    bool controllerGone() const;

    StateContainer& container_;
    BrowserUrlOpener onOpen_;
    BrowserLibrarySection section_;
    QPointer<BrowserLibraryController> controller_;
    std::optional<QString> folderId_;
    // The parent of the shown folder as the last rebuild saw it.
    std::optional<std::optional<QString>> shownParent_;
    QString query_;
    AppSelect* sectionSelect_ = nullptr;
    AppTextField* search_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* body_ = nullptr;
    std::vector<BrowserHistoryEntry> historyEntries_;
    bool historyLoading_ = false;
    bool historyHasMore_ = false;
    std::optional<QString> historyError_;
    int historyGeneration_ = 0;
    QTimer* searchDebounce_ = nullptr;
    AppRowListModel* bookmarkRows_ = nullptr;
    AppRowListView* bookmarkList_ = nullptr;
    AppRowListModel* historyRows_ = nullptr;
    AppRowListView* historyList_ = nullptr;
    // What the last rebuild listed.
    std::optional<std::tuple<BrowserLibrarySection, QString, std::optional<QString>>> listed_;
    bool closed_ = false;
};

// The range of history the clear history dialog deletes.
class CcBrowserClearHistoryView : public QWidget {
    Q_OBJECT
public:
    explicit CcBrowserClearHistoryView(QWidget* parent = nullptr);
    int hours() const { return hours_; }
    AppSelect* rangeSelect() const { return select_; }
    // Everything visited at or after this is deleted; the epoch for all time.
    QDateTime startTime() const;

private:
    AppSelect* select_ = nullptr;
    int hours_ = 0;
};

// Shows the library over the window of context; closes itself when the account changes.
AppDialogRoute* openBrowserLibrary(QWidget* context, StateContainer& container, BrowserUrlOpener onOpen,
                                   BrowserLibrarySection section = BrowserLibrarySection::bookmarks);
// The same, completing when it closes.
Task<void> showBrowserLibrary(QWidget* context, StateContainer& container, BrowserUrlOpener onOpen,
                              BrowserLibrarySection section = BrowserLibrarySection::bookmarks);
// Asks for a range; closes with the start time, or nothing when cancelled.
AppDialogRoute* openBrowserClearHistory(QWidget* context);

} // namespace tallisk
