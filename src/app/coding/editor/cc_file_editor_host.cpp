/*
 * Shows the open file tabs in one shared code editor, swapping documents on its page instead of
 * building an editor for each tab. Tab changes, model changes and a ready page lead to one
 * activation loop, which opens the active tab's document, records it as current and then closes
 * documents whose tabs went. Edits reported by the page are applied to a copy kept with the
 * document, so typed text survives the loss of the page. Saves and comparisons ask the page for
 * its text and fall back on that copy. A generation counter stops an activation begun on a page
 * that has since been lost.
 */
#include "app/coding/editor/cc_file_editor_host.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/choice_sheet.h"
#include "app/coding/cc_coding_providers.h"
#include "app/coding/navigation/cc_editor_navigation_provider.h"
#include "app/coding/explorer/cc_file_watcher_provider.h"
#include "app/coding/navigation/cc_go_to_definition.h"
#include "app/coding/editor/cc_language_util.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/coding/editor/cc_text_file_documents.h"
#include "app/coding/editor/cc_text_file_editor_model.h"
#include "app/coding/editor/cc_themed_monaco_editor.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_toast.h"
#include "app/coding/editor/cc_text_lines.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/user_settings_field_providers.h"
#include "app/components/shown_texts_language.h"
#include "platform/outside_text.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "services/lsp/lsp_server_manager.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/i18n/i18n.h"
#include "utils/state/state_container.h"
#include "utils/structured_patch.h"
#include "utils/time.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

