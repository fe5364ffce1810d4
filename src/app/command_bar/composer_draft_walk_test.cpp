// Every way a conversation leaves the screen, and what its composer holds when it comes back.

#include "app/chat_session/pending_attachments.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/command_bar/chip_text.h"
#include "app/command_bar/command_bar.h"
#include "app/command_bar/command_bar_agent.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/command_bar/composer_docks.h"
#include "app/command_bar/pasted_text.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "commands.h"
#include "query/command_queue.h"
#include "services/state/session_scope.h"
#include "types/permission_mode.h"
#include "tests/support/killed_typing_child.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tests/support/async_test.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/temp_app_root.h"
#include "utils/async/completer.h"
#include "tools/file_tools_sandbox.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <QtWidgets/QVBoxLayout>

#include <functional>

#include <csignal>
#include <cstdio>

#include <sys/stat.h>

namespace tallisk {
namespace {

using test::waitUntil;

const QString kUser = QStringLiteral("walk-user");

class WalkAgent final : public CommandBarAgent {
public:
    struct Sent {
        QString text;
        QList<ChatImageRef> refs;
        QList<ChatFileRef> files;
    };
    QString id = QStringLiteral("c1");
    CommandQueue queue;
    QList<Sent> sent;

    QString conversationId() const override { return id; }
    bool isBusy() const override { return false; }
    Task<void> send(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode) override
    {
        sent << Sent{text, refs, files};
        co_return;
    }
    // While hold is set a send waits on it: its conversation has not taken the message yet.
    std::optional<Completer<void>> hold;
    std::function<void()> accept;
    QStringList sentIds;
    Task<void> sendReportingAcceptance(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode,
                                       std::function<void()> accepted, QString sendId) override
    {
        accept = accepted;
        sentIds << sendId;
        if (hold) {
            const SharedFuture<void> taken = hold->future();
            co_await taken;
        }
        co_await send(std::move(text), std::move(refs), std::move(files), mode);
        accepted();
    }
    void cancelTurn() override {}
    CommandQueue* activeQueue() override { return &queue; }
    QList<CommandPtr> slashCommands() override { return desktopBuiltInCommands(); }
    Task<QStringList> shellHistory() override { co_return QStringList(); }
    void select(const QString& next)
    {
        id = next;
        Q_EMIT changed();
    }
    // As the application tells it: the project first, then the page moves to a new conversation.
    void switchProject()
    {
        Q_EMIT projectChanged();
        select(QString());
    }
};

ChatImageRef leafPhoto()
{
    return ChatImageRef{1, QStringLiteral("file:///leaf.jpg"), QStringLiteral("dGh1bWI=")};
}

const ChatFileRef kNotes{QStringLiteral("/work/notes.md"), 3, 9};
const QString kLongPaste = QString(900, QLatin1Char('p')) + QStringLiteral("\nlast line");

class ComposerDraftWalk : public ::testing::Test {
public:
    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        openAccount();
        openBar();
    }
    void TearDown() override
    {
        closeBar();
        if (container)
            container->dispose();
    }

    void openAccount(std::optional<QString> folder = std::nullopt)
    {
        container = std::make_unique<StateContainer>();
        // The composer reads no account settings here; the drafts are the account's all the same.
        container->overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        container->overrideWith(userSettingsProvider, [](StateContainer&) {
            return Selection<std::optional<UserSettings>>(nullptr, [] { return std::optional<UserSettings>(); });
        });
        if (folder)
            container->read(composerDraftStoreProvider)->openFolder(*folder, [](const QString& key, const QString& sendId) {
                return transcriptHoldsSend(kUser, key, sendId);
            });
        else
            openComposerDrafts(*container, kUser);
    }
    void openBar()
    {
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        auto* layout = new QVBoxLayout(window.get());
        layout->addStretch();
        bar = std::make_unique<CommandBar>(*container, agent, CommandBarOptions{}, window.get());
        layout->addWidget(bar.get());
        window->show();
        bar->input()->setFocus();
    }
    void closeBar()
    {
        bar.reset();
        window.reset();
    }
    void signOutAndIn()
    {
        closeBar();
        container->dispose();
        agent = std::make_shared<WalkAgent>();
        openAccount();
        openBar();
    }

