#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

QString draftRuleSource(const QString& rel)
{
    QFile f(tallisk::test::sourceDir() + QStringLiteral("/src/") + rel);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

// What a composer holds (text, image and file chips, long pastes) is one stored record per
// composer key: every part is a notifier the draft store made, so whoever writes a part writes
// the record, and nothing holds a part beside it that an eviction or a restart would lose.
TEST(ComposerDraftRules, EveryPartOfADraftIsBuiltOverTheDraftStore)
{
    struct Part {
        const char* file;
        const char* provider;
    };
    const Part parts[] = {{"app/chat_session/chat_session_providers.cpp", "pendingRefsProvider"},
                          {"app/chat_session/chat_session_providers.cpp", "pendingFilesProvider"},
                          {"app/command_bar/command_bar_providers.cpp", "pastedTextRefsProvider"},
                          {"app/command_bar/command_bar_providers.cpp", "composerDraftProvider"},
                          {"app/command_bar/command_bar_providers.cpp", "pendingSlashCommandsProvider"}};
    for (const Part& part : parts) {
        SCOPED_TRACE(part.provider);
        const QString text = draftRuleSource(QLatin1String(part.file));
        const QRegularExpression definition(QStringLiteral(R"(\b%1\(\s*QStringLiteral\("%1"\),\s*\[[^\]]*\]\([^)]*\)\s*\{\s*return draftBackedNotifier\()")
                                                .arg(QLatin1String(part.provider)));
        EXPECT_TRUE(definition.match(text).hasMatch()) << part.file << " builds " << part.provider << " beside the draft store";
        // No start-up wiring builds the part some other way.
        EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(overrideWith\(\s*%1\b)").arg(QLatin1String(part.provider)), {}),
                  QStringList());
    }
    // The drafts' files are written and read by the store alone; the instructions loader names
    // their folder only to keep includes out of it.
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(composer_drafts|\.draft\.json)"),
                                                 {QStringLiteral("app/chat_session/composer_draft_store.cpp"),
                                                  QStringLiteral("instructions/qv_instructions_loader.cpp")}),
              QStringList());
}

// A conversation's queue is part of its draft: the one place that makes a conversation's scope
// binds the queue to the store before anyone can queue into it, and the user's Stop is the
// controller's stopTurn, which holds the queue, on every road a Stop takes.
TEST(ComposerDraftRules, AConversationsQueueIsKeptInItsDraftAndStopHoldsIt)
{
    const QString scopes = draftRuleSource(QStringLiteral("app/state/session_scope_providers.cpp"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(make_shared<SessionScope>\(conversationId, accountFolder\);\s*scope->queueBroughtBack = keepQueueInDraft\(c, conversationId, \*scope->commandQueue\);)"))
                    .match(scopes)
                    .hasMatch());
    // A memory run's own scope is no conversation of the user's and has no composer.
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(make_shared<SessionScope>)"),
                                                 {QStringLiteral("app/state/session_scope_providers.cpp"), QStringLiteral("memdir/engine_memory_agent_runner.cpp")}),
              QStringList());
    struct Stop {
        const char* file;
        const char* call;
    };
    const Stop stops[] = {{"app/command_bar/command_bar_agent.cpp", R"(void cancelTurn\(\) override\s*\{\s*if \(auto c = controller\(\)\)\s*c->stopTurn\(\);)"},
                          {"app/chat_session/remote_control_host.cpp", R"(::onCancelTurn\(Incoming in\)\s*\{\s*controller\(in\.sessionId\)->stopTurn\(\);)"}};
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.file);
        EXPECT_TRUE(QRegularExpression(QLatin1String(stop.call)).match(draftRuleSource(QLatin1String(stop.file))).hasMatch());
    }
}