namespace tallisk {

namespace {

constexpr int kBannerHeight = 30;
constexpr int kTextSyncMs = 400;

void logFailure(const QString& what, const std::exception& e)
{
    qDebug().noquote() << what + QString::fromUtf8(e.what());
}

// Applies the page's edits to the host's copy; they are offsets into the text before the event
// and never overlap, so applying them from the end keeps the earlier offsets valid.
bool applyChanges(QString& text, const Json& changes)
{
    // The shape of the whole list is checked before the first edit is applied, so a malformed
    // entry leaves the text untouched. An edit out of range is found only while applying, when
    // later parts of the text may already be changed. On false the caller must therefore not trust
    // the text and has to read the page's copy again.
    if (!changes.is_array())
        return false;
    std::vector<std::tuple<qsizetype, qsizetype, QString>> edits;
    for (const Json& c : changes) {
        if (!c.is_object() || !c.contains("offset") || !c.contains("length") || !c.contains("text") || !c["offset"].is_number_integer() ||
            !c["length"].is_number_integer() || !c["text"].is_string())
            return false;
        edits.emplace_back(c["offset"].get<qsizetype>(), c["length"].get<qsizetype>(), CodeEditorController::fromPageText(c["text"].get<QString>()));
    }
    // Highest offset first. With "abcdef" and the edits (1, 1, "X") and (4, 1, ""), the one at 4
    // gives "abcdf" and the one at 1 then gives "aXcdf". In the other order an insert longer or
    // shorter than what it replaces would shift the text under the later offset.
    std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    for (const auto& [offset, length, insert] : edits) {
        if (offset < 0 || length < 0 || offset + length > text.size())
            return false;
        text.replace(offset, length, insert);
    }
    return true;
}

// The editor's text of a document, or the host's own copy of it when the page does not answer
// (a page kept busy, a page gone): a save then still writes what was typed.
Task<QString> textToSave(QPointer<CodeEditorController> c, std::optional<QString> uri, QString copy)
{
    // Without a uri the page does not hold this document, so the host's copy is the only text
    // there is to give.
    if (!uri || !c || !c->isReady())
        co_return copy;
    try {
        auto reading = c->documentText(*uri);
        QString text = co_await std::move(reading);
        // A long text's last reference can be this one: it is freed off the loop.
        freeOnWorker(std::move(copy));
        co_return text;
    } catch (const CancelledError&) {
        // Cancellation must not be answered with the copy: the caller would go on to write a file
        // although its host is going away.
        throw;
    } catch (const std::exception& e) {
        logFailure(QStringLiteral("[editor] reading the text to save failed: "), e);
    }
    co_return copy;
}

// Built outside the coroutines: g++ 12 miscompiles braced initialisers inside them.
EditorActionSpec saveActionSpec()
{
    EditorActionSpec spec;
    spec.id = QStringLiteral("cc.saveFile");
    spec.label = I(QStringLiteral("Save File"));
    spec.keys.append(EditorActionKey{QStringLiteral("KeyS"), true, false, false});
    spec.contextMenuGroup = QStringLiteral("file");
    return spec;
}

} // namespace

// Takes the key from the spec the action is registered with, so the label follows any change of
// the shortcut. It is empty when the spec has no key.
QString ccSaveFileKeyLabel()
{
    const EditorActionSpec save = saveActionSpec();
    return save.keys.isEmpty() ? QString() : editorActionKeyLabel(save.keys.first());
}

namespace {

EditorActionSpec reopenActionSpec()
{
    EditorActionSpec spec;
    spec.id = QStringLiteral("cc.reopenWithEncoding");
    spec.label = I(QStringLiteral("Reopen with Encoding"));
    spec.contextMenuGroup = QStringLiteral("file");
    return spec;
}

// The encodings a file can be reopened in: the codec's name and how it is shown.
const QList<std::pair<QString, QString>>& reopenEncodings()
{
    // The first of each pair is what the choice sheet returns and what is handed on to name the
    // codec, and it is also compared with the model's encoding name to mark the current one. A
    // changed spelling here breaks both.
    static const QList<std::pair<QString, QString>> list{
        {"utf8", "UTF-8"},         {"utf8bom", "UTF-8 BOM"}, {"utf16le", "UTF-16 LE"}, {"utf16be", "UTF-16 BE"},
        {"gbk", "GBK"},            {"big5", "Big5"},         {"shift-jis", "Shift_JIS"}, {"euc-jp", "EUC-JP"},
        {"euc-kr", "EUC-KR"},      {"windows-1252", "Windows-1252 (Latin-1)"},
    };
    return list;
}

EditorActionSpec addToChatActionSpec()
{
    EditorActionSpec spec;
    spec.id = QStringLiteral("cc.addToChat");
    spec.label = I(QStringLiteral("Add to Chat"));
    spec.contextMenuGroup = QStringLiteral("zz_add_to_chat");
    return spec;
}

QPushButton* bannerButton(const QString& name, QWidget* parent)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QPushButton { color: #16A34A; border: none; padding: 0 6px; font-weight: 600; }"));
    return b;
}

// A file that cannot be shown as text: its page says why. Unsaved text over it (kept from
// before the file turned into a pipe, grew or lost its permissions) is still shown, so the user
// can read it, copy it or save it once the file can take it.
bool showsBlockedPage(const CcTextFileEditorModel& m)
{
    return !m.isLoading() && (m.error() || m.isTooLarge() || m.isBinary()) && !m.isDirty();
}

} // namespace

// Builds two stacked pages, the editor with its banner and the page for files that cannot be
// shown, then subscribes to tabs, reveals, reloads and the language. Sessions are not made here;
// the first tab sync does that.
CcFileEditorHost::CcFileEditorHost(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container), documents_(container.read(textFileDocumentsProvider))
{
    setObjectName(QStringLiteral("fileEditorHost"));
    stack_ = new QStackedLayout(this);
    editorArea_ = new QWidget(this);
    auto* column = new QVBoxLayout(editorArea_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    banner_ = new QWidget(editorArea_);
    banner_->setObjectName(QStringLiteral("editorBanner"));
    banner_->setFixedHeight(kBannerHeight);
    banner_->setAttribute(Qt::WA_StyledBackground);
    banner_->setStyleSheet(QStringLiteral("#editorBanner { background: #FEF3C7; border-bottom: 1px solid #FCD34D; }"));
    auto* row = new QHBoxLayout(banner_);
    row->setContentsMargins(8, 0, 8, 0);
    bannerLabel_ = new QLabel(banner_);
    // The banner can carry an error that names a file, so markup in that name is shown as written
    // and not rendered.
    bannerLabel_->setTextFormat(Qt::PlainText);
    bannerLabel_->setObjectName(QStringLiteral("editorBannerText"));
    row->addWidget(bannerLabel_, 1);
    bannerPrimary_ = bannerButton(QStringLiteral("editorBannerPrimary"), banner_);
    bannerSecondary_ = bannerButton(QStringLiteral("editorBannerSecondary"), banner_);
    bannerCompare_ = bannerButton(QStringLiteral("editorBannerCompare"), banner_);
    row->addWidget(bannerCompare_);
    row->addWidget(bannerPrimary_);
    row->addWidget(bannerSecondary_);
    bannerCompare_->hide();
    banner_->hide();
    column->addWidget(banner_);
    // Created before the editor, because the editor's ready callback registers the navigation
    // targets through this object.
    navigation_ = new CcCodeNavigation(this, container);
    ThemedMonacoEditor::Options options;
    // Can run more than once: the handler compares the controller with the one it knows and drops
    // the old state only when it is another one.
    options.onReady = [this](CodeEditorController* c) { onEditorReady(c); };
    // Runs while the old page can still answer, which is the last chance to read undo steps and
    // the caret from it.
    options.beforeReload = [this] { return keepHistoriesForReload(); };
    editor_ = new ThemedMonacoEditor(container, std::move(options), editorArea_);
    editor_->setObjectName(QStringLiteral("cc_monaco_shared"));
    column->addWidget(editor_, 1);
    stack_->addWidget(editorArea_);

    blocked_ = new QWidget(this);
    blocked_->setObjectName(QStringLiteral("editorBlockedView"));
    auto* b = new QVBoxLayout(blocked_);
    b->addStretch();
    // The file's path and its read error name the file as it is called on disk.
    blockedLabel_ = new QLabel(blocked_);
    blockedLabel_->setTextFormat(Qt::PlainText);
    blockedLabel_->setObjectName(QStringLiteral("editorBlockedText"));
    blockedLabel_->setAlignment(Qt::AlignCenter);
    blockedLabel_->setWordWrap(true);
    blockedPath_ = new QLabel(blocked_);
    blockedPath_->setTextFormat(Qt::PlainText);
    blockedPath_->setAlignment(Qt::AlignCenter);
    blockedPath_->setStyleSheet(QStringLiteral("color: #6B7280;"));
    openAnyway_ = new QPushButton(blocked_);
    openAnyway_->setObjectName(QStringLiteral("editorOpenAnyway"));
    b->addWidget(blockedLabel_);
    b->addWidget(blockedPath_);
    b->addWidget(openAnyway_, 0, Qt::AlignHCenter);
    b->addStretch();
    stack_->addWidget(blocked_);
    // The button is shared by all blocked files, so the session is looked up when it is clicked
    // and not when the page was filled.
    connect(openAnyway_, &QPushButton::clicked, this, [this] {
        if (auto s = activeSession(); s && !s->disposed)
            spawnDetached(s->model->forceLoad(), "open anyway");
    });

    textSyncTimer_ = new QTimer(this);
    textSyncTimer_->setSingleShot(true);
    textSyncTimer_->setInterval(kTextSyncMs);
    connect(textSyncTimer_, &QTimer::timeout, this, [this] {
        // Corrects the host's copy of the shown document from the page once typing pauses.
        std::shared_ptr<Session> s = current_;
        // The timer may fire after the tab was closed or the page was lost, so what it needs is
        // tested again here.
        if (!s || s->disposed || !s->documentUri || !controller_)
            return;
        // The session is captured by shared pointer: its tab can close while the page answers, and
        // the disposed mark then tells the coroutine to stop.
        scope_.spawn([this, s]() -> Task<void> {
            QString text;
            try {
                auto reading = controller_->documentText(*s->documentUri);
                text = co_await std::move(reading);
            } catch (...) {
                // A failed read changes nothing. The host keeps its own copy, which a save can
                // still use.
                co_return;
            }
            if (s->disposed)
                co_return;
            // Replaced only where a copy exists. A document without one is unedited, and giving it
            // one here would make its text look typed. The old string is released on a worker
            // because freeing a long text takes time.
            if (s->doc->editedText)
                freeOnWorker(std::exchange(*s->doc->editedText, text));
            // Language servers hear the text once typing pauses.
            auto syncing = syncLanguageServer(s->model->filePath(), text, false);
            co_await std::move(syncing);
        }, "editor text sync");
    });

    connect(&container.read(openTabsProvider), &NotifierBase::changed, this, &CcFileEditorHost::syncTabs);
    connect(&container.read(pendingRevealProvider), &NotifierBase::changed, this, &CcFileEditorHost::tryReveal);
    // Reloads are reported per document, so the session showing that document is searched for; a
    // document not shown by this host is passed over.
    connect(&documents_, &CcTextFileDocuments::reloaded, this, [this](const std::shared_ptr<CcTextFileDocument>& doc) {
        for (auto& [k, s] : sessions_)
            if (s->doc == doc)
                syncDocAfterReload(s);
    });
    // Banner and blocked page texts are set again at once, but the labels of editor actions live
    // on the page and need a new registration, which makes sense only when the page is ready.
    watchI18n(this, [this] {
        refreshChrome();
        if (controller_ && controller_->isReady())
            relabelActions();
    });

    // The documents live longer than this widget, so the callbacks given to them hold a guarded
    // pointer and not a bare one.
    QPointer<CcFileEditorHost> self(this);
    CcTextFileView view;
    view.owner = this;
    view.liveText = [self](std::shared_ptr<CcTextFileDocument> doc) -> Task<QString> {
        // With the widget gone there is no page to ask. The typed copy is the best text left, or
        // the model's text where nothing was typed.
        if (!self)
            co_return doc->editedText.value_or(doc->model->viewText());
        auto reading = self->liveText(std::move(doc));
        co_return co_await std::move(reading);
    };
    // Reports a save that the documents ran through this view, in the same way as a save from the
    // editor: the outcome is shown, and after a success the language server gets the saved text.
    view.saved = [self](std::shared_ptr<CcTextFileDocument> doc, const SaveResult& result, const QString& text) {
        if (!self)
            return;
        self->showSaveOutcome(result);
        if (result.status == SaveStatus::success)
            self->scope_.spawn([self, path = doc->model->filePath(), text] { return self->syncLanguageServer(path, text, true); }, "lsp save sync");
    };
    documents_.setView(std::move(view));
    // Back from another application, the keys go to the file the user left.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Focus is taken only when a file tab is active; otherwise coming back to the application
        // would pull the keys away from a tab of another kind.
        const std::optional<TabItem> tab = container_.read(openTabsProvider).value().activeTab();
        if (state == Qt::ApplicationActive && tab && tab->kind == TabKind::file)
            refocus();
    });
    // Deferred to the event loop, so the first sync, which may create sessions and emit signals,
    // runs after construction has ended.
    QTimer::singleShot(0, this, &CcFileEditorHost::syncTabs);
    refreshChrome();
}