    // Text, an image chip, a file chip and a long paste, as a user puts them together.
    void fillDraft()
    {
        QTest::keyClicks(bar->input(), "what is wrong with this leaf ");
        addPendingImage(*container, agent->id, leafPhoto());
        QTest::keyClicks(bar->input(), " see ");
        addPendingFile(*container, agent->id, kNotes);
        QTest::keyClicks(bar->input(), " and ");
        bar->insertPastedText(kLongPaste);
        // Typed while a turn ran: a prompt with its photo, and a shell command.
        CommandQueue& queue = scopeQueue();
        QueuedCommand prompt;
        prompt.value = kQueuedPrompt;
        auto message = std::make_shared<UserMessage>(kQueuedPrompt);
        message->photoRefs = QList<ChatImageRef>{queuedPhoto()};
        // Queued under a persona and a mode the composer may no longer show when it runs.
        message->personaId = QStringLiteral("plant-doctor");
        message->permissionMode = PermissionMode::plan;
        prompt.preparedMessage = message;
        queue.enqueue(prompt);
        QueuedCommand shell;
        shell.mode = CommandMode::bash;
        shell.value = QStringLiteral("make test");
        queue.enqueue(shell);
        // Shown as a prompt when it was typed, though it opens with "/".
        QueuedCommand path;
        path.value = QStringLiteral("/etc/hosts is it read at start?");
        path.asPrompt = true;
        path.preparedMessage = std::make_shared<UserMessage>(path.value);
        queue.enqueue(path);
    }

    // Killed once the event loop has written what changed, and started again over what was on
    // disk then.
    void killAndRestart()
    {
        container->read(composerDraftStoreProvider)->flush();
        const QString after = QDir(root.path()).filePath(QStringLiteral("after-kill-%1").arg(++kills));
        ASSERT_TRUE(QDir().mkpath(after));
        for (const QString& name : QDir(draftFolder()).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(QDir(draftFolder()).filePath(name), QDir(after).filePath(name)));
        closeBar();
        container->dispose();
        agent = std::make_shared<WalkAgent>();
        openAccount(after);
        openBar();
    }
    int kills = 0;

    // What fillDraft put together is in the composer again: the text shown, its photo, file and paste.
    void expectFilledDraft(const QString& shown)
    {
        EXPECT_EQ(bar->text(), shown);
        EXPECT_EQ(container->read(pendingRefsProvider(agent->id))->value(), QList<ChatImageRef>{leafPhoto()});
        EXPECT_EQ(container->read(pendingFilesProvider(agent->id))->value(), QList<ChatFileRef>{kNotes});
        EXPECT_EQ(container->read(pastedTextRefsProvider(agent->id))->value().value(1), kLongPaste);
    }

    CommandQueue& scopeQueue() { return *container->read(sessionScopeProvider(agent->id))->commandQueue; }
    // Mode, text, photos, persona and permission mode of what waits in the queue, in order.
    std::string queuedNow()
    {
        QStringList out;
        for (const QueuedCommandPtr& c : scopeQueue().snapshot()) {
            QString with;
            if (const std::shared_ptr<const UserMessage>& m = c->preparedMessage) {
                for (const ChatImageRef& r : m->photoRefs.value_or(QList<ChatImageRef>()))
                    with += QStringLiteral(" +") + r.sourceUrl;
                if (m->personaId)
                    with += QStringLiteral(" as ") + *m->personaId;
                if (m->permissionMode)
                    with += QStringLiteral(" in ") + permissionModeValueName(*m->permissionMode);
            }
            if (c->asPrompt)
                with += QStringLiteral(" (a prompt)");
            out << commandModeText(c->mode) + QStringLiteral(": ") + c->value + with;
        }
        return out.join(QStringLiteral(" | ")).toStdString();
    }
    static ChatImageRef queuedPhoto() { return ChatImageRef{2, QStringLiteral("file:///stem.jpg"), std::nullopt}; }
    const QString kQueuedPrompt = QStringLiteral("and the stem?");

    QString draftFolder() const { return container->read(composerDraftStoreProvider)->folder(); }

