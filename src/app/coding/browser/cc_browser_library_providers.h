#pragma once

#include "services/browser/browser_library.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class BrowserDownloadService;
class BrowserLibraryRepository;
class StateContainer;
struct TabItem;

// Grows by one with every history change of the account, so history views reload.
class BrowserHistoryRevision : public Notifier<int> {
public:
    // Gives the value before the change.
    int advance();
};

// The account's current bookmark snapshot, and the one way bookmarks and history change.
class BrowserLibraryController : public AsyncNotifier<BrowserLibrarySnapshot> {
public:
    using Action = std::function<Task<void>(BrowserLibraryRepository&)>;

    BrowserLibraryController(std::shared_ptr<BrowserLibraryRepository> repository, std::function<void()> historyChanged);
    ~BrowserLibraryController() override;

    const std::shared_ptr<BrowserLibraryRepository>& repository() const { return repository_; }
    bool isDisposed() const { return disposed_; }

    // The previous value stays visible until the new one arrives; the last started wins.
    Task<void> reload();
    // Bookmark and preference changes; reloads afterwards. Signed out: "Sign in to manage bookmarks.".
    Task<void> mutate(Action action);
    // History changes; advances the revision afterwards.
    Task<void> mutateHistory(Action action);
    void dispose();

private:
    std::shared_ptr<BrowserLibraryRepository> repository_;
    std::function<void()> historyChanged_;
    bool disposed_ = false;
    int generation_ = 0;
    TaskScope scope_;
};

// The newest eight visits, read once per history revision.
class BrowserRecentHistory : public AsyncNotifier<std::vector<BrowserHistoryEntry>> {
public:
    explicit BrowserRecentHistory(std::shared_ptr<BrowserLibraryRepository> repository);
    ~BrowserRecentHistory() override;

private:
    TaskScope scope_;
};

// A pending copy or cut in the bookmark tree; only the account it was taken from can paste it.
struct BrowserBookmarkClipboard {
    std::shared_ptr<BrowserLibraryRepository> repository;
    QString bookmarkId;
    bool cut = false;
    bool operator==(const BrowserBookmarkClipboard&) const = default;
};

// Null while nobody is signed in.
extern const Provider<std::shared_ptr<BrowserLibraryRepository>> browserLibraryRepositoryProvider;
extern const Provider<BrowserHistoryRevision> browserHistoryRevisionProvider;
extern const Provider<BrowserLibraryController> browserLibraryProvider;
extern const Provider<BrowserRecentHistory> browserRecentHistoryProvider;
extern const Provider<Notifier<std::optional<BrowserBookmarkClipboard>>> browserBookmarkClipboardProvider;
// Null while nobody is signed in; records of earlier runs are read when it is first built.
extern const Provider<std::shared_ptr<BrowserDownloadService>> browserDownloadServiceProvider;

// A browser tab for the address ("New Tab" for about:blank without a title).
TabItem createBrowserTab(std::optional<QString> title, const QString& url);
// Opens a blank browser tab, kept and active.
void openNewBrowserTab(StateContainer& container);

} // namespace tallisk