CcFileEditorHost::~CcFileEditorHost()
{
    // The documents and their typed text stay with the account; only this view of them goes.
    documents_.clearView(this);
    // Walks a copy, whose shared pointers keep every session alive until its teardown has
    // finished.
    auto copy = sessions_;
    for (auto& [key, s] : copy)
        teardown(s);
    sessions_.clear();
    byUri_.clear();
}

CcTextFileEditorModel* CcFileEditorHost::modelOf(const QString& sessionKey) const
{
    // Sessions are kept in a list and not a map, so a lookup walks it. The result is null for a
    // tab that has no session yet, and the model belongs to the document, not to the caller.
    for (const auto& [key, s] : sessions_)
        if (key == sessionKey)
            return s->model;
    return nullptr;
}

QString CcFileEditorHost::currentPath() const
{
    return current_ && !current_->disposed ? current_->model->filePath() : QString();
}

QString CcFileEditorHost::bannerText() const
{
    // Visibility is tested up to this widget, so a banner that is itself shown but lies on the
    // hidden editor page also gives an empty text.
    return banner_->isVisibleTo(this) ? bannerLabel_->text() : QString();
}

QString CcFileEditorHost::blockedText() const
{
    return stack_->currentWidget() == blocked_ ? blockedLabel_->text() : QString();
}

std::shared_ptr<CcFileEditorHost::Session> CcFileEditorHost::activeSession() const
{
    // This is the session the tabs ask for, while current_ is the one the page shows. The two
    // differ while an activation is under way or when the active file is still loading or blocked.
    // Chrome follows this one; saving, revealing and cursor reports follow current_.
    const std::optional<TabItem> tab = container_.read(openTabsProvider).value().activeTab();
    if (!tab || tab->kind != TabKind::file)
        return nullptr;
    const QString key = textTabSessionKey(*tab);
    for (const auto& [k, s] : sessions_)
        if (k == key)
            return s;
    return nullptr;
}

void CcFileEditorHost::onEditorReady(CodeEditorController* controller)
{
    // A ready signal from the known controller keeps the documents and action slots. A different
    // controller starts with a page that holds none of them, so each must be forgotten before the
    // new one is used.
    if (controller_ != controller) {
        // Signals still on their way from the old controller must not be applied to texts that now
        // belong to the new one.
        if (controller_)
            disconnect(controller_, nullptr, this, nullptr);
        resetDocuments();
        saveAction_.reset();
        addToChatAction_.reset();
        reopenAction_.reset();
        navigation_->forgetActions();
        controller_ = controller;
        connect(controller, &CodeEditorController::contentChanged, this, &CcFileEditorHost::onContentChanged);
        connect(controller, &CodeEditorController::selectionChanged, this, &CcFileEditorHost::onSelectionChanged);
        connect(controller, &CodeEditorController::pageReloaded, this, [this] {
            resetDocuments();
            saveAction_.reset(); // the reloaded page has none of its actions
            addToChatAction_.reset();
            reopenAction_.reset();
            navigation_->forgetActions();
        });
    }
    // Runs for a known controller too. Actions already in place are skipped by their slots, and an
    // activation with nothing to do ends at once, so a repeated ready signal costs little.
    navigation_->registerTargets();
    scope_.spawn([this]() -> Task<void> { co_await registerActions(); }, "editor actions");
    requestActivate();
}

// Registers one of the host's actions unless it is there; a failure leaves it for the next try.
Task<void> CcFileEditorHost::addHostAction(std::shared_ptr<EditorActionRegistration>& slot, EditorActionSpec spec, std::function<void()> run)
{
    // A filled slot means the action is on the page, which makes this call harmless to repeat. The
    // guarded pointer covers a controller that goes away before the coroutine gets to run.
    QPointer<CodeEditorController> c = controller_;
    if (slot || !c)
        co_return;
    // The spec is moved into the call below, so its id is kept here for the log line.
    const QString id = spec.id;
    try {
        auto adding = c->addAction(std::move(spec), std::move(run));
        slot = co_await std::move(adding);
    } catch (const CancelledError&) {
        throw; // the host went meanwhile: nothing of it may run on
    } catch (const DuplicateEditorActionError&) {
    } catch (const std::exception& e) {
        logFailure(QStringLiteral("[editor] adding the action ") + id + QStringLiteral(" failed: "), e);
    }
}

Task<void> CcFileEditorHost::registerActions()
{
    QPointer<CodeEditorController> c = controller_;
    // Nothing is queued for a page that is not ready; the ready signal starts the registration
    // again.
    if (!c || !c->isReady())
        co_return;
    // The callbacks are made before each await: g++ 12 miscompiles a capturing lambda inside one.
    std::function<void()> save = [this] { scope_.spawn([this] { return saveCurrent(); }, "save file"); };
    // Each action only spawns a coroutine in the host's scope, so the callback returns to the
    // editor at once and the work is cancelled together with the host.
    std::function<void()> reopen = [this] { scope_.spawn([this] { return chooseEncoding(); }, "reopen with encoding"); };
    std::function<void()> addToChat = [this] { scope_.spawn([this] { return addSelectionToChat(); }, "add to chat"); };
    co_await addHostAction(saveAction_, saveActionSpec(), std::move(save));
    {
        auto navigating = navigation_->registerActions();
        co_await std::move(navigating);
    }
    co_await addHostAction(reopenAction_, reopenActionSpec(), std::move(reopen));
    co_await addHostAction(addToChatAction_, addToChatActionSpec(), std::move(addToChat));
}

void CcFileEditorHost::relabelActions()
{
    // One relabel at a time: two switches in a row must not leave the first one's labels behind.
    if (relabeling_) {
        // Only remembered here. If the language changes twice more during a running relabel, the
        // flag is set twice but causes one extra round, which reads the latest labels.
        relabelAgain_ = true;
        return;
    }
    relabeling_ = true;
    scope_.spawn([this]() -> Task<void> {
        do {
            // Cleared before the work and not after it, so a switch that arrives during any wait
            // below is still seen by the loop condition.
            relabelAgain_ = false;
            // Labels are set when an action is registered: register both again.
            auto save = std::move(saveAction_);
            auto chat = std::move(addToChatAction_);
            auto reopen = std::move(reopenAction_);
            // The slots must be empty before registering again, because a filled slot makes
            // addHostAction return without doing anything. The old registrations stay in the
            // locals until they are disposed.
            saveAction_.reset();
            addToChatAction_.reset();
            reopenAction_.reset();
            for (auto& r : {save, chat, reopen})
                if (r)
                    try {
                        co_await r->dispose();
                    } catch (const CancelledError&) {
                        throw; // the host went while the action was removed
                    } catch (...) {
                    }
            // The navigation's actions carry labels too. They have to be off the page before
            // registerActions below adds them again.
            auto dropping = navigation_->disposeActions();
            co_await std::move(dropping);
            co_await registerActions();
        } while (relabelAgain_);
        relabeling_ = false;
    }, "editor actions relabel");
}

