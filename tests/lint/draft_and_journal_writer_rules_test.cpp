#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>

namespace {

// The lines of text between the first line matching open and the next line matching close.
QString span(const QString& text, const QRegularExpression& open, const QRegularExpression& close)
{
    const QStringList lines = text.split(u'\n');
    QStringList out;
    bool in = false;
    for (const QString& line : lines) {
        if (!in && open.match(line).hasMatch())
            in = true;
        else if (in && close.match(line).hasMatch())
            break;
        if (in)
            out << line;
    }
    return out.join(u'\n');
}

} // namespace

// A send leaves the composer only into the stored draft: the record keeps it from before the
// text is cleared until the conversation took it, so no way out between the two loses it. Only
// the draft store reads and writes the record's sends.
TEST(DraftSendRules, ASendLeavesTheComposerOnlyIntoTheStoredDraft)
{
    const QString input = tallisk::test::sourceText(QStringLiteral("src/app/command_bar/command_bar_input.cpp"));
    const QString send = span(input, QRegularExpression(QStringLiteral(R"(^Task<void> CommandBar::send\(\))")), QRegularExpression(QStringLiteral("^}")));
    ASSERT_FALSE(send.isEmpty());
    const qsizetype kept = send.indexOf(QLatin1String("->beginSend("));
    const qsizetype cleared = send.indexOf(QLatin1String("setComposerText(QString(), 0);"));
    ASSERT_GE(kept, 0);
    ASSERT_GE(cleared, 0);
    EXPECT_LT(kept, cleared) << "the composer is emptied before the draft holds the send";
    const QStringList around = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(\.sending\b)")), [](const QString& rel) {
        const bool composer = rel.startsWith(QLatin1String("app/command_bar/")) || rel.startsWith(QLatin1String("app/chat_session/"));
        return composer && rel != QLatin1String("app/chat_session/composer_draft_store.cpp");
    });
    EXPECT_EQ(around, QStringList());
}

// The unsaved-text journal and the composer's draft store touch the disk only on their writer
// threads, which keep the order of what was asked for; a write or a removal elsewhere in them
// would run on the caller's thread (the loop, for a keystroke) and could land before an earlier
// wish still waiting.
TEST(UnsavedJournalRules, TheJournalWritesOnlyOnItsWriterThread)
{
    struct Writer {
        const char* file;
        const char* writerClass;
    };
    const Writer writers[] = {{"src/app/coding/cc_unsaved_text_journal.cpp", "JournalWriter"},
                              {"src/app/chat_session/composer_draft_store.cpp", "ComposerDraftWriter"}};
    const QRegularExpression disk(QStringLiteral(R"(\bwriteFileAtomically\s*\(|QFile::remove\s*\(|\.remove\s*\(\s*\)|QSaveFile\b|QFile\s+\w+\s*\()"));
    const auto count = [&](const QString& text) {
        int n = 0;
        for (auto it = disk.globalMatch(text); it.hasNext(); it.next())
            ++n;
        return n;
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.file);
        const QString source = tallisk::test::sourceText(QLatin1String(w.file));
        const QString writer =
            span(source, QRegularExpression(QStringLiteral(R"(^class %1\b)").arg(QLatin1String(w.writerClass))), QRegularExpression(QStringLiteral("^};")));
        ASSERT_FALSE(writer.isEmpty());
        EXPECT_GT(count(writer), 0);
        EXPECT_EQ(count(source), count(writer)) << "a disk change outside the writer";
    }
}
