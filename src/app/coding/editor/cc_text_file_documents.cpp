#include "app/coding/editor/cc_text_file_documents.h"

#include "app/coding/cc_coding_providers.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/state/auth/auth_providers.h"
#include "platform/standard_folders.h"
#include "utils/failures.h"
#include "utils/async/on_worker.h"
#include "utils/state/state_container.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <algorithm>
#include <cstdio>

namespace tallisk {

QString textTabSessionKey(const TabItem& tab)
{
    return tab.sessionKey.isEmpty() ? tab.id : tab.sessionKey;
}

namespace {

// Unsaved text of a container that went without asking, for the same account's next one.
struct KeptDocument {
    QString userId;
    TabItem tab;
    std::unique_ptr<CcTextFileEditorModel> model;
    std::optional<QString> text;
    QString journal; // its file on disk, if any
};

// Typing pauses this long before its text is written: a kill loses at most the last moment.
constexpr int kJournalMs = 250;

std::vector<KeptDocument>& keptDocuments()
{
    static std::vector<KeptDocument> kept;
    return kept;
}

// Whose kept text it is: the account on this device's data folder.
QString keptTextOwner(const QString& userId)
{
    return userId + u'\n' + StandardFolders::appDataRoot();
}

std::vector<KeptDocument>::iterator keptTextOf(const QString& owner)
{
    auto& kept = keptDocuments();
    return std::find_if(kept.begin(), kept.end(), [&](const KeptDocument& k) { return k.userId == owner; });
}

} // namespace

CcTextFileDocuments::CcTextFileDocuments(StateContainer* container) : container_(container)
{
    journalTimer_ = new QTimer(this);
    journalTimer_->setSingleShot(true);
    journalTimer_->setInterval(kJournalMs);
    connect(journalTimer_, &QTimer::timeout, this, &CcTextFileDocuments::writeJournal);
    OpenTabsNotifier& tabs = container->read(openTabsProvider);
    connect(&tabs, &NotifierBase::changed, this, &CcTextFileDocuments::sync);
    // Outside changes reach the files whether or not a view shows them.
    connect(&container->read(fileWatcherProvider), &NotifierBase::changed, this, [this] {
        const FileChangeMap& map = container_->read(fileWatcherProvider).value();
        for (const auto& doc : std::vector(docs_))
            if (const FileChange* change = findFileChange(map, doc->model->filePath()))
                doc->model->handleFileChange(*change);
    });
    // Events were lost: every open file is looked at again, as if each had been reported.
    connect(&FileWatcherService::instance(), &FileWatcherService::rescanNeeded, this, [this] {
        for (const auto& doc : std::vector(docs_)) {
            const QString path = doc->model->filePath();
            const bool there = QFileInfo::exists(path);
            doc->model->handleFileChange({path, there ? FileChangeType::modified : FileChangeType::deleted, QDateTime::currentDateTime()});
        }
    });
    DirtyTabHandlers handlers = tabs.dirtyTabHandlers();
    QPointer<CcTextFileDocuments> self(this);
    handlers.save = [self](TabItem tab) -> Task<bool> {
        if (!self)
            co_return false;
        auto saving = self->saveTab(std::move(tab));
        co_return co_await std::move(saving);
    };
    tabs.setDirtyTabHandlers(std::move(handlers));
    takeKeptDocuments();
}

CcTextFileDocuments::~CcTextFileDocuments()
{
    // Only the close guard drops unsaved text: a container that goes without it (the session
    // ended) leaves that text to the account's next one.
    keepUnsavedForAccount();
    for (const auto& doc : std::exchange(docs_, {}))
        close(doc);
    // What the account keeps is on disk before its state goes (a quit, a sign-out).
    CcUnsavedTextJournal::drain();
}

void CcTextFileDocuments::keepUnsavedForAccount()
{
    if (!userId_)
        return;
    for (const auto& doc : std::vector(docs_)) {
        if (doc->closed || !doc->model->isDirty() || !doc->tab.isDirty)
            continue;
        // On disk as last typed, for a start after this process goes too.
        writeJournalOf(*doc);
        disconnect(doc->model, nullptr, this, nullptr);
        doc->model->setParent(nullptr);
        keptDocuments().push_back(KeptDocument{*userId_, doc->tab, std::unique_ptr<CcTextFileEditorModel>(doc->model), std::move(doc->editedText),
                                               journal_.fileFor(doc->key)});
        doc->closed = true;
        std::erase(docs_, doc);
    }
}

// The account on this device's data folder, which a kept text waits for.
std::optional<QString> CcTextFileDocuments::userId() const
{
    const std::optional<QString> user = container_->read(currentUserIdProvider).value();
    if (user && !user->isEmpty())
        return keptTextOwner(*user);
    return std::nullopt;
}

void CcTextFileDocuments::takeKeptDocuments()
{
    userId_ = userId();
    if (!userId_)
        return;
    journal_ = CcUnsavedTextJournal::forAccount(*container_->read(currentUserIdProvider).value());
    auto& kept = keptDocuments();
    bool any = false;
    for (auto it = kept.begin(); it != kept.end();) {
        if (it->userId != *userId_) {
            ++it;
            continue;
        }
        auto doc = std::make_shared<CcTextFileDocument>();
        doc->key = textTabSessionKey(it->tab);
        doc->tab = it->tab;
        doc->model = it->model.release();
        doc->model->setParent(this);
        doc->editedText = std::move(it->text);
        doc->joining = true;
        watch(doc);
        docs_.push_back(doc);
        // Nobody heard the file while it waited: it is looked at again, as after lost events.
        const QString path = doc->model->filePath();
        doc->model->handleFileChange({path, QFileInfo::exists(path) ? FileChangeType::modified : FileChangeType::deleted, QDateTime::currentDateTime()});
        it = kept.erase(it);
        any = true;
    }
    // What a process that went without asking (killed, crashed) had not saved.
    const qsizetype before = qsizetype(docs_.size());
    readJournal();
    any = any || qsizetype(docs_.size()) > before;
    if (any)
        scope_.spawn([this] { return joinKeptTabs(); }, "reopen kept unsaved tabs");
}

bool CcTextFileDocuments::holdsKeptText(const QString& userId)
{
    return keptTextOf(keptTextOwner(userId)) != keptDocuments().end();
}

Task<bool> CcTextFileDocuments::settleKeptText(QString userId, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask)
{
    // Only the account's own: another account's file is neither shown to this one nor let go on
    // its word, and stays in its journal for that account's next sign-in.
    const QString owner = keptTextOwner(userId);
    for (auto it = keptTextOf(owner); it != keptDocuments().end(); it = keptTextOf(owner)) {
        // Taken out while it is asked about: a container of its account may not take it meanwhile.
        KeptDocument kept = std::move(*it);
        keptDocuments().erase(it);
        DirtyTabChoice choice = DirtyTabChoice::cancel;
        if (ask) {
            auto asking = ask(kept.tab, true);
            choice = co_await std::move(asking);
        }
        if (choice == DirtyTabChoice::save) {
            auto saving = kept.model->saveFromView(kept.text.value_or(kept.model->viewText()));
            if ((co_await std::move(saving)).status == SaveStatus::success) {
                CcUnsavedTextJournal::removeFile(kept.journal);
                continue;
            }
        } else if (choice == DirtyTabChoice::discard) {
            CcUnsavedTextJournal::removeFile(kept.journal);
            continue;
        }
        keptDocuments().insert(keptDocuments().begin(), std::move(kept));
        co_return false;
    }
    co_return true;
}

Task<void> CcTextFileDocuments::joinKeptTabs()
{
    co_await scope_.enter();
    OpenTabsNotifier& tabs = container_->read(openTabsProvider);
    // After the stored group is read: a tab opened before would take its place.
    try {
        co_await tabs.ensureRestored();
    } catch (const StateError&) {
        // No workspace yet: a later read keeps the dirty tabs it finds.
    }
    for (const auto& doc : std::vector(docs_))
        if (doc->joining && !doc->restoring) {
            doc->joining = false;
            rejoin(doc);
        }
}

std::shared_ptr<CcTextFileDocument> CcTextFileDocuments::find(const QString& key) const
{
    for (const auto& doc : docs_)
        if (doc->key == key)
            return doc;
    return nullptr;
}

std::shared_ptr<CcTextFileDocument> CcTextFileDocuments::ensure(const TabItem& tab)
{
    const QString key = textTabSessionKey(tab);
    if (std::shared_ptr<CcTextFileDocument> doc = find(key))
        return doc;
    auto doc = std::make_shared<CcTextFileDocument>();
    doc->key = key;
    doc->model = new CcTextFileEditorModel(tab.filePath, tab.fileName, this);
    doc->tab = tab;
    watch(doc);
    docs_.push_back(doc);
    spawnDetached(doc->model->load(), "editor model load");
    return doc;
}

void CcTextFileDocuments::watch(const std::shared_ptr<CcTextFileDocument>& doc)
{
    std::weak_ptr<CcTextFileDocument> weak = doc;
    auto tabOf = [this](const CcTextFileDocument& doc) -> std::optional<QString> {
        for (const TabItem& t : container_->read(openTabsProvider).value().tabs)
            if (t.kind == TabKind::file && textTabSessionKey(t) == doc.key)
                return t.id; // a copy: marking replaces the list it came from
        return std::nullopt;
    };
    auto markTab = [this, tabOf](const CcTextFileDocument& doc, bool dirty) {
        if (const std::optional<QString> id = tabOf(doc))
            container_->read(openTabsProvider).markDirty(*id, dirty);
    };
    connect(doc->model, &CcTextFileEditorModel::didChangeDirty, this, [weak, markTab](bool dirty) {
        if (std::shared_ptr<CcTextFileDocument> doc = weak.lock())
            markTab(*doc, dirty);
    });
    connect(doc->model, &CcTextFileEditorModel::edited, this, [this, weak, markTab, tabOf] {
        std::shared_ptr<CcTextFileDocument> doc = weak.lock();
        if (!doc)
            return;
        // A close that settled the text before this keystroke no longer lets the tab go.
        if (const std::optional<QString> id = tabOf(*doc))
            container_->read(openTabsProvider).noteEdited(*id);
        // Typed after the user let the text go: that is new text, kept and asked about again.
        if (!doc->tab.isDirty && !doc->joining && doc->model->isDirty())
            markTab(*doc, true);
        journal(doc);
    });
    connect(doc->model, &CcTextFileEditorModel::didChangeDirty, this, [this, weak](bool dirty) {
        if (std::shared_ptr<CcTextFileDocument> doc = weak.lock(); doc && !dirty)
            forgetJournal(*doc);
    });
    connect(doc->model, &CcTextFileEditorModel::didReload, this, [this, weak] {
        if (std::shared_ptr<CcTextFileDocument> doc = weak.lock())
            onReloaded(doc);
    });
}

void CcTextFileDocuments::onReloaded(const std::shared_ptr<CcTextFileDocument>& doc)
{
    if (doc->closed)
        return;
    if (doc->shownBy) {
        Q_EMIT reloaded(doc);
        return;
    }
    // No editor holds it: the text read is the text.
    if (doc->editedText)
        freeOnWorker(std::exchange(doc->editedText, std::nullopt));
    doc->model->markClean();
}

void CcTextFileDocuments::followAccount()
{
    const std::optional<QString> now = userId();
    if (userId_ && now != userId_) {
        // Signed out (or another account in) under open text: what the user was not asked about,
        // or typed after the question, waits for that account's next sign-in as after an ended
        // session; its tabs leave this group with the account.
        keepUnsavedForAccount();
        unjournaled_.clear();
        journal_ = CcUnsavedTextJournal();
        userId_.reset();
    }
    if (!userId_ && now)
        takeKeptDocuments();
}

// Whether a tab of doc's file shows another document with unsaved text.
static bool holdsOtherUnsavedText(const OpenTabsState& state, const CcTextFileDocument& doc)
{
    return std::any_of(state.tabs.begin(), state.tabs.end(), [&](const TabItem& t) {
        return t.kind == TabKind::file && t.isDirty && t.filePath == doc.tab.filePath && textTabSessionKey(t) != doc.key;
    });
}

void CcTextFileDocuments::sync()
{
    followAccount();
    const OpenTabsState state = container_->read(openTabsProvider).value();
    QSet<QString> keys;
    QStringList files;
    for (const TabItem& tab : state.tabs) {
        if (tab.kind != TabKind::file)
            continue;
        if (!tab.filePath.isEmpty())
            files << tab.filePath;
        if (std::shared_ptr<CcTextFileDocument> doc = find(textTabSessionKey(tab))) {
            // The mark cleared under unsaved text: the user let it go at the close guard.
            const bool letGo = doc->tab.isDirty && !tab.isDirty && !doc->joining && doc->model->isDirty();
            doc->tab = tab;
            doc->joining = doc->restoring;
            if (letGo)
                forgetJournal(*doc);
        }
        keys.insert(textTabSessionKey(tab));
        if (std::shared_ptr<CcTextFileDocument> doc = find(textTabSessionKey(tab)); doc && doc->model->filePath() != tab.filePath) {
            doc->model->moveTo(tab.filePath, tab.fileName);
            // What a kill would leave names the file as it is called now: brought back under the
            // old name, the text would be saved over whatever took that name since.
            writeJournalOf(*doc);
        }
    }
    // Every open file is heard, so an outside change reaches its text.
    FileWatcherService::instance().watchOpenFiles(files);
    for (const auto& doc : std::vector(docs_))
        if (!keys.contains(doc->key) && !doc->joining) {
            std::erase(docs_, doc);
            close(doc);
        }
    // A held text joins once its file's tab was saved, let go or closed.
    for (const auto& doc : std::vector(docs_))
        if (doc->awaitingJoin && !doc->closed && !holdsOtherUnsavedText(state, *doc))
            rejoin(doc);
}

void CcTextFileDocuments::close(const std::shared_ptr<CcTextFileDocument>& doc)
{
    // One still being brought back was never shown: its text stays for the next start.
    if (!doc->restoring)
        forgetJournal(*doc);
    doc->closed = true;
    disconnect(doc->model, nullptr, this, nullptr);
    doc->model->dispose();
    doc->model->deleteLater();
    if (doc->editedText)
        freeOnWorker(std::exchange(doc->editedText, std::nullopt));
}

void CcTextFileDocuments::setView(CcTextFileView view)
{
    view_ = std::move(view);
}

void CcTextFileDocuments::clearView(QObject* owner)
{
    if (view_.owner == owner || !view_.owner)
        view_ = {};
}

Task<bool> CcTextFileDocuments::saveTab(TabItem tab)
{
    co_await scope_.enter();
    std::shared_ptr<CcTextFileDocument> doc = find(textTabSessionKey(tab));
    if (!doc || doc->closed)
        co_return false;
    if (!doc->model->isDirty())
        co_return true;
    const CcTextFileView view = view_.owner && doc->shownBy == view_.owner ? view_ : CcTextFileView{};
    QString text = doc->editedText.value_or(doc->model->viewText());
    if (view.liveText) {
        auto reading = view.liveText(doc);
        text = co_await std::move(reading);
    }
    if (doc->closed)
        co_return false;
    auto saving = doc->model->saveFromView(text);
    const SaveResult result = co_await std::move(saving);
    // The tab stays open with its changes; the user is told why by the view that is still there.
    if (!doc->closed && view.owner && view.saved)
        view.saved(doc, result, text);
    co_return result.status == SaveStatus::success;
}

void CcTextFileDocuments::rejoin(const std::shared_ptr<CcTextFileDocument>& doc)
{
    doc->awaitingJoin = false;
    if (container_->read(openTabsProvider).keepUnsavedTab(doc->tab)) {
        std::fprintf(stderr, "[unsaved-text] reopened unsaved: %s\n", qPrintable(doc->tab.filePath));
        return;
    }
    // The file was opened again and typed into first: that text stays shown, and this one is
    // held, with its journal, until the file's tab holds no other unsaved text.
    doc->joining = true;
    doc->awaitingJoin = true;
    std::fprintf(stderr, "[unsaved-text] unsaved text held until its file's tab is saved or closed: %s\n", qPrintable(doc->tab.filePath));
}

void CcTextFileDocuments::journal(const std::shared_ptr<CcTextFileDocument>& doc)
{
    if (!journal_.isOpen() || doc->closed)
        return;
    unjournaled_.insert(doc->key);
    // Written while typing goes on too, not only after it stops.
    if (!journalTimer_->isActive())
        journalTimer_->start();
}

void CcTextFileDocuments::writeJournal()
{
    for (const QString& key : std::exchange(unjournaled_, {}))
        if (std::shared_ptr<CcTextFileDocument> doc = find(key))
            writeJournalOf(*doc);
}

void CcTextFileDocuments::writeJournalOf(const CcTextFileDocument& doc)
{
    unjournaled_.remove(doc.key);
    // Only text the user typed and still holds: a tab let go or saved has none to keep.
    if (!journal_.isOpen() || doc.closed || doc.joining || !doc.editedText || !doc.model->isDirty() || !doc.tab.isDirty)
        return;
    journal_.write(CcUnsavedTextRecord{doc.key, doc.tab.id, doc.tab.sessionKey, doc.model->filePath(), doc.model->fileName(),
                                       doc.model->encoding().name, doc.model->saveBasis(), *doc.editedText});
}

void CcTextFileDocuments::forgetJournal(const CcTextFileDocument& doc)
{
    unjournaled_.remove(doc.key);
    journal_.remove(doc.key);
}

void CcTextFileDocuments::readJournal()
{
    for (CcUnsavedTextRecord& r : journal_.readAll()) {
        if (find(r.key))
            continue;
        auto doc = std::make_shared<CcTextFileDocument>();
        doc->key = r.key;
        doc->tab = TabItem::file(r.tabId, r.path, r.name, r.sessionKey, true);
        doc->model = new CcTextFileEditorModel(r.path, r.name, this);
        // Before the read: a view that opens it meanwhile shows the typed text, never the disk's.
        doc->editedText = std::move(r.text);
        doc->joining = true;
        doc->restoring = true;
        watch(doc);
        docs_.push_back(doc);
        scope_.spawn([this, doc, basis = r.basis, encoding = r.encoding] { return restoreJournaled(doc, basis, encoding); }, "restore unsaved text");
    }
}

Task<void> CcTextFileDocuments::restoreJournaled(std::shared_ptr<CcTextFileDocument> doc, std::optional<UserFileBasis> basis, QString encoding)
{
    co_await scope_.enter();
    auto loading = doc->model->load();
    co_await std::move(loading);
    // Typed over a file opened anyway (too large, binary), or one that grew past the limit while
    // the app was away: it is read as it was when the text was typed.
    if (doc->model->isTooLarge() || doc->model->isBinary()) {
        auto forcing = doc->model->forceLoad();
        co_await std::move(forcing);
    }
    // Read in the encoding it was typed in, so that a save writes the bytes it did then.
    if (!encoding.isEmpty() && doc->model->encoding().name != encoding) {
        auto reopening = doc->model->reopenWithEncoding(FileEncoding{encoding});
        co_await std::move(reopening);
    }
    if (doc->closed)
        co_return;
    doc->model->restoreUnsaved(basis);
    if (!doc->model->isDirty()) {
        // Gone with its model meanwhile: the text waits on disk for a later start.
        unjournaled_.remove(doc->key);
        doc->closed = true;
        std::erase(docs_, doc);
        disconnect(doc->model, nullptr, this, nullptr);
        doc->model->dispose();
        doc->model->deleteLater();
        co_return;
    }
    // Its tab joins only now: before, a close would have found nothing unsaved to ask about.
    OpenTabsNotifier& tabs = container_->read(openTabsProvider);
    try {
        co_await tabs.ensureRestored();
    } catch (const StateError&) {
        // No workspace yet: a later read keeps the dirty tabs it finds.
    }
    if (doc->closed)
        co_return;
    doc->restoring = false;
    rejoin(doc);
}

const Provider<CcTextFileDocuments> textFileDocumentsProvider(QStringLiteral("textFileDocumentsProvider"),
                                                              [](StateContainer& c) { return CcTextFileDocuments(&c); });

} // namespace tallisk