void CcFileEditorHost::syncTabs()
{
    // Comes first, because the loop below reads the closed mark of each document and needs it to
    // match the present tabs.
    documents_.sync();
    const OpenTabsState state = container_.read(openTabsProvider).value();
    QSet<QString> keys;
    for (const TabItem& tab : state.tabs)
        if (tab.kind == TabKind::file)
            keys.insert(textTabSessionKey(tab));
    // Iterates over a copy since entries are erased from sessions_ on the way. The copy also keeps
    // a removed session alive for its teardown.
    auto copy = sessions_;
    for (auto& [k, s] : copy) {
        // A closed document ends its session even if a tab with the same key is there again. If
        // that tab is the active one, ensureSession below then starts anew with a fresh document.
        if (!keys.contains(k) || s->doc->closed) {
            std::erase_if(sessions_, [&](const auto& p) { return p.first == k; });
            teardown(s);
            continue;
        }
        // shownPath is the path the language was last chosen for, so a session whose file kept its
        // name needs no call to the page.
        if (s->shownPath == s->model->filePath())
            continue;
        // Renamed: the document's language follows the new name.
        s->shownPath = s->model->filePath();
        // Without a document on the page there is nothing to correct: opening it later detects the
        // language from the new name anyway.
        if (s->documentUri && controller_) {
            const QString uri = *s->documentUri;
            const QString language = detectMonacoLanguage(s->model->fileName());
            QPointer<CodeEditorController> c = controller_;
            scope_.spawn([c, uri, language]() -> Task<void> {
                try {
                    if (c)
                        { auto awaited29 = c->setDocumentLanguage(uri, language); co_await std::move(awaited29); }
                } catch (const CancelledError&) {
                    throw; // the host went meanwhile: nothing of it may run on
                } catch (const std::exception& e) {
                    logFailure(QStringLiteral("[editor] setLanguage after rename failed: "), e);
                }
            }, "editor language");
        }
    }
    // Only the active tab gets a session here. Other tabs wait until they are activated, so a long
    // list of restored tabs does not open every file.
    if (std::optional<TabItem> active = state.activeTab(); active && active->kind == TabKind::file)
        ensureSession(*active);
    refreshChrome();
    requestActivate();
}

CcFileEditorHost::Session* CcFileEditorHost::ensureSession(const TabItem& tab)
{
    // Returns the existing session or makes one. The pointer is owned by sessions_ and is valid
    // only until the session is removed there, so it must not be kept across a wait.
    const QString key = textTabSessionKey(tab);
    for (auto& [k, s] : sessions_)
        if (k == key)
            return s.get();
    auto s = std::make_shared<Session>();
    s->key = key;
    s->doc = documents_.ensure(tab);
    // Marks which host shows the document. Teardown clears the mark only if it still names that
    // host, so a host closing late does not wipe out the claim of a newer one.
    s->doc->shownBy = this;
    s->model = s->doc->model;
    s->shownPath = s->model->filePath();
    // Activation skips a model that is still loading or blocked. This connection is what brings it
    // back when the model's state changes, so a file appears once its text has arrived.
    connect(s->model, &CcTextFileEditorModel::changed, this, [this] {
        refreshChrome();
        requestActivate();
    });
    sessions_.emplace_back(key, s);
    return s.get();
}

void CcFileEditorHost::teardown(const std::shared_ptr<Session>& s)
{
    // Set first: coroutines waiting with this session test it after each wait and then leave the
    // document alone.
    s->disposed = true;
    disconnect(s->model, nullptr, this, nullptr);
    if (s->doc->shownBy == this)
        s->doc->shownBy = nullptr;
    if (current_ == s)
        current_.reset();
    // The page is not called here, as teardown cannot wait. The uri is only queued, and the
    // activation loop closes it after the next document is shown. In the destructor the queue
    // simply goes with the host.
    if (s->documentUri) {
        byUri_.remove(*s->documentUri);
        pendingClose_ << *s->documentUri;
        s->documentUri.reset();
    }
}

void CcFileEditorHost::requestActivate()
{
    // Activations must not overlap, since each one captures, opens and shows on the same page.
    // Requests during a run collapse into one more round: with tabs B and then C chosen while A's
    // document opens, the next round reads the active tab and goes straight to C.
    if (activating_) {
        activateAgain_ = true;
        return;
    }
    scope_.spawn([this] { return activationLoop(); }, "editor activation");
}

Task<void> CcFileEditorHost::activationLoop()
{
    activating_ = true;
    do {
        // Cleared before the round reads the active tab, so a request made during the round always
        // leads to another one.
        activateAgain_ = false;
        try {
            co_await activateCurrent();
            // Closing comes after activation, so where a new document can be shown, the page has
            // it in view before the old one is taken away.
            co_await flushPendingClose();
        } catch (const CancelledError&) {
            throw; // the host went meanwhile: nothing of it may run on
        } catch (const std::exception& e) {
            logFailure(QStringLiteral("[editor] activate failed: "), e);
        }
    } while (activateAgain_);
    activating_ = false;
}

Task<void> CcFileEditorHost::activateCurrent()
{
    QPointer<CodeEditorController> c = controller_;
    if (!c || !c->isReady())
        co_return;
    std::shared_ptr<Session> s = activeSession();
    if (!s || s->disposed)
        co_return;
    CcTextFileEditorModel* m = s->model;
    // Neither state has a text to open. The model's changed signal asks for another activation
    // when that is over.
    if (m->isLoading() || showsBlockedPage(*m))
        co_return;
    // The model signals many changes for the document already shown, and this ends those rounds
    // before the page is called.
    if (current_ == s)
        co_return;
    // Raised by resetDocuments when the page loses its documents. Every wait below can let that
    // happen, or let the tab close, so the stale test follows the steps whose results are stored.
    const int generation = generation_;
    auto stale = [&] { return generation != generation_ || s->disposed || !c; };
    // The caret and scroll position must be read while the previous document is still the one
    // shown; after the switch below the page would answer for the new one. A failure costs only
    // that position, not the switch.
    if (std::shared_ptr<Session> previous = current_; previous && !previous->disposed && previous->documentUri) {
        try {
            previous->viewState = co_await c->captureViewState();
        } catch (const CancelledError&) {
            throw; // the host went meanwhile: nothing of it may run on
        } catch (const std::exception& e) {
            logFailure(QStringLiteral("[editor] captureViewState failed: "), e);
        }
        if (stale())
            co_return;
    }
    if (!s->documentUri) {
        // The counter gives every opening its own uri, even for the same file. A delayed close of
        // an old uri therefore cannot hit the document opened after it.
        const QString uri = QStringLiteral("qv-file://session/doc") + QString::number(documentCounter_++);
        // Text edited before the page was lost comes back from the host's copy, still unsaved.
        auto awaited30 = c->openDocument(uri, detectMonacoLanguage(m->fileName()), s->doc->editedText.value_or(m->viewText()),
                                         std::exchange(s->history, std::nullopt));
        co_await std::move(awaited30);
        // The page may hold the document although the session can no longer take it. The uri is
        // queued so that it does not stay open there without an owner; if the page was lost
        // meanwhile, closing fails quietly.
        if (stale()) {
            pendingClose_ << uri;
            co_return;
        }
        s->documentUri = uri;
        // Edits are reported by uri, and this entry is what leads them to the session. It is made
        // only after the opening has succeeded.
        byUri_.insert(uri, s);
        prepareEditCopy(s);
    }
    auto awaited31 = c->activateDocument(*s->documentUri);
    co_await std::move(awaited31);
    if (stale()) {
        // The page shows this document now, so the one kept as current is not what the keys reach:
        // forget it, and the next round shows the active tab's document again.
        if (c && generation == generation_) {
            current_.reset();
            activateAgain_ = true;
        }
        co_return;
    }
    // Set only once the page shows the document, since saving, revealing and cursor reports take
    // current_ to be what the user sees.
    current_ = s;
    // Read-only is an option of the one shared editor and not of a document, so it is carried over
    // on each switch. From a writable file to a read-only one the two values differ and the option
    // is sent; between two writable files nothing is.
    if (m->isReadonly() != appliedReadOnly_) {
        appliedReadOnly_ = m->isReadonly();
        Json options = Json::object();
        options["readOnly"] = appliedReadOnly_;
        auto awaited32 = c->updateOptions(std::move(options));
        co_await std::move(awaited32);
    }
    // The stored position is put back before the reveal below is tried, so a waiting jump to a
    // line wins over the old caret.
    if (s->viewState)
        { auto awaited33 = c->restoreViewState(*s->viewState); co_await std::move(awaited33); }
    Q_EMIT activated(s->key);
    tryReveal();
}

