/*
 * Drives the sheet by handing its viewer signals through onSignal(), as if a host had sent them,
 * and reads the outcome from the sheet's texts, geometry and dialogs. The first two tests pass a
 * null service, so their conversation is just what they feed in. The third needs a service,
 * because without one the viewer neither starts its connect timer nor shows permission cards.
 * Widgets and dialogs catch up with a signal only as the event loop turns, so settle() or
 * waitUntil() comes between a signal and the checks on them.
 */
#include "app/dodedov_chat/remote_session_sheet.h"

#include "app/components/app_dialog_shell.h"
#include "app/components/test_drawn_text.h"
#include "app/components/test_window.h"
#include "app/dodedov_chat/remote_session_viewer.h"
#include "app/state/app_language.h"
#include "services/sync/remote_control_service.h"
#include "tests/support/async_test.h"
#include "utils/i18n/i18n.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

const QString kSession = QStringLiteral("6c1f7c1e-8a43-4d3c-9b1e-2f7c6a1d0e55");

// Fills in what the viewer tests before it acts: session and addressee for forMe(), "sender" for
// fromHost(). These keys overwrite any the caller passed, so the helper cannot build a signal for
// another session or from another desktop.
RemoteSignal fromHost(const char* type, Json fields)
{
    fields["session_id"] = kSession.toStdString();
    fields["to"] = "me";
    fields["from"] = "host";
    fields["sender"] = "host";
    return RemoteSignal{QString::fromLatin1(type), fields};
}

