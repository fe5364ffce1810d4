/*
 * Drives the rewind card through a chat whose second answer edited a file on disk, then checks
 * what is left of the messages and of the file. SetUp plays two prompts against queued model
 * replies and keeps the second prompt as the target. The card tests open a card for one message,
 * wait until its check is over, press its buttons and count how often the closing callback ran.
 * The last test covers the preview text by itself, without a chat.
 */
#include "app/dodedov_chat/cards/rewind_card.h"

#include "app/components/app_toast.h"
#include "tests/support/chat_card_fixture.h"
#include "utils/files/atomic_file.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

using namespace tallisk;
using namespace tallisk::test;

namespace {

class RewindCardTest : public ChatCardFixture {
protected:
    QString file;
    std::shared_ptr<const UserMessage> target;
    int closed = 0;

    // Two answered prompts; the model read and edited a file while answering the second.
    void SetUp() override
    {
        ChatCardFixture::SetUp();
        file = projectDir.filePath("notes.txt");
        ASSERT_TRUE(writeFileAtomically(file, "old line\n", {}));
        giveEndpoint(id, server);
        const Json read{{"file_path", file.toStdString()}};
        const Json edit{{"file_path", file.toStdString()}, {"old_string", "old line"}, {"new_string", "new line"}};
        // The replies are used up in order: the first prompt takes one, the second takes three,
        // because each tool call is followed by another model step.
        server.enqueue(ModelTurn::reply({ModelStep::text({"one"})}));
        server.enqueue(ModelTurn::reply({ModelStep::toolCall("r1", "Read", {QString::fromStdString(read.dump())})}));
        server.enqueue(ModelTurn::reply({ModelStep::toolCall("e1", "Edit", {QString::fromStdString(edit.dump())})}));
        server.enqueue(ModelTurn::reply({ModelStep::text({"two"})}));
        runTask(chat().send(QStringLiteral("first")), 30000);
        // Set before the second prompt so that its Edit call can run; nothing in this test would
        // answer a permission question.
        scope().setSessionMode(PermissionMode::acceptEdits);
        // The outer spaces and the second line give the preview something to trim and to cut.
        runTask(chat().send(QStringLiteral("  fix the notes\nand more  ")), 30000);
        ASSERT_FALSE(chat().state().error);
        ASSERT_EQ(content(), "new line\n");
        // The prompt is picked out of the history by its text; if several matched, the last one
        // would win.
        for (const MessagePtr& m : chat().state().messages)
            if (const auto* u = dynamic_cast<const UserMessage*>(m.get()); u && u->text.contains("fix the notes"))
                target = std::static_pointer_cast<const UserMessage>(m);
        ASSERT_TRUE(target);
    }

    RewindCard* card(std::shared_ptr<const UserMessage> message)
    {
        // A new card starts out checking, so the helper waits here and the tests can read its
        // options at once.
        RewindCard* c = show(new RewindCard(*container, {id, std::move(message)}, [this] { ++closed; }));
        EXPECT_TRUE(waitUntil([&] { return !c->isChecking(); }));
        return c;
    }
    bool shown(const std::shared_ptr<const UserMessage>& m)
    {
        const auto& all = chat().state().messages;
        // Compared by uuid and not by pointer, so another object for the same message counts too.
        return std::any_of(all.begin(), all.end(), [&](const MessagePtr& x) { return x->uuid == m->uuid; });
    }
    void choose(RewindCard* c, const QString& label)
    {
        // Lets posted events run first, since the click point below depends on the row's laid out
        // height.
        QCoreApplication::processEvents();
        for (QWidget* row : c->findChildren<QWidget*>("rewind-option"))
            if (row->isVisible() && row->findChild<QLabel*>()->text() == label) {
                QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(6, row->height() / 2));
                return;
            }
        ADD_FAILURE() << "no option " << label.toStdString();
    }
    // A file that can't be read gives "<missing>", which differs from both expected contents and
    // so fails the comparison.
    QByteArray content() { return readFileBytes(file).value_or("<missing>"); }
};