Task<void> CcFileEditorHost::flushPendingClose()
{
    // The list is taken out whole: uris queued during the waits go to the emptied list and stay
    // for a later round, and the loop never walks a list that grows.
    const QStringList uris = std::exchange(pendingClose_, {});
    for (const QString& uri : uris) {
        try {
            if (controller_)
                { auto awaited34 = controller_->closeDocument(uri); co_await std::move(awaited34); }
        } catch (const CancelledError&) {
            throw; // the host went meanwhile
        } catch (...) {
        }
    }
}

void CcFileEditorHost::resetDocuments()
{
    // Makes activations and history reads that are now waiting on the page see themselves as
    // outdated when they resume.
    ++generation_;
    current_.reset();
    byUri_.clear();
    // The uris named documents of the lost page, so there is nothing left to close.
    pendingClose_.clear();
    // The option sent to the old page is gone with it. Starting from false makes the next
    // activation send read-only again when the file needs it.
    appliedReadOnly_ = false;
    // The page lost its documents; each opens again on its next activation, with what was
    // typed in it, its dirty mark and, where they were read before, its undo steps and caret.
    for (auto& [k, s] : sessions_)
        s->documentUri.reset();
}

Task<void> CcFileEditorHost::keepHistoriesForReload()
{
    QPointer<CodeEditorController> c = controller_;
    // Noted so that the rest is skipped if the page is lost between two sessions: the uris would
    // no longer mean anything to it.
    const int generation = generation_;
    const auto sessions = sessions_; // the list may change while the page answers
    for (const auto& [k, s] : sessions) {
        if (!c || generation != generation_)
            co_return;
        if (s->disposed || !s->documentUri)
            continue;
        const QString uri = *s->documentUri;
        // Only the shown document has a live caret to read. The others had theirs stored when they
        // were switched away from.
        if (s == current_) {
            auto capturing = c->captureViewState();
            Json state = co_await std::move(capturing);
            if (!s->disposed)
                s->viewState = std::move(state);
        }
        auto taking = c->takeHistory(uri);
        std::optional<Json> history = co_await std::move(taking);
        // The uri is compared again because the session may have been closed, or opened under
        // another uri, during the wait. The history is handed over once, at the next opening, and
        // then emptied.
        if (!s->disposed && s->documentUri == uri)
            s->history = std::move(history);
    }
}

void CcFileEditorHost::onContentChanged(const QString& uri, bool isFlush, const Json& changes)
{
    // An event for a closed document finds no entry, and value() gives a null pointer, so late
    // events end here.
    std::shared_ptr<Session> s = byUri_.value(uri);
    if (!s || s->disposed)
        return;
    // Taken, not copied: an edit of a shared copy would copy the whole text on every key.
    QString text = s->doc->editedText ? std::move(*s->doc->editedText) : s->model->viewText();
    s->doc->editedText.reset();
    const bool applied = applyChanges(text, changes);
    if (!applied)
        textSyncTimer_->start(0); // the page's copy is read back instead
    // A flush is not typing: it leaves no edited copy, does not mark the model dirty and does not
    // count as an edit, which the reload sync depends on.
    if (isFlush) {
        freeOnWorker(std::move(text));
        return;
    }
    // Lets a running reload sync find out that a key was pressed while it waited, even if the text
    // ended up the same.
    ++s->edits;
    // Typed and undone back to what is on disk: nothing is unsaved.
    const QString& saved = s->model->viewText();
    // Counts only if the edits were applied in full, since a partly edited text proves nothing
    // about what the page shows. For example, typing "x" and deleting it again gives the saved
    // text, and the model turns clean.
    const bool backToSaved = applied && text.size() == saved.size() && text == saved;
    // Stored before the model is marked, so whoever reacts to the mark finds the new text. It is
    // kept even when it equals the saved text, which spares a full copy on the next key.
    s->doc->editedText = std::move(text);
    lastEditAtMs_ = QDateTime::currentMSecsSinceEpoch();
    if (backToSaved)
        s->model->markClean();
    else
        s->model->markContentChanged();
    if (s == current_)
        textSyncTimer_->start();
}

void CcFileEditorHost::prepareEditCopy(const std::shared_ptr<Session>& s)
{
    // Makes the host's own copy of a long text before it is needed. Otherwise the first key would
    // have to copy the whole shared text on the loop. Short texts are left out, as copying them
    // then is cheap.
    const QString view = s->model->viewText();
    if (s->doc->editedText || view.size() <= CodeEditorController::kTextPartUnits)
        return;
    scope_.spawn([s, view]() -> Task<void> {
        // Built from pointer and length to force a real copy. Copying the QString itself would
        // only share the buffer, and the first edit would still pay for it.
        std::function<QString()> copy = [view] { return QString(view.constData(), view.size()); };
        auto copying = onWorker(std::move(copy));
        QString own = co_await std::move(copying);
        // Still the text the copy was made of, and no key typed meanwhile.
        if (!s->disposed && !s->doc->editedText && s->model->viewText().constData() == view.constData())
            s->doc->editedText = std::move(own);
    }, "editor edit copy");
}

void CcFileEditorHost::onSelectionChanged(const std::optional<EditorRange>& range)
{
    if (!range || !controller_ || !controller_->isReady() || !current_ || current_->disposed)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The reason is told from the time since the last edit and since the last jump. The text and
    // the caret both change on a key, so without the edit time ordinary typing would look like a
    // move by the user.
    const NavigationReason reason =
        classifyCursorChange(std::chrono::milliseconds(now - lastEditAtMs_), std::chrono::milliseconds(now - lastNavigationAtMs_));
    if (reason == NavigationReason::navigation)
        return; // a reveal reports itself
    const EditorNavSelection selection{range->startLine, range->startColumn, range->endLine, range->endColumn};
    container_.read(editorCursorProvider).report(current_->model->filePath(), reason, selection);
}

Task<void> CcFileEditorHost::syncLanguageServer(QString path, QString text, bool saved)
{
    // Without an open project, or with no manager for its root, there is no server to tell, and
    // the call ends quietly.
    const std::optional<QString> root = container_.read(activeProjectProvider).local.rootPath;
    if (!root || root->isEmpty())
        co_return;
    std::shared_ptr<LspServerManager> manager = getLspServerManager(*root);
    if (!manager)
        co_return;
    try {
        // The text is sent before the save notice, so the server does not handle a save against
        // text it has not seen. Path and text are held by value because the caller may be gone
        // during these waits.
        auto changing = manager->changeFile(path, text);
        co_await std::move(changing);
        if (saved) {
            auto saving = manager->saveFile(path);
            co_await std::move(saving);
        }
    } catch (const CancelledError&) {
        throw; // the host went meanwhile: nothing of it may run on
    } catch (const std::exception& e) {
        logFailure(saved ? QStringLiteral("[lsp] didSave sync failed: ") : QStringLiteral("[lsp] didChange sync failed for ") + path + QStringLiteral(": "), e);
    }
}