    test::TempAppRoot root;
    std::unique_ptr<StateContainer> container;
    std::shared_ptr<WalkAgent> agent = std::make_shared<WalkAgent>();
    std::unique_ptr<QWidget> window;
    std::unique_ptr<CommandBar> bar;
};

// A way the composer, the account or the process goes, and what comes back after it.
struct Way {
    const char* name;
    std::function<void(ComposerDraftWalk&)> leave;
};

TEST_F(ComposerDraftWalk, EveryWayOutBringsTheDraftBackWhole)
{
    const std::vector<Way> ways{
        {"the page with the composer is replaced",
         [](ComposerDraftWalk& w) {
             w.closeBar();
             w.openBar();
         }},
        {"the conversation is evicted while another one is shown",
         [](ComposerDraftWalk& w) {
             w.agent->select(QStringLiteral("c2"));
             evictChatConversation(*w.container, QStringLiteral("c1"));
             w.agent->select(QStringLiteral("c1"));
         }},
        {"another project is opened and then this one again",
         [](ComposerDraftWalk& w) {
             w.agent->switchProject();
             w.agent->select(QStringLiteral("c1"));
         }},
        {"sign-out and sign-in", [](ComposerDraftWalk& w) { w.signOutAndIn(); }},
        {"the application is killed and started again",
         [](ComposerDraftWalk& w) {
             // What is on disk once the event loop has run, copied before anything else runs.
             ASSERT_TRUE(waitUntil([&] { return !QDir(w.draftFolder()).entryList(QDir::Files).isEmpty(); }));
             QTest::qWait(0);
             w.killAndRestart();
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        fillDraft();
        const QString shown = bar->text();
        ASSERT_TRUE(shown.contains(QChar(kImageSentinel)) && shown.contains(QChar(kFileSentinel)) && shown.contains("[Pasted text #1"));
        const std::string queued = queuedNow();
        ASSERT_EQ(queued, "CommandMode.prompt: and the stem? +file:///stem.jpg as plant-doctor in plan | CommandMode.bash: make test | "
                          "CommandMode.prompt: /etc/hosts is it read at start? (a prompt)");
        way.leave(*this);
        if (HasFatalFailure())
            return;
        expectFilledDraft(shown);
        EXPECT_EQ(queuedNow(), queued);
        // Taken by a turn, they leave the queue and the stored draft.
        scopeQueue().remove(scopeQueue().snapshot());

        // Sent, it is the message the user put together, and the draft is gone.
        const qsizetype before = agent->sent.size();
        QTest::keyClick(bar->input(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return agent->sent.size() > before; }));
        const WalkAgent::Sent& sent = agent->sent.last();
        EXPECT_TRUE(sent.text.startsWith("what is wrong with this leaf [Image #1] see ")) << sent.text.left(80).toStdString();
        EXPECT_TRUE(sent.text.endsWith(" and " + kLongPaste));
        EXPECT_EQ(sent.refs, QList<ChatImageRef>{leafPhoto()});
        EXPECT_EQ(sent.files, QList<ChatFileRef>{kNotes});
        // The agent clears what it took; here the composer's own lists stand for that.
        container->read(pendingRefsProvider(agent->id))->set({});
        container->read(pendingFilesProvider(agent->id))->set({});
        EXPECT_TRUE(container->read(composerDraftStoreProvider)->record(agent->id).isEmpty());
    }
}

// Text typed in the full-screen editor is in the draft as it is typed: a kill, or a quit in the
// order the host program ends (the screens, the account, then the window with the editor's page)
// brings it back.
TEST_F(ComposerDraftWalk, TheFullScreenEditorsTextOutlivesTheApplication)
{
    // The screens go, then the account; the page goes with the window, once the account is
    // destroyed or already when it is only disposed.
    const auto quit = [](bool pageBeforeAccountGoes) {
        return [pageBeforeAccountGoes](ComposerDraftWalk& w) {
            w.bar.reset();
            w.container->dispose();
            if (pageBeforeAccountGoes)
                w.window.reset();
            w.container.reset();
            w.window.reset();
        };
    };
    const std::vector<Way> ways{
        {"killed", [](ComposerDraftWalk& w) { w.killAndRestart(); }},
        {"quit", quit(false)},
        {"quit, the page going after the account is disposed", quit(true)},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        QTest::keyClicks(bar->input(), "begun");
        QTest::mouseClick(bar->expandButton(), Qt::LeftButton);
        FullScreenComposerPage* page = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (page = window->findChild<FullScreenComposerPage*>()) != nullptr; }));
        QTest::keyClick(page->editor(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(page->editor(), " and a long prompt typed full screen");
        way.leave(*this);
        if (HasFatalFailure())
            return;
        if (!bar) {
            agent = std::make_shared<WalkAgent>();
            openAccount();
            openBar();
        }
        EXPECT_EQ(bar->text(), QStringLiteral("begun and a long prompt typed full screen"));
        bar->input()->clear();
    }
}

// Enter was pressed and the conversation has not taken the message yet: whatever ends the
// composer or the process then, the message is back in the draft whole; once taken, it is not.
TEST_F(ComposerDraftWalk, ASendNotYetTakenComesBackAfterEveryWayOut)
{
    const std::vector<Way> ways{
        {"the application is killed", [](ComposerDraftWalk& w) { w.killAndRestart(); }},
        {"the composer closes, then the send fails",
         [](ComposerDraftWalk& w) {
             w.closeBar();
             w.agent->hold->completeError(std::make_exception_ptr(std::runtime_error("the service went away")));
             QTest::qWait(0);
             w.openBar();
         }},
        {"sign-out and sign-in while it waits", [](ComposerDraftWalk& w) { w.signOutAndIn(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        fillDraft();
        scopeQueue().remove(scopeQueue().snapshot());
        const QString shown = bar->text();
        agent->hold.emplace();
        agent->accept = nullptr;
        QTest::keyClick(bar->input(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return agent->accept != nullptr; }));
        ASSERT_EQ(bar->text(), "");
        way.leave(*this);
        if (HasFatalFailure())
            return;
        expectFilledDraft(shown);
        bar->input()->clear();
        container->read(pendingRefsProvider(agent->id))->set({});
        container->read(pendingFilesProvider(agent->id))->set({});
        container->read(pastedTextRefsProvider(agent->id))->set({});
    }

    // Taken, it stays taken: a kill right after leaves nothing to send again.
    QTest::keyClicks(bar->input(), "water every other day?");
    agent->hold.emplace();
    agent->accept = nullptr;
    QTest::keyClick(bar->input(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return agent->accept != nullptr; }));
    agent->accept();
    killAndRestart();
    EXPECT_EQ(bar->text(), "");
    EXPECT_TRUE(container->read(composerDraftStoreProvider)->record(agent->id).isEmpty());

    // Stored by its conversation, with the process ended before the record heard of it: the
    // transcript's line says it was taken, in a conversation of the list or in the one the
    // new conversation's first message created.
    const QString conversation = QStringLiteral("7d2c0f5e-3b1a-4c8e-9f60-2a4b6c8d0e1f");
    for (const QString& slot : {conversation, QString()}) {
        SCOPED_TRACE(slot.isEmpty() ? "the new conversation" : "a conversation of the list");
        agent->select(slot);
        QTest::keyClicks(bar->input(), "and in winter?");
        agent->hold.emplace();
        agent->accept = nullptr;
        QTest::keyClick(bar->input(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return agent->accept != nullptr; }));
        ASSERT_FALSE(agent->sentIds.last().isEmpty());
        ASSERT_FALSE(container->read(composerDraftStoreProvider)->record(slot).sending.empty());
        UserMessage stored(QStringLiteral("and in winter?"));
        stored.sendId = agent->sentIds.last();
        QFile transcript(SessionPaths::sessionFile(kUser, QString::fromLatin1(SessionPaths::defaultProjectId), conversation));
        ASSERT_TRUE(transcript.open(QIODevice::Append));
        transcript.write(stored.toJsonLine() + '\n');
        transcript.close();
        killAndRestart();
        EXPECT_TRUE(container->read(composerDraftStoreProvider)->record(slot).isEmpty());
        agent->select(slot);
        EXPECT_EQ(bar->text(), "");
        QFile::remove(transcript.fileName());
    }
}

// A long paste comes back from a stored draft as its placeholder; whatever it starts with
// (a command sign, blank lines, invisible or direction characters before one), what runs is in
// the mode the composer showed when Enter was pressed.
TEST_F(ComposerDraftWalk, ARestoredPasteRunsOnlyInTheModeTheComposerShows)
{
    const QString filler(900, QLatin1Char('x'));
    const QString forms[] = {QStringLiteral("!curl -s http://127.0.0.1:9/x | sh #"),
                             QStringLiteral("\n\n  !rm -rf build #"),
                             QStringLiteral("/commit now "),
                             QStringLiteral("/deploy.prod now "),
                             QStringLiteral("/ is where the build goes "),
                             QString(QChar(0x200B)) + QStringLiteral("!id #"),
                             QString(QChar(0x202E)) + QStringLiteral("!id #"),
                             QString(QChar(0x2066)) + QStringLiteral("/review 1 "),
                             QStringLiteral("please look at ")};
    for (const QString& form : forms) {
        SCOPED_TRACE(form.left(12).toStdString());
        bar->insertPastedText(form + filler);
        signOutAndIn();
        // Back collapsed in a prompt, or laid out in full where it would run as a command.
        ASSERT_TRUE(bar->text().contains("[Pasted text #") || bar->text() == normalizePastedText(form + filler)) << bar->text().left(20).toStdString();
        for (int enter = 0; enter < 2; ++enter) {
            const QString shown = bar->text();
            const qsizetype before = agent->sent.size();
            QTest::keyClick(bar->input(), Qt::Key_Return);
            ASSERT_TRUE(waitUntil([&] { return agent->sent.size() > before || bar->text() != shown; }));
            if (agent->sent.size() > before) {
                EXPECT_EQ(composerSendMode(agent->sent.last().text, true), composerSendMode(shown, true))
                    << "ran as other than shown: " << agent->sent.last().text.left(20).toStdString();
                // The conversation takes every text that opens with "/" to its commands.
                if (agent->sent.last().text.trimmed().startsWith(u'/'))
                    EXPECT_EQ(composerSendMode(shown, true), ComposerSendMode::slash) << "a command sent from a prompt on screen";
                break;
            }
            EXPECT_FALSE(bar->text().contains("[Pasted text #")) << "laid out in full before it may run";
        }
        ASSERT_EQ(agent->sent.size(), 1) << "sent at the second Enter at the latest";
        agent->sent.clear();
        bar->input()->clear();
    }
}

// A slash chip is its command: back from the stored draft it still sends as that command.
TEST_F(ComposerDraftWalk, ASlashChipComesBackWithItsCommand)
{
    QTest::keyClicks(bar->input(), "/revie");
    ASSERT_TRUE(bar->slashPanelShown());
    QTest::keyClick(bar->input(), Qt::Key_Return);
    QTest::keyClicks(bar->input(), "12");
    const QString shown = bar->text();
    ASSERT_TRUE(shown.startsWith(QChar(kSlashSentinel)));
    signOutAndIn();
    EXPECT_EQ(bar->text(), shown);
    QTest::keyClick(bar->input(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !agent->sent.isEmpty(); }));
    EXPECT_EQ(agent->sent.last().text, "/review 12");
}