TEST_F(RewindCardTest, EachOptionRestoresWhatItNames)
{
    struct Case {
        const char* label;
        RewindOption option;
        bool conversationStays;
        QByteArray fileAfter;
    };
    const Case cases[] = {
        {"Conversation only", RewindOption::conversation, false, "new line\n"},
        {"Code only", RewindOption::code, true, "old line\n"},
        {"Conversation and code", RewindOption::both, false, "old line\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // The cases share one chat. After "Conversation only" the target is gone and the redo
        // brings it back; after "Code only" it is still shown, so the third case skips the redo.
        if (!shown(target)) {
            runTask(chat().redoRewind());
            ASSERT_TRUE(shown(target));
        }
        // The code-only case leaves "old line" behind. Writing the edited text again gives each
        // case the same start, and the same "+1 -1" for one line replaced.
        ASSERT_TRUE(writeFileAtomically(file, "new line\n", {}));
        closed = 0;
        RewindCard* c = card(target);
        const QString seen = drawn(c);
        for (const char* t : {"Rewind to this message?", "fix the notes", "1 file, +1 -1",
                              "Rewinding does not affect files edited manually or via bash.", "Conversation and code", "Code only"})
            EXPECT_TRUE(seen.contains(t)) << t << "\n" << seen.toStdString();
        EXPECT_FALSE(seen.contains("and more")); // the preview is the first line
        choose(c, k.label);
        EXPECT_EQ(c->selectedOption(), k.option);
        QAbstractButton* run = find(c, "rewind-run");
        ASSERT_TRUE(run);
        run->click();
        run->click(); // pressed twice: one rewind
        ASSERT_TRUE(waitUntil([&] { return closed > 0; }, 30000));
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(shown(target), k.conversationStays);
        EXPECT_EQ(content(), k.fileAfter);
        delete c;
    }
}

TEST_F(RewindCardTest, AFailedFileRestoreIsShownAndTheConversationStays)
{
    // The file's place is taken by a folder: writing it back fails.
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QDir().mkpath(file));
    RewindCard* c = card(target);
    click(find(c, "rewind-run"));
    // Waits on isRestoring and not on closed, because the closing callback does not run after a
    // failed rewind.
    ASSERT_TRUE(waitUntil([&] { return !c->isRestoring(); }, 30000));
    EXPECT_EQ(closed, 0);
    ASSERT_TRUE(AppToast::current());
    EXPECT_TRUE(AppToast::current()->message().startsWith("Rewind failed: ")) << AppToast::current()->message().toStdString();
    EXPECT_EQ(AppToast::current()->type(), AppToastType::error);
    // No option was chosen, so the card ran with its default of both; the failed code part must
    // keep the conversation from being cut.
    EXPECT_TRUE(shown(target));
    EXPECT_TRUE(find(c, "rewind-run")->isEnabled()); // the user can try again
}

TEST_F(RewindCardTest, AMessageWithoutSnapshotOffersTheConversationOnly)
{
    auto late = std::make_shared<UserMessage>(QStringLiteral("no snapshot"));
    // The message is appended directly instead of being sent, so no turn runs for it and it gets
    // no snapshot.
    chat().appendMessage(late);
    RewindCard* c = card(late);
    const QString seen = drawn(c);
    EXPECT_TRUE(seen.contains("No code restore for this message.")) << seen.toStdString();
    EXPECT_FALSE(seen.contains("Code only"));
    // The default selection is both, which this message can't offer; the effective option is what
    // a rewind would use.
    EXPECT_EQ(c->effectiveOption(), RewindOption::conversation);
    choose(c, "Conversation only"); // greyed: taps do nothing
    click(find(c, "rewind-cancel"));
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(shown(late));
}

TEST(RewindPreviewTest, ThePreviewIsTheResubmitTextsFirstLine)
{
    // A letter outside ASCII takes two bytes in UTF-8, so a limit counted in bytes would cut this
    // text too early.
    const QString sixty(60, u'é');
    struct Case {
        QString content;
        QString preview;
    };
    // Exactly 60 characters stay whole, while 61 are cut to 60 plus an ellipsis. The tagged
    // contents must come out as the user would type them: bash input with "!" in front, a command
    // as its name and its trimmed arguments.
    const Case cases[] = {
        {sixty + "\nrest", sixty},
        {sixty + "x", sixty + "…"},
        {"<bash-input>ls -la</bash-input>", "!ls -la"},
        {"<command-message>review</command-message>\n<command-name>/review</command-name>\n<command-args>  src/  </command-args>",
         "/review src/"},
        {"<command-name>/clear</command-name>\n<command-args></command-args>", "/clear"},
        {"   ", "(empty)"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(rewindPreview(UserMessage(k.content)), k.preview) << k.content.toStdString();
}

} // namespace