// What a turn takes from a conversation's queue is held in the stored queue before the turn
// awaits anything, until its input is in the transcript: a kill in between brings it back. The
// shell line is the one exception: once it ran, its effects are done, and it is not offered again.
TEST(ComposerDraftRules, WhatATurnTakesFromTheQueueStaysStoredUntilItIsWritten)
{
    const QString controller = draftRuleSource(QStringLiteral("app/chat_session/dodedov_chat_session_controller.cpp"));
    const QRegularExpression taking(QStringLiteral(R"(\bqueue\.dequeue(AllMatching)?\()"));
    int sites = 0;
    for (auto it = taking.globalMatch(controller); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        ++sites;
        const qsizetype next = controller.indexOf(QLatin1String("co_await"), m.capturedEnd());
        ASSERT_GE(next, 0);
        if (controller.mid(next, 40).contains(QLatin1String("runBashTurn(")))
            continue;
        const int line = int(controller.left(m.capturedStart()).count(u'\n')) + 1;
        EXPECT_TRUE(controller.mid(m.capturedEnd(), next - m.capturedEnd()).contains(QLatin1String("holdInStoredQueue(")))
            << "dodedov_chat_session_controller.cpp:" << line << " takes from the queue without holding it in the stored draft";
    }
    EXPECT_GT(sites, 0);
}

// Whatever the composer's text becomes (a prompt, a shell line, a queued prompt, the first
// message of a new conversation, which goes through the same send), the message made from it
// carries the send's id into the transcript, so a restart can tell it was taken.
TEST(ComposerDraftRules, EveryMessageMadeFromASendCarriesItsSendId)
{
    const QString sources[] = {QStringLiteral("app/chat_session/dodedov_chat_session_turn.cpp"),
                               QStringLiteral("app/chat_session/dodedov_chat_session_controller.cpp")};
    const QRegularExpression takesSend(QStringLiteral(R"(\nTask<void> DodedovChatSessionController::\w+\([^)]*SendOptions origin)"));
    int roads = 0;
    for (const QString& rel : sources) {
        const QString text = draftRuleSource(rel);
        for (auto it = takesSend.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QString body = tallisk::test::definitionStartingWith(text, m.captured(0).mid(1));
            const int line = int(text.left(m.capturedStart()).count(u'\n')) + 2;
            ++roads;
            const QRegularExpression made(QStringLiteral(R"(std::make_shared<UserMessage>\(([^;]*);)"));
            for (auto made_ = made.globalMatch(body); made_.hasNext();) {
                const QRegularExpressionMatch n = made_.next();
                const QString variable = body.left(n.capturedStart()).section(u'\n', -1).section(u'=', 0, 0).simplified().section(u' ', -1);
                EXPECT_TRUE(body.contains(variable + QStringLiteral("->sendId = ")))
                    << rel.toStdString() << ":" << line << " makes " << variable.toStdString() << " from a send without its send id";
            }
            for (qsizetype at = body.indexOf(QLatin1String("runBashTurn(")); at >= 0; at = body.indexOf(QLatin1String("runBashTurn("), at + 1))
                EXPECT_TRUE(body.mid(at, body.indexOf(u';', at) - at).contains(QLatin1String("origin.sendId")))
                    << rel.toStdString() << ":" << line << " runs a sent shell line without its send id";
        }
    }
    EXPECT_GE(roads, 2);
}

// An attachment and its chip join and leave their conversation's next message together: the one
// place that adds or removes one writes the entry and the chip of that conversation, at the
// composer showing it or in its stored draft; no signal of the whole process tells "a chip was
// added" to whichever composer is shown.
TEST(ComposerDraftRules, AnAttachmentAndItsChipChangeTogetherInTheirConversation)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bpending(Image|File)Token(Insert|Remove)Provider\b)"), {}), QStringList());
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bcomposerChipHostProvider\b)"),
                                                 {QStringLiteral("app/chat_session/pending_attachments.h"),
                                                  QStringLiteral("app/chat_session/pending_attachments.cpp"), QStringLiteral("app/command_bar/command_bar.cpp")}),
              QStringList());
    const QString controller = draftRuleSource(QStringLiteral("app/chat_session/dodedov_chat_session_attachments.cpp"));
    for (const char* through : {R"(ChatImageRef DodedovChatSessionController::addRef\([\s\S]*addPendingImage\(container_, sessionId_, ref\);)",
                                R"(void DodedovChatSessionController::removeRef\([\s\S]*removePendingImage\(container_, sessionId_, i\);)",
                                R"(void DodedovChatSessionController::addFile\(ChatFileRef file\)\s*\{\s*addPendingFile\(container_, sessionId_, std::move\(file\)\);\s*\})",
                                R"(void DodedovChatSessionController::removeFile\(int position\)\s*\{\s*removePendingFile\(container_, sessionId_, position\);\s*\})"}) {
        SCOPED_TRACE(through);
        EXPECT_TRUE(QRegularExpression(QLatin1String(through)).match(controller).hasMatch());
    }
}