void settle()
{
    // More than one pass, because handling an event can post further ones, such as a layout
    // request after a text change.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// isVisibleTo() asks whether a bubble would show once the sheet does, so hidden bubbles are left
// out whether or not the window is really on screen.
QList<QWidget*> bubbleLabels(QWidget* sheet)
{
    QList<QWidget*> out;
    for (QWidget* l : sheet->findChildren<QWidget*>(QStringLiteral("remote-bubble")))
        if (l->isVisibleTo(sheet))
            out << l;
    return out;
}

TEST(RemoteSessionSheetTest, MessagesShowAsBubblesOnTheirSidesAndTheFieldSendsTrimmedText)
{
    auto window = test::makeWindow(700, 800);
    RemoteSessionSheet* sheet = showRemoteSessionSheet(window.get(), nullptr, kSession, QStringLiteral("me"), QStringLiteral("host"));
    settle();
    EXPECT_EQ(sheet->height(), 560); // 70 % of the window
    // With a null service the viewer's start() returns before it arms the connect timer, so this
    // state lasts until a signal arrives.
    EXPECT_EQ(sheet->subtitleText(), QString::fromUtf8("Connecting…"));
    EXPECT_EQ(sheet->bodyText(), QString::fromUtf8("Connecting to the host…"));

    // The snapshot has to come first: it alone sets the viewer's connected state. A delta would
    // add messages but leave the sheet connecting.
    sheet->viewer()->onSignal(fromHost("snapshot", Json{{"index", 0}, {"messages", Json::array()}}));
    settle();
    EXPECT_EQ(sheet->subtitleText(), "Connected (0 messages)");
    EXPECT_EQ(sheet->bodyText(), "No messages yet");

    // The 400 x's offer no place to break between words, so the width limit holds only if the
    // bubble breaks inside the run. The umlaut and the Japanese check that UTF-8 survives the way
    // through Json.
    const QString longText = QString::fromUtf8("Prüfe bitte alle Aufrufer 日本語 ") + QString(400, u'x');
    sheet->viewer()->onSignal(fromHost("delta", Json{{"messages", Json::array({Json{{"type", "user"}, {"content", "fix the parser"}},
                                                                                Json{{"type", "assistant"}, {"content", longText.toStdString()}},
                                                                                Json{{"type", "user"}, {"content", Json::array()}},
                                                                                Json{{"type", "assistant"}, {"content", ""}}})}}));
    settle();
    EXPECT_EQ(sheet->subtitleText(), "Connected (4 messages)");
    EXPECT_EQ(sheet->bubbleTexts(), (QStringList{"fix the parser", longText, "[Attachment]", "[Tool call]"}));
    const QList<QWidget*> bubbles = bubbleLabels(sheet);
    ASSERT_EQ(bubbles.size(), 4);
    const int right = sheet->width() - 12;
    // mapTo() gives the position in the sheet's coordinates, however deep the bubble is nested.
    // QRect::right() is left + width - 1, hence the + 1 in the check below.
    auto edges = [sheet](QWidget* b) { return QRect(b->mapTo(sheet, QPoint(0, 0)), b->size()); };
    // Mine on the right in green, the host's on the left; none wider than 320.
    EXPECT_LE(std::abs(edges(bubbles[0]).right() + 1 - right), 20) << edges(bubbles[0]).right();
    EXPECT_LE(edges(bubbles[1]).left(), 20);
    EXPECT_LE(edges(bubbles[1]).width(), 320);
    // The short one keeps to one line; the long one breaks, even inside its run of x.
    const QString drawn = test::drawnText(sheet);
    EXPECT_TRUE(drawn.contains("fix the parser")) << drawn.toStdString();
    EXPECT_FALSE(drawn.contains(QString(200, u'x'))) << drawn.toStdString();
    EXPECT_GT(edges(bubbles[1]).height(), 4 * QFontMetrics(bubbles[1]->font()).lineSpacing());
    // Samples near the top edge, where background and not text is expected; the mask drops the
    // alpha byte so that only the colour is compared.
    EXPECT_EQ(bubbles[0]->grab().toImage().pixelColor(bubbles[0]->width() / 2, 2).rgb() & 0xFFFFFF, 0x86EFACu);

    // Blanks send nothing and stay; text goes and the field empties.
    sheet->input()->setPlainText("   \n ");
    sheet->sendInput();
    EXPECT_EQ(sheet->input()->toPlainText(), "   \n ");
    sheet->input()->setPlainText("  run the tests ");
    // Without a service the viewer has not started and sends nothing, so this checks the field
    // alone.
    sheet->sendInput();
    EXPECT_TRUE(sheet->input()->toPlainText().isEmpty());

    QPointer<RemoteSessionSheet> gone = sheet;
    Q_EMIT sheet->closeRequested();
    // Runs the pending deleteLater() calls at once; the QPointer turns null when the sheet is
    // really destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

// The host's transcript keeps its own notes in English, as stored files and other peers read
// them; a Chinese sheet draws them from the catalog and everything else as the host sent it.
TEST(RemoteSessionSheetTest, TheHostsOwnNotesInChinese)
{
    test::runTask(AppLanguageStore::ensureInitialized());
    I18n::setLocale(QString::fromLatin1(I18n::chinese));
    // A shared_ptr built from nullptr with a deleter still calls it when the last owner goes. That
    // makes this a scope guard: English comes back however the test ends, and later tests in the
    // process do not run in Chinese.
    const std::shared_ptr<void> english(nullptr, [](void*) { I18n::setLocale(QString::fromLatin1(I18n::english)); });
    // The text and the number of removed ids are given separately, so a case can claim 2 entries
    // while it lists 3.
    const auto snip = [](const char* content, int removed) {
        Json uuids = Json::array();
        for (int i = 0; i < removed; ++i)
            uuids.push_back("u" + std::to_string(i));
        return Json{{"type", "system"}, {"subtype", "snip_boundary"}, {"is_meta", true}, {"content", content},
                    {"snip_metadata", {{"removed_uuids", uuids}, {"reason", "old logs"}}}};
    };
    const struct {
        Json message;
        QString drawn;
    } cases[] = {
        {snip("Context snipped (1 entry)", 1), QString::fromUtf8("已裁剪上下文（1 条）")},
        {snip("Context snipped (3 entries)", 3), QString::fromUtf8("已裁剪上下文（3 条）")},
        {Json{{"type", "system"}, {"subtype", "compact_boundary"}, {"content", "Conversation compacted"}}, QString::fromUtf8("对话已压缩")},
        // A note that does not say what its entry holds, and the user's own words, stay as they are.
        {snip("Context snipped (2 entries)", 3), QStringLiteral("Context snipped (2 entries)")},
        {Json{{"type", "user"}, {"content", "Context snipped (1 entry)"}}, QStringLiteral("Context snipped (1 entry)")},
    };
    auto window = test::makeWindow(700, 800);
    RemoteSessionSheet* sheet = showRemoteSessionSheet(window.get(), nullptr, kSession, QStringLiteral("me"), QStringLiteral("host"));
    Json messages = Json::array();
    QStringList drawn;
    // All cases share one snapshot, so the comparison also covers their order.
    for (const auto& c : cases) {
        messages.push_back(c.message);
        drawn << c.drawn;
    }
    sheet->viewer()->onSignal(fromHost("snapshot", Json{{"index", 0}, {"messages", messages}}));
    settle();
    EXPECT_EQ(sheet->bubbleTexts(), drawn);
}

TEST(RemoteSessionSheetTest, ASilentHostIsSaidAndTheHostsQuestionsOpenAsDialogs)
{
    auto service = std::make_shared<RemoteControlService>(
        nullptr, []() -> Task<QString> { co_return QStringLiteral("me"); }, [] { return true; });
    auto window = test::makeWindow(700, 800);
    // Has to exist before the sheet opens, since the viewer's connect timer starts then.
    ManualTimers timers;
    RemoteSessionSheet* sheet = showRemoteSessionSheet(window.get(), service, kSession, QStringLiteral("me"), QStringLiteral("host"));
    settle();
    // Tests both sides of the limit: nothing at 4999 ms, timed out at 5000 ms.
    timers.advanceMs(RemoteSessionViewer::kConnectTimeoutMs - 1);
    EXPECT_FALSE(sheet->viewer()->isTimedOut());
    timers.advanceMs(1);
    ASSERT_TRUE(sheet->viewer()->isTimedOut());
    settle();
    EXPECT_EQ(sheet->subtitleText(), "The host did not respond (\"Allow control from other devices\" may be off)");
    // A snapshot that comes after the timeout still connects, and the connected text must replace
    // the complaint.
    sheet->viewer()->onSignal(fromHost("snapshot", Json{{"index", 0}, {"messages", Json::array({Json{{"type", "user"}, {"content", "hi"}}})}}));
    settle();
    EXPECT_EQ(sheet->subtitleText(), "Connected (1 message)");

    // The labels arrive in Chinese, while the dialog must show the English forms that
    // permissionLabel() maps them to.
    sheet->viewer()->onSignal(fromHost("permission_card", Json{{"request_id", "r1"}, {"kind", "confirm"}, {"title", "Run rm -rf build?"},
                                                               {"description", "Bash"}, {"confirmLabel", "允许"}, {"cancelLabel", "拒绝"}}));
    // The card is shown from a spawned coroutine, so the dialog may not be there when onSignal()
    // returns.
    ASSERT_TRUE(test::waitUntil([&] { return window->findChild<AppDialogRoute*>() != nullptr; }));
    AppDialogRoute* route = window->findChild<AppDialogRoute*>();
    const QString dialog = test::drawnText(route);
    EXPECT_TRUE(dialog.contains("Run rm -rf build?")) << dialog.toStdString();
    EXPECT_TRUE(dialog.contains("Allow")) << dialog.toStdString();
    EXPECT_TRUE(dialog.contains("Reject")) << dialog.toStdString();
    // The host takes the card back: its dialog goes without an answer.
    QPointer<AppDialogRoute> open = route;
    sheet->viewer()->onSignal(fromHost("permission_card_removed", Json{{"request_id", "r1"}}));
    ASSERT_TRUE(test::waitUntil([&] { return open.isNull() || !open->isVisible(); }));
    // The card stays active until the presenter has returned, which can be later than the dialog's
    // disappearance; the next card is not shown before that.
    EXPECT_TRUE(test::waitUntil([&] { return !sheet->viewer()->activeRequestId(); }));

    // A question opens with its options; closing the sheet closes it too.
    sheet->viewer()->onSignal(fromHost("permission_card", Json{{"request_id", "r2"}, {"kind", "choice"},
                                                               {"questions", Json::array({Json{{"question", "Which database?"}, {"header", "DB"},
                                                                                               {"options", Json::array({Json{{"label", "SQLite"}, {"description", ""}},
                                                                                                                        Json{{"label", "Postgres"}, {"description", ""}}})}}})}}));
    ASSERT_TRUE(test::waitUntil([&] {
        // The dialog of r1 may still exist though hidden, so the search takes visible routes only.
        for (AppDialogRoute* r : window->findChildren<AppDialogRoute*>())
            if (r->isVisible() && test::drawnText(r).contains("Which database?"))
                return true;
        return false;
    }));
    QPointer<AppDialogRoute> question;
    for (AppDialogRoute* r : window->findChildren<AppDialogRoute*>())
        if (r->isVisible())
            question = r;
    EXPECT_TRUE(test::drawnText(question).contains("Postgres"));
    // No signal withdraws r2 here: its dialog has to go because the sheet does.
    Q_EMIT sheet->closeRequested();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(test::waitUntil([&] { return question.isNull() || !question->isVisible(); }));
}

} // namespace