Task<void> CcFileEditorHost::ensureLsp(QString rootPath)
{
    // Does nothing when language servers are switched off or the root already has a manager, so it
    // can be called each time a file needs one.
    if (!container_.read(lspEnabledProvider).value() || getLspServerManager(rootPath))
        co_return;
    // A second call during the start waits for it here and does not start the servers twice.
    if (lspInitInProgress_) {
        auto waiting = waitForInitialization(rootPath);
        co_await std::move(waiting);
        co_return;
    }
    const std::optional<QString> user = container_.read(currentUserIdProvider).value();
    if (!user || user->isEmpty())
        co_return;
    lspInitInProgress_ = true;
    QPointer<CcFileEditorHost> self(this);
    try {
        PluginErrors errors;
        LspServerConfigs configs = extractLspServersFromPlugins(container_.read(loadedPluginsProvider), *user, errors);
        if (!configs.isEmpty()) {
            initializeLspServerManager(std::move(configs), rootPath);
            auto waiting = waitForInitialization(rootPath);
            co_await std::move(waiting);
        }
    } catch (const std::exception& e) {
        logFailure(QStringLiteral("[editor] lazy LSP init failed: "), e);
    }
    // The host may be destroyed while the servers start, and the flag is a member, so it is
    // cleared only if the host is still there.
    if (self)
        lspInitInProgress_ = false;
}

void CcFileEditorHost::revealInCurrent(int line, int column)
{
    QPointer<CodeEditorController> c = controller_;
    if (!c || !c->isReady() || !current_ || current_->disposed)
        return;
    // Set before the caret moves, so the selection event that the move causes is taken as a
    // navigation and dropped by onSelectionChanged. The one report comes from the coroutine below,
    // after the move.
    lastNavigationAtMs_ = QDateTime::currentMSecsSinceEpoch();
    // Kept now, because another file may be current by the time the move is reported.
    const QString path = current_->model->filePath();
    scope_.spawn([this, c, line, column, path]() -> Task<void> {
        try {
            if (!c)
                co_return;
            auto moving = c->setPosition(line, column);
            co_await std::move(moving);
            if (!c)
                co_return;
            // Start and end are the same point: the view scrolls to the caret without selecting
            // anything.
            auto revealing = c->revealRange(EditorRange{line, column, line, column});
            co_await std::move(revealing);
            container_.read(editorCursorProvider).report(path, NavigationReason::navigation, EditorNavSelection::caret(line, column));
        } catch (const CancelledError&) {
            throw; // the host went meanwhile: nothing of it may run on
        } catch (const std::exception& e) {
            logFailure(QStringLiteral("[editor] reveal failed: "), e);
        }
        refocus();
    }, "editor reveal in current");
}

void CcFileEditorHost::syncDocAfterReload(const std::shared_ptr<Session>& s)
{
    // With no document on the page, dropping the copy is enough. The next activation opens the
    // model's new text, as it prefers the edited copy only where one exists.
    if (!s->documentUri || !controller_) {
        s->doc->editedText.reset();
        if (!s->disposed)
            s->model->markClean();
        return;
    }
    const QString uri = *s->documentUri;
    QPointer<CodeEditorController> c = controller_;
    scope_.spawn([this, s, uri, c]() -> Task<void> {
        // Compared after the waits. If the count was 7 and a key makes it 8 after the new text
        // came in, the copy and the dirty mark stay; if it is still 7, the document is as on disk
        // and both are cleared.
        const quint64 editsBefore = s->edits;
        bool replaced = true;
        try {
            if (c) {
                auto replacing = c->replaceDocumentTextIfUnchanged(uri, s->model->viewText());
                replaced = co_await std::move(replacing);
            }
            if (!replaced && c && !s->disposed) {
                // A key reached the page before the new text did: what the page shows, with it,
                // is the user's unsaved text, typed over the file as it was before the change, so
                // its save is a conflict until the user chooses, never a silent write over it.
                auto reading = c->documentText(uri);
                QString typed = co_await std::move(reading);
                if (!s->disposed) {
                    s->doc->editedText = std::move(typed);
                    s->model->keepTextTypedBeforeTheReload();
                }
                co_return;
            }
        } catch (const CancelledError&) {
            throw; // the host went meanwhile: nothing of it may run on
        } catch (const std::exception& e) {
            logFailure(QStringLiteral("[editor] setText after reload failed: "), e);
        }
        // Typed after the new text came in: the key is on it, and unsaved.
        if (s->edits != editsBefore)
            co_return;
        s->doc->editedText.reset();
        if (!s->disposed) {
            s->model->markClean();
            // The reload gave the model a new text, so a copy prepared earlier no longer fits and
            // a long file needs another one.
            prepareEditCopy(s);
            if (s == current_)
                refocus();
        }
    }, "editor reload sync");
}

void CcFileEditorHost::tryReveal()
{
    PendingRevealNotifier& pending = container_.read(pendingRevealProvider);
    const std::optional<PendingReveal> reveal = pending.value();
    if (!reveal)
        return;
    // Checked before the editor's state, so an outdated request is removed even while no file is
    // shown and cannot move the caret much later.
    if (reveal->isStale(*container_.read(codingClockProvider))) {
        pending.clear();
        return;
    }
    if (!controller_ || !controller_->isReady() || !current_ || current_->disposed)
        return;
    // Both sides are cleaned, so "/src/./a.c" and "/src/a.c" count as the same file. When they
    // differ the request stays pending.
    if (QDir::cleanPath(current_->model->filePath()) != QDir::cleanPath(reveal->path))
        return; // a later activation of that file applies it
    // Cleared before the coroutine starts, so a second call during its waits does not apply the
    // same jump again.
    pending.clear();
    std::shared_ptr<Session> s = current_;
    QPointer<CodeEditorController> c = controller_;
    scope_.spawn([this, s, c, reveal]() -> Task<void> {
        // The tab can change between the request and this point, and the line would then be
        // applied to another file.
        if (current_ != s || !c)
            co_return;
        // A request without a column goes to the start of the line, as editor columns begin at 1.
        const int column = reveal->column.value_or(1);
        try {
            co_await c->layout();
            auto awaited36 = c->setPosition(reveal->line, column);
            co_await std::move(awaited36);
            auto awaited37 = c->revealRange(EditorRange{reveal->line, column, reveal->line, column});
            co_await std::move(awaited37);
            lastNavigationAtMs_ = QDateTime::currentMSecsSinceEpoch();
        } catch (const CancelledError&) {
            throw; // the host went meanwhile: nothing of it may run on
        } catch (const std::exception& e) {
            logFailure(QStringLiteral("[editor] reveal ") + reveal->path + QLatin1Char(':') + QString::number(reveal->line) + QStringLiteral(" failed: "), e);
        }
        refocus();
    }, "editor reveal");
}