// What the main page was handed to attach is read on the account's own scope, not the page's: a
// route change that retires the page leaves every photo to land in its conversation's draft.
TEST(ComposerDraftRules, AttachmentsBeingReadOutliveThePageTheyWereHandedTo)
{
    const QString text = draftRuleSource(QStringLiteral("app/main_page/main_page_attachments.cpp"));
    for (const char* member : {"Task<void> MainPageAttachments::attachFiles(", "Task<bool> MainPageAttachments::attachLocalFile(",
                               "std::function<Task<void>(QByteArray)> MainPageAttachments::imageSinkForCurrentConversation(",
                               "Task<void> MainPageAttachments::attachImageBytesTo("}) {
        SCOPED_TRACE(member);
        const QString body = tallisk::test::definitionStartingWith(text, QLatin1String(member));
        EXPECT_TRUE(body.contains(QLatin1String("onAccount(container_")) || body.contains(QLatin1String("onAccount(*container"))) << body.toStdString();
        EXPECT_FALSE(body.contains(QLatin1String("readRegularFile(")) || body.contains(QLatin1String("saveChatImage(")));
    }
    // A saved photo joins its conversation whether or not the page is still there.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(co_await saveChatImage\([^;]*\);\s*to\.container->read\(chatStateProvider\(to\.conversation\)\)->addRef\()"))
                    .match(text)
                    .hasMatch());
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\battachmentReadsProvider\b)"), {QStringLiteral("app/main_page/main_page_attachments.cpp")}),
              QStringList());
}

// A rewind's redo ends in two places only, and each gives the draft it kept aside back to the
// composer: the redo puts it back, a new send returns it. Nothing else drops the redo, and a
// second rewind joins the draft already kept aside rather than replacing it.
TEST(ComposerDraftRules, ARedoEndsOnlyWhereItsKeptDraftComesBack)
{
    const QStringList resets = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\brecord\.reset\(\))")), [](const QString& rel) {
        return rel.startsWith(QLatin1String("app/chat_session/"));
    });
    EXPECT_EQ(resets.size(), 2) << resets.join(QLatin1Char('\n')).toStdString();
    const QString turn = draftRuleSource(QStringLiteral("app/chat_session/dodedov_chat_session_turn.cpp"));
    const QString send = tallisk::test::definitionStartingWith(turn, QStringLiteral("Task<void> DodedovChatSessionController::sendImpl("));
    EXPECT_TRUE(send.contains(QLatin1String("record.reset()")) && send.contains(QLatin1String("returnKeptDraft(")));
    const QString history = draftRuleSource(QStringLiteral("app/chat_session/dodedov_chat_session_history.cpp"));
    const QString redo = tallisk::test::definitionStartingWith(history, QStringLiteral("Task<void> DodedovChatSessionController::redoRewind("));
    EXPECT_TRUE(redo.contains(QLatin1String("record.reset()")) && redo.contains(QLatin1String("restoreKeptForRedo(")));
    const QString store = draftRuleSource(QStringLiteral("app/chat_session/composer_draft_store.cpp"));
    const QString keep = tallisk::test::definitionStartingWith(store, QStringLiteral("void ComposerDraftStore::keepForRedo("));
    EXPECT_TRUE(keep.contains(QLatin1String("joined(")));
}

// The full-screen editor's text reaches its draft as it is typed, as the composer's does: a
// write left to the page's close or destruction is lost to a kill, and a quit destroys the page
// after the account is gone.
TEST(ComposerDraftRules, TheFullScreenEditorWritesItsDraftAtEveryChange)
{
    const QString docks = draftRuleSource(QStringLiteral("app/command_bar/composer_docks.cpp"));
    const QString open = tallisk::test::definitionStartingWith(docks, QStringLiteral("Task<QString> openFullScreenComposer("));
    ASSERT_FALSE(open.isEmpty());
    EXPECT_TRUE(open.contains(QRegularExpression(QStringLiteral(R"(&QPlainTextEdit::textChanged,[^;]*\bkeep\()"))));
    EXPECT_FALSE(open.contains(QLatin1String("&QObject::destroyed")));
}
