#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The conversation store's failures reach the chat's error and the conversation list as they are
// thrown, from worker threads where nothing can be translated. So each one is either a
// TranscriptFileError (a catalog sentence with the system's reason, translated where it is shown),
// a cancellation, or an exception whose text is itself a catalog text.
TEST(SessionStoreErrorRules, TheStoresFailuresAreCatalogTexts)
{
    const QRegularExpression made(QStringLiteral(R"(\bthrow\s+[^;\s]|make_exception_ptr\()"));
    const QRegularExpression shown(QStringLiteral(R"(\b(TranscriptFileError|CancelledError)\(|I18N_NOOP\()"));
    const QRegularExpression inStore(
        QStringLiteral(R"(^services/sync/dodedov_chat/(session_store[a-z_]*|transcript_scan|session_paths)\.cpp$)"));
    QStringList offenders;
    const QString root = tallisk::test::sourceDir() + QStringLiteral("/");
    for (const QString& where : tallisk::test::sourceLinesMatching(made, [&](const QString& rel) { return inStore.match(rel).hasMatch(); })) {
        const QString file = where.section(u':', 0, 0);
        const int line = where.section(u':', 1, 1).toInt();
        QFile f(root + file);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(f.readAll()).split(u'\n').value(line - 1);
        if (!shown.match(text).hasMatch() && !text.contains(QLatin1String("std::current_exception()")))
            offenders << where + QStringLiteral(": ") + text.trimmed();
    }
    EXPECT_TRUE(offenders.isEmpty()) << "a store failure the user would read in the store's English:\n"
                                     << offenders.join(u'\n').toStdString();
}