Task<void> CcFileEditorHost::saveCurrent()
{
    std::shared_ptr<Session> s = current_;
    if (!s || s->disposed || !s->documentUri || !controller_)
        co_return;
    // A file the user did not change is never written: the editor's copy of it is not its bytes.
    if (!s->model->isDirty())
        co_return;
    // The page's text is preferred, with the host's copy as the fallback, so a page that fails to
    // answer does not prevent the save.
    auto reading = textToSave(controller_, s->documentUri, s->doc->editedText.value_or(s->model->viewText()));
    QString text = co_await std::move(reading);
    // The tab can close while the page answers, and its session must not start a write after that.
    if (s->disposed)
        co_return;
    auto awaited39 = s->model->saveFromView(text);
    const SaveResult result = co_await std::move(awaited39);
    if (result.status == SaveStatus::success) {
        textSyncTimer_->stop();
        // Sent only after a successful write: a save notice for a refused or failed write would
        // describe a file that is not on disk.
        auto syncing = syncLanguageServer(s->model->filePath(), text, true);
        co_await std::move(syncing);
    }
    freeOnWorker(std::move(text));
    showSaveOutcome(result);
}

Task<void> CcFileEditorHost::chooseEncoding()
{
    std::shared_ptr<Session> s = current_;
    if (!s || s->disposed)
        co_return;
    QList<ChoiceSheetRow> rows;
    // The ✓ is added to the label only. The row's value stays the plain codec name, which is what
    // the sheet gives back.
    for (const auto& [name, label] : reopenEncodings())
        rows.append({name, name == s->model->encoding().name ? label + QStringLiteral(" ✓") : label, {}});
    AppDialogRoute* route = ChoiceSheet::open(this, ChoiceSheet::Options{.title = I(QStringLiteral("Reopen with Encoding")), .rows = rows,
                                                                        .cancelLabel = I(QStringLiteral("Cancel"))});
    const std::optional<QString> chosen = co_await ChoiceSheet::result(route);
    // The sheet can stay open while tabs change. The choice was made for the file shown then, so
    // it is dropped if another one is current. A cancelled sheet gives no value and ends here too.
    if (chosen && current_ == s)
        co_await reopenCurrentWithEncoding(*chosen);
}

Task<void> CcFileEditorHost::reopenCurrentWithEncoding(QString encodingName)
{
    std::shared_ptr<Session> s = current_;
    if (!s || s->disposed)
        co_return;
    // Reopening decodes the file's bytes again and would replace the text on show, so unsaved
    // changes have to be settled by the user first.
    if (s->model->isDirty()) {
        AppToast::warning(this, I(QStringLiteral("Save or discard the changes first")));
        co_return;
    }
    auto reopening = s->model->reopenWithEncoding(FileEncoding::other(encodingName));
    const std::optional<QString> refused = co_await std::move(reopening);
    if (refused && !s->disposed)
        AppToast::error(this, *refused);
}

void CcFileEditorHost::showSaveOutcome(const SaveResult& result)
{
    // A success shows nothing here. Failure and conflict differ in kind: the first is an error
    // with its reason, the second a warning.
    if (result.status == SaveStatus::failure)
        AppToast::error(this, I(QStringLiteral("Save failed: {error}"), {{QStringLiteral("error"), result.message}}));
    else if (result.status == SaveStatus::conflict)
        AppToast::warning(this, I(QStringLiteral("File conflict: modified on disk since last read.")), 4000);
}

Task<QString> CcFileEditorHost::liveText(std::shared_ptr<CcTextFileDocument> doc)
{
    // Stays empty when this host has no open document for the text, and textToSave then returns
    // the copy without asking the page.
    std::optional<QString> uri;
    for (auto& [k, s] : sessions_)
        if (s->doc == doc && !s->disposed)
            uri = s->documentUri;
    auto reading = textToSave(controller_, uri, doc->editedText.value_or(doc->model->viewText()));
    co_return co_await std::move(reading);
}

namespace {

// The lines that differ between the file on disk and the unsaved text, as a unified diff.
QString comparisonText(const QString& disk, const QString& yours)
{
    QStringList out;
    // Equal texts give no hunks and so an empty string, which the dialog turns into a sentence of
    // its own. A hunk of 2 old lines at 3 and 3 new lines at 3 gets the header "@@ -3,2 +3,3 @@".
    for (const StructuredPatchHunk& h : buildStructuredPatch(disk, yours)) {
        out << QStringLiteral("@@ -%1,%2 +%3,%4 @@").arg(h.oldStart).arg(h.oldLines).arg(h.newStart).arg(h.newLines);
        out << h.lines;
    }
    return out.join(u'\n');
}

} // namespace

Task<void> CcFileEditorHost::takeDiskAsBasis(std::shared_ptr<Session> s, bool thenSave)
{
    // Settles the outside change in the model first, because a save tried while the conflict
    // stands would be refused. A returned text means the model did not accept it, and then nothing
    // is saved.
    const std::optional<ShownText> refused = co_await s->model->ignoreExternalChange();
    if (s->disposed)
        co_return;
    if (refused) {
        AppToast::error(this, refused->translated());
        co_return;
    }
    // saveCurrent writes whatever is current. If the user switched tabs during the wait, going on
    // would save a different file from the one that was confirmed.
    if (s != current_)
        co_return;
    if (thenSave)
        co_await saveCurrent();
    else
        refocus();
}

