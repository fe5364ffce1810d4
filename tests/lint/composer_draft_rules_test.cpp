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
                          {"app/command_bar/command_bar_providers.cpp", "composerDraftProvider"}};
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
