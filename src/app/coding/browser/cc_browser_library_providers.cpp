/*
 * Ties the browser's bookmarks, history and downloads to the signed-in account through state
 * providers, and builds new browser tabs. The repository provider starts from the current user id,
 * and the controller, the recent visits and the download service are built on that repository.
 * Bookmark changes go through the controller and end in a reload, while history changes end in a
 * higher revision, which has the recent list built again. Work that suspends checks afterwards
 * that its owner still exists before touching it.
 */
#include "app/coding/browser/cc_browser_library_providers.h"

#include "app/coding/cc_coding_providers.h"
#include "app/coding/tabs/cc_editor_group_model.h"
#include "app/state/auth/auth_providers.h"
#include "services/browser/browser_download_service.h"
#include "services/browser/browser_library_repository.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtCore/QUuid>

namespace tallisk {

BrowserRecentHistory::BrowserRecentHistory(std::shared_ptr<BrowserLibraryRepository> repository)
{
    // Without a repository the list settles at once as empty data, so a signed-out view shows no
    // visits instead of waiting for a read that never starts.
    if (!repository) {
        set(AsyncValue<std::vector<BrowserHistoryEntry>>::data({}));
        return;
    }
    scope_.spawn(
        [this, repository]() -> Task<void> {
            co_await scope_.enter();
            // The read finishes on its own thread's schedule, perhaps after this list is gone.
            QPointer<BrowserRecentHistory> self(this);
            try {
                auto reading = repository->history(8, 0, QString());
                auto rows = co_await std::move(reading);
                if (self)
                    set(AsyncValue<std::vector<BrowserHistoryEntry>>::data(std::move(rows)));
            } catch (...) {
                if (self)
                    set(AsyncValue<std::vector<BrowserHistoryEntry>>::failure(std::current_exception()));
            }
        },
        "browser recent history");
}

BrowserRecentHistory::~BrowserRecentHistory() = default;

int BrowserHistoryRevision::advance()
{
    // The new value goes through set, so followers of the revision hear of it: from 4 it stores 5
    // and returns 4.
    const int before = value();
    set(before + 1);
    return before;
}

BrowserLibraryController::BrowserLibraryController(std::shared_ptr<BrowserLibraryRepository> repository, std::function<void()> historyChanged)
    : repository_(std::move(repository)), historyChanged_(std::move(historyChanged))
{
    scope_.spawn([this] { return reload(); }, "browser library reload");
}

BrowserLibraryController::~BrowserLibraryController() { dispose(); }

Task<void> BrowserLibraryController::reload()
{
    // A result is kept only if its number is still the latest. If reload 2 starts while reload 1
    // is reading, generation_ is 2 and the snapshot of 1 is dropped, whichever finishes first.
    const int generation = ++generation_;
    QPointer<BrowserLibraryController> self(this);
    const auto repository = repository_;
    try {
        BrowserLibrarySnapshot snapshot;
        if (repository) {
            auto loading = repository->load();
            snapshot = co_await std::move(loading);
        }
        if (self && !self->disposed_ && self->generation_ == generation)
            self->set(AsyncValue<BrowserLibrarySnapshot>::data(std::move(snapshot)));
    } catch (...) {
        // The failure carries the last value along, so bookmarks already read are not lost when a
        // reload fails.
        if (self && !self->disposed_ && self->generation_ == generation)
            self->set(AsyncValue<BrowserLibrarySnapshot>::failure(std::current_exception(), self->value().value));
    }
}

Task<void> BrowserLibraryController::mutate(Action action)
{
    if (disposed_ || !repository_)
        throw StateError(QStringLiteral("Sign in to manage bookmarks."));
    // The controller may be destroyed while the action waits, so the repository is held by its own
    // shared pointer and the controller is reached again only through the QPointer. If the action
    // throws, the exception goes to the caller and no reload starts.
    QPointer<BrowserLibraryController> self(this);
    const auto repository = repository_;
    auto work = action(*repository);
    co_await std::move(work);
    if (self && !self->disposed_)
        co_await self->reload();
}

Task<void> BrowserLibraryController::mutateHistory(Action action)
{
    if (disposed_ || !repository_)
        throw StateError(QStringLiteral("This browser account is no longer active."));
    QPointer<BrowserLibraryController> self(this);
    const auto repository = repository_;
    auto work = action(*repository);
    co_await std::move(work);
    // The callback takes the place of a reload: the bookmark snapshot stays as it is and the
    // revision moves on.
    if (self && !self->disposed_ && self->historyChanged_)
        self->historyChanged_();
}

// This cancels nothing by itself; the flag keeps later results from being published and makes new
// changes throw.
void BrowserLibraryController::dispose() { disposed_ = true; }

const Provider<std::shared_ptr<BrowserLibraryRepository>> browserLibraryRepositoryProvider(
    QStringLiteral("browserLibraryRepositoryProvider"), [](StateContainer& c) -> std::shared_ptr<BrowserLibraryRepository> {
        const auto userId = c.track(currentUserIdProvider).value();
        if (!userId || userId->isEmpty())
            return nullptr;
        return std::make_shared<BrowserLibraryRepository>(BrowserLibraryRepository::pathForUser(*userId));
    });

const Provider<BrowserHistoryRevision> browserHistoryRevisionProvider(QStringLiteral("browserHistoryRevisionProvider"), [](StateContainer& c) {
    c.read(browserLibraryRepositoryProvider);
    return BrowserHistoryRevision();
});

const Provider<BrowserLibraryController> browserLibraryProvider(QStringLiteral("browserLibraryProvider"), [](StateContainer& c) {
    BrowserHistoryRevision* revision = &c.read(browserHistoryRevisionProvider);
    // The callback holds a guarded pointer, so a history change that ends after the revision is
    // gone does nothing.
    QPointer<BrowserHistoryRevision> guard(revision);
    return BrowserLibraryController(c.read(browserLibraryRepositoryProvider), [guard] {
        if (guard)
            guard->advance();
    });
});

const Provider<BrowserRecentHistory> browserRecentHistoryProvider(
    QStringLiteral("browserRecentHistoryProvider"), [](StateContainer& c) {
        c.track(browserHistoryRevisionProvider);
        return BrowserRecentHistory(c.read(browserLibraryRepositoryProvider));
    });

const Provider<Notifier<std::optional<BrowserBookmarkClipboard>>> browserBookmarkClipboardProvider(
    QStringLiteral("browserBookmarkClipboardProvider"), [](StateContainer& c) {
        c.track(currentUserIdProvider);
        return Notifier<std::optional<BrowserBookmarkClipboard>>();
    });

const Provider<std::shared_ptr<BrowserDownloadService>> browserDownloadServiceProvider(
    QStringLiteral("browserDownloadServiceProvider"), [](StateContainer& c) -> std::shared_ptr<BrowserDownloadService> {
        const auto repository = c.read(browserLibraryRepositoryProvider);
        if (!repository)
            return nullptr;
        const QString owner = c.read(currentUserIdProvider).value().value_or(QString());
        // Only this run's tabs speak for this service: the key is new each time it is built.
        auto service = std::make_shared<BrowserDownloadService>(owner, repository, QUuid::createUuid().toString(QUuid::WithoutBraces));
        // Loading starts here without being waited for; a caller that needs the earlier records
        // awaits initialize() again.
        service->initialize();
        c.onDispose([service] { service->dispose(); });
        return service;
    });

TabItem createBrowserTab(std::optional<QString> title, const QString& url)
{
    const QString key = newTabSessionKey();
    // A given title wins, even an empty one. Without a title about:blank shows the translated "New
    // Tab", and another address shows itself.
    const QString shown = title ? *title : url == QLatin1String("about:blank") ? I(QStringLiteral("New Tab")) : url;
    return TabItem::web(QStringLiteral("browser_") + key, url, shown, key, false);
}

void openNewBrowserTab(StateContainer& container)
{
    container.read(openTabsProvider).openTab(createBrowserTab(std::nullopt, QStringLiteral("about:blank")), true);
}

} // namespace tallisk