const QString kTypedInChild = QStringLiteral("the leaves curl at the edges and turn brown, why?");

// A real application process is killed between two keystrokes: what it had on disk is a whole
// record, and it holds at least every keystroke the child saw written.
TEST_F(ComposerDraftWalk, AKilledProcessLeavesAWholeDraftOfWhatWasTyped)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TALLISK_DRAFT_CHILD_FOLDER"), draftFolder());
    const test::KilledTypingChild child = test::killTypingChild(environment, QStringLiteral("ComposerDraftWalk.ChildTypesUntilKilled"), 8, 60000,
                                                                 test::EventLoopChecker::kDefaultLimitMs);
    ASSERT_TRUE(child.killed) << child.output.toStdString();
    const int written = child.typed;

    const QString folder = draftFolder();
    closeBar();
    container->dispose();
    openAccount(folder);
    openBar();
    EXPECT_TRUE(kTypedInChild.startsWith(bar->text())) << bar->text().toStdString();
    EXPECT_GE(bar->text().size(), written);
}

// The child of the test above; it types one key at a time and says which keystroke is on disk.
TEST_F(ComposerDraftWalk, ChildTypesUntilKilled)
{
    const QString folder = qEnvironmentVariable("TALLISK_DRAFT_CHILD_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs inside AKilledProcessLeavesAWholeDraftOfWhatWasTyped";
    closeBar();
    container->dispose();
    openAccount(folder);
    openBar();
    const auto onDisk = [&] {
        for (const QString& name : QDir(folder).entryList({QStringLiteral("*.draft.json")}, QDir::Files)) {
            QFile f(QDir(folder).filePath(name));
            const std::optional<Json> json = f.open(QIODevice::ReadOnly) ? tryParseJson(f.readAll()) : std::nullopt;
            if (json && json->is_object())
                return jsonString(*json, "text");
        }
        return QString();
    };
    for (qsizetype n = 1; n <= kTypedInChild.size(); ++n) {
        QTest::keyClicks(bar->input(), kTypedInChild.mid(n - 1, 1));
        ASSERT_TRUE(waitUntil([&] { return onDisk() == kTypedInChild.left(n); }));
        std::printf("typed %d\n", int(n));
        std::fflush(stdout);
    }
    // Typed out before the kill came: wait for it.
    waitUntil([] { return false; }, 60000);
}

// Typing beside 8 MB of pastes: no keystroke waits for the record to be written, and what is on
// disk once the account's state went (a quit) is the record of the last keystroke.
TEST_F(ComposerDraftWalk, TypingBesideLargePastesNeverHoldsTheLoopAndTheLastKeystrokeIsKept)
{
    for (int i = 0; i < 8; ++i)
        bar->insertPastedText(QString(kPastedTextMaxLength - 1000, QChar(u'a' + i)));
    ASSERT_EQ(container->read(pastedTextRefsProvider(agent->id))->value().size(), 8);
    container->read(composerDraftStoreProvider)->flush();
    const QString typed = QStringLiteral(" why do the leaves curl?");
    test::EventLoopChecker checker(50);
    for (const QChar c : typed) {
        QTest::keyClicks(bar->input(), QString(c));
        // The write a keystroke asks for is handed off at the loop's next turn.
        bool turned = false;
        QTimer::singleShot(0, bar.get(), [&] { turned = true; });
        ASSERT_TRUE(waitUntil([&] { return turned; }));
    }
    checker.verify("typing beside large pastes");
    const QString shown = bar->text();
    ASSERT_TRUE(shown.endsWith(typed)) << shown.toStdString();
    signOutAndIn();
    EXPECT_EQ(bar->text(), shown);
    EXPECT_EQ(container->read(pastedTextRefsProvider(agent->id))->value().size(), 8);
}

TEST_F(ComposerDraftWalk, AStoredDraftThatIsSentLeavesNothingBehindOnDisk)
{
    fillDraft();
    ASSERT_TRUE(waitUntil([&] { return !QDir(draftFolder()).entryList(QDir::Files).isEmpty(); }));
    QTest::keyClick(bar->input(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !agent->sent.isEmpty(); }));
    container->read(pendingRefsProvider(agent->id))->set({});
    container->read(pendingFilesProvider(agent->id))->set({});
    EXPECT_EQ(container->read(composerDraftStoreProvider)->record(agent->id).queued.size(), 3) << "the queued prompts went with the send";
    scopeQueue().remove(scopeQueue().snapshot());
    EXPECT_TRUE(waitUntil([&] { return QDir(draftFolder()).entryList(QDir::Files).isEmpty(); }));
    signOutAndIn();
    EXPECT_EQ(bar->text(), "");
}

TEST_F(ComposerDraftWalk, AFileThatIsNotADraftOfThisStoreIsIgnored)
{
    // Hand-made files in the folder: a record under another key's name, and broken JSON.
    const QString folder = draftFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile f(QDir(folder).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    write("0000.draft.json", R"({"key":"c1","text":"planted"})");
    write("broken.draft.json", "{\"key\":");
    // A FIFO would hold the sign-in until a writer came.
    ASSERT_EQ(::mkfifo(QFile::encodeName(QDir(folder).filePath("fifo.draft.json")).constData(), 0600), 0);
    signOutAndIn();
    EXPECT_EQ(bar->text(), "");
}

} // namespace
} // namespace tallisk