Task<void> CcFileEditorHost::compareWithDisk(std::shared_ptr<Session> s)
{
    co_await scope_.enter();
    if (!s || s->disposed)
        co_return;
    // Path and encoding are copied on the loop, so the worker below needs nothing from the model,
    // which may be gone by the time it runs.
    const QString path = s->model->filePath();
    const FileEncoding encoding = s->model->encoding();
    auto typing = liveText(s->doc);
    const QString yours = co_await std::move(typing);
    // Read and compared on a worker: a megabyte file's diff would hold the loop.
    std::function<QString()> comparing = [path, encoding, yours]() -> QString {
        // A file that cannot be read is compared as empty, so all of the user's lines show as
        // added. Bytes that do not fit the encoding are decoded as UTF-8 instead, and the dialog
        // still opens.
        const QByteArray bytes = CcTextFileEditorModel::readBoundedBytes(path).value_or(QByteArray());
        const QString disk = editorViewText(decodeFileTextStrict(bytes, encoding).value_or(decodeUtf8KeepingBytes(bytes)));
        return comparisonText(disk, yours);
    };
    const QString diff = co_await onWorker(std::move(comparing));
    if (s->disposed)
        co_return;
    auto* text = new QPlainTextEdit;
    text->setObjectName(QStringLiteral("editorCompareText"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setMinimumHeight(360);
    setShownPlainText(text, diff.isEmpty() ? I(QStringLiteral("The file on disk holds the same text.")) : diff);
    auto* close = new AppActionButton(I(QStringLiteral("Close")), AppActionKind::secondary);
    auto* reload = new AppActionButton(I(QStringLiteral("Reload from Disk")), AppActionKind::secondary);
    auto* overwrite = new AppActionButton(I(QStringLiteral("Save Anyway")), AppActionKind::primary);
    overwrite->setDestructive(true);
    auto* shell = new AppDialogShell({.title = I(QStringLiteral("{name} on disk and your unsaved text"), {{QStringLiteral("name"), s->model->fileName()}}),
                                      .subtitle = I(QStringLiteral("Lines with - are on disk, lines with + are yours.")),
                                      .children = {text},
                                      .actions = {close, AppDialogShell::hSpacer(8), reload, AppDialogShell::hSpacer(8), overwrite},
                                      .width = 760,
                                      .maxHeight = 640});
    auto* route = new AppDialogRoute(window(), shell);
    close->onPressed([route] { route->close(); });
    reload->onPressed([route] { route->close(QStringLiteral("reload")); });
    overwrite->onPressed([route] { route->close(QStringLiteral("overwrite")); });
    // The buttons answer with a word. Close answers without one, which matches neither branch
    // below, so the conflict stays as it was.
    const QString chosen = (co_await appDialogResult(route)).toString();
    // The dialog does not keep the tab open, and neither choice may act on a session that was
    // closed behind it.
    if (s->disposed)
        co_return;
    if (chosen == QLatin1String("overwrite")) {
        co_await takeDiskAsBasis(s, true);
    } else if (chosen == QLatin1String("reload")) {
        co_await s->model->reload();
    }
}

Task<void> CcFileEditorHost::addSelectionToChat()
{
    std::shared_ptr<Session> s = current_;
    if (!s || !controller_)
        co_return;
    std::optional<EditorRange> sel;
    try {
        // A failed read leaves the selection empty, and the whole file is then added, just as when
        // nothing is selected.
        sel = co_await controller_->selection();
    } catch (const CancelledError&) {
        throw; // the host went meanwhile
    } catch (...) {
    }
    if (s->disposed)
        co_return;
    if (sel && !sel->isEmpty())
        addFileToChat(container_, s->model->filePath(), sel->startLine, sel->endLine);
    else
        addFileToChat(container_, s->model->filePath());
}

void CcFileEditorHost::refocus()
{
    QPointer<CodeEditorController> c = controller_;
    // Waits for the event in progress to end, so a click that is still being handled does not take
    // the focus back. Tied to this widget, the timer does not fire once the host is gone.
    QTimer::singleShot(0, this, [c] {
        // The pointer is passed to the coroutine as an argument and not captured. The lambda is a
        // temporary that dies at the end of the statement, and captures would die with it, while
        // arguments live in the coroutine's own frame.
        if (c && c->isReady())
            spawnDetached([](QPointer<CodeEditorController> c) -> Task<void> {
                try {
                    if (c)
                        co_await c->focus();
                } catch (...) {
                }
            }(c), "editor focus");
    });
}

void CcFileEditorHost::refreshChrome()
{
    // Follows the active tab and not the document on the page, so a file that cannot be shown gets
    // its page although it never becomes current. With another kind of tab active the model is
    // null, and the editor page is shown without a banner.
    std::shared_ptr<Session> s = activeSession();
    CcTextFileEditorModel* m = s ? s->model : nullptr;
    const bool blocked = m && showsBlockedPage(*m);
    if (blocked) {
        openAnyway_->setText(I(QStringLiteral("Open Anyway")));
        if (m->error()) {
            blockedLabel_->setText(*m->shownError());
            blockedPath_->setText(m->isMissing() ? I(QStringLiteral("The file will be restored when re-created on disk.")) : QString());
            // Loading by force is offered for a file that is too large or looks binary. A read
            // error is no such limit, so the button is hidden there.
            openAnyway_->hide();
        } else {
            blockedLabel_->setText(m->isTooLarge() ? I(QStringLiteral("File is too large (>1 MB) to open in editor"))
                                                   : I(QStringLiteral("File appears to be binary and cannot be opened in the editor")));
            blockedPath_->setText(m->filePath());
            openAnyway_->show();
        }
        stack_->setCurrentWidget(blocked_);
        return;
    }
    stack_->setCurrentWidget(editorArea_);
    // The buttons are reused by every state of the banner, and this runs on each model change.
    // Without dropping the old connections, a click after three refreshes would run its action
    // three times, perhaps for a file no longer active.
    bannerPrimary_->disconnect();
    bannerSecondary_->disconnect();
    bannerCompare_->disconnect();
    bannerCompare_->hide();
    // Writing over what is on disk now, or putting a file that went back under its name, is the
    // user's choice; so is reading the disk's text over the unsaved one.
    const auto saveAnyway = [this, s] {
        if (!s->disposed)
            scope_.spawn([this, s] { return takeDiskAsBasis(s, true); }, "save anyway");
    };
    // Shown again because the first branch hides it, and the others rely on finding it visible.
    bannerPrimary_->show();
    // The order of the branches is their rank: a file that can no longer be read or shown, then a
    // missing one, then a conflict, then a plain outside change. This one offers no button, as the
    // text can only be kept for now.
    if (m && m->isDirty() && !m->isMissing() && (m->error() || m->isTooLarge() || m->isBinary())) {
        const QString why = m->error() ? *m->shownError()
                            : m->isTooLarge() ? I(QStringLiteral("File is too large (>1 MB) to open in editor"))
                                              : I(QStringLiteral("File appears to be binary and cannot be opened in the editor"));
        // The reason may name the file's path: shown plain, hidden characters as markers.
        setPlainText(bannerLabel_, why + QLatin1Char(' ') + I(QStringLiteral("The unsaved text is kept and shown here.")));
        bannerPrimary_->hide();
        bannerSecondary_->hide();
        banner_->show();
    } else if (m && m->isDirty() && m->isMissing()) {
        // There is nothing on disk to reload or compare with, so writing the file again is the
        // only choice offered.
        bannerLabel_->setText(I(QStringLiteral("This file was deleted or moved on disk.")));
        bannerPrimary_->setText(I(QStringLiteral("Save Anyway")));
        connect(bannerPrimary_, &QPushButton::clicked, this, saveAnyway);
        bannerSecondary_->hide();
        banner_->show();
    } else if (m && m->hasConflict()) {
        // In a conflict the first button takes the disk's text and the second the user's, while
        // Compare shows the difference and offers both again.
        bannerLabel_->setText(I(QStringLiteral("File was modified on disk since last read. Save blocked to avoid data loss.")));
        bannerPrimary_->setText(I(QStringLiteral("Reload from Disk")));
        bannerSecondary_->setText(I(QStringLiteral("Save Anyway")));
        connect(bannerPrimary_, &QPushButton::clicked, this, [m] { spawnDetached(m->reload(), "reload from disk"); });
        connect(bannerSecondary_, &QPushButton::clicked, this, saveAnyway);
        bannerCompare_->setText(I(QStringLiteral("Compare")));
        connect(bannerCompare_, &QPushButton::clicked, this, [this, s] { scope_.spawn([this, s] { return compareWithDisk(s); }, "compare with disk"); });
        bannerCompare_->show();
        bannerSecondary_->show();
        banner_->show();
    } else if (m && m->hasExternalChange()) {
        bannerLabel_->setText(I(QStringLiteral("This file has been changed externally. Unsaved changes may be overwritten.")));
        bannerPrimary_->setText(I(QStringLiteral("Reload")));
        bannerSecondary_->setText(I(QStringLiteral("Ignore")));
        connect(bannerPrimary_, &QPushButton::clicked, this, [m] { spawnDetached(m->reload(), "reload"); });
        // Ignoring settles the change without saving: the unsaved text stays as it is and the
        // focus returns to the editor.
        connect(bannerSecondary_, &QPushButton::clicked, this, [this, s] {
            if (!s->disposed)
                scope_.spawn([this, s] { return takeDiskAsBasis(s, false); }, "ignore outside change");
        });
        bannerSecondary_->show();
        banner_->show();
    } else {
        banner_->hide();
    }
}

} // namespace tallisk
